// Walking the loader data of a firmware container and patching a copy with the device's serial
// number. Pure functions on driver-owned bytes; any IRQL.
#pragma once

#include "ntddk.h"

#include "korva_firmware.h"

namespace QV::Korva {

// The largest write into the controller's memory: one vendor request.
inline constexpr USHORT kMaxControllerWrite = 16;

// One write into the controller's memory.
struct tFirmwareChunk {
    USHORT m_nAddress;     // load address; wraps at 16 bits
    const UCHAR* m_pData;  // inside the loader data
    USHORT m_nLength;      // 1 to kMaxControllerWrite bytes
};

// Cuts the load records of loader data into controller writes, in order. Records start after the
// boot header; the end record (the last five bytes) is never handed out. The walk stops for good at
// a record whose header or data would reach into the end record, so nothing beyond the data is ever
// read whatever the records say. A record of length 0 gives no chunk.
class FirmwareChunks {
  public:
    // pLoaderData holds nDataSize bytes. Data too short for a boot header and an end record give no
    // chunk (see isWellFormed).
    FirmwareChunks(const UCHAR* pLoaderData, ULONG nDataSize);

    // True when the data can hold the boot header and the end record.
    bool isWellFormed() const { return m_nEnd != 0; }
    // The next chunk into *pChunk; false when there is none left.
    [[nodiscard]] bool next(tFirmwareChunk* pChunk);
    // True when the walk ended at a record that does not fit, rather than at the end record.
    bool stoppedEarly() const { return m_bStoppedEarly; }

  private:
    const UCHAR* m_pData;
    ULONG m_nEnd;                 // offset of the end record; 0 when the data are too short
    ULONG m_nRecord;              // offset of the current record's header
    USHORT m_nRecordAddress = 0;  // of the current record
    USHORT m_nRecordLength = 0;   // bytes of the current record
    USHORT m_nRecordDone = 0;     // bytes of the current record already handed out
    bool m_bInRecord = false;
    bool m_bStoppedEarly = false;
};

// Replaces the first serial-number placeholder in pData (nLength bytes) by the first 16 characters
// of szSerialNumber (8-bit text, at most nSerialSize bytes, zero-terminated or not), each byte
// widened to a UTF-16 character; characters after the end of the text are zero. Returns false and
// changes nothing when there is no placeholder.
bool patchSerialNumber(UCHAR* pData, ULONG nLength, const CHAR* szSerialNumber, ULONG nSerialSize);

}  // namespace QV::Korva
