// Walking the loader data of a firmware container and patching a copy with the device's serial
// number. Pure functions; any IRQL.
#include "korva/firmwarerecords.h"

namespace QV::Korva {

FirmwareChunks::FirmwareChunks(const UCHAR* pLoaderData, ULONG nDataSize)
    : m_pData(pLoaderData), m_nEnd(0), m_nRecord(kFirmwareBootHeaderSize) {
    if (pLoaderData != nullptr && nDataSize >= kFirmwareBootHeaderSize + kFirmwareEndRecordSize)
        m_nEnd = nDataSize - kFirmwareEndRecordSize;
}

bool FirmwareChunks::next(tFirmwareChunk* pChunk) {
    while (!m_bInRecord || m_nRecordDone == m_nRecordLength) {
        if (m_bInRecord) {
            // The next record follows this one's data directly.
            m_nRecord += kFirmwareRecordHeaderSize + m_nRecordLength;
            m_bInRecord = false;
        }
        if (m_nRecord >= m_nEnd) return false;
        // Offsets stay below m_nEnd < 2^32, and a record adds at most 4 + 65535, so no sum wraps.
        if (m_nEnd - m_nRecord < kFirmwareRecordHeaderSize) {
            m_bStoppedEarly = true;
            m_nEnd = m_nRecord;
            return false;
        }
        const UCHAR* pHeader = m_pData + m_nRecord;
        USHORT nLength = static_cast<USHORT>(pHeader[0] << 8 | pHeader[1]);
        USHORT nAddress = static_cast<USHORT>(pHeader[2] << 8 | pHeader[3]);
        if (m_nEnd - m_nRecord - kFirmwareRecordHeaderSize < nLength) {
            m_bStoppedEarly = true;
            m_nEnd = m_nRecord;
            return false;
        }
        m_nRecordLength = nLength;
        m_nRecordAddress = nAddress;
        m_nRecordDone = 0;
        m_bInRecord = true;
    }

    USHORT nLeft = static_cast<USHORT>(m_nRecordLength - m_nRecordDone);
    pChunk->m_nLength = nLeft < kMaxControllerWrite ? nLeft : kMaxControllerWrite;
    // Chunk i of a record goes to its address + 16 x i in the controller's 16-bit space.
    pChunk->m_nAddress = static_cast<USHORT>(m_nRecordAddress + m_nRecordDone);
    pChunk->m_pData = m_pData + m_nRecord + kFirmwareRecordHeaderSize + m_nRecordDone;
    m_nRecordDone = static_cast<USHORT>(m_nRecordDone + pChunk->m_nLength);
    return true;
}

bool patchSerialNumber(UCHAR* pData, ULONG nLength, const CHAR* szSerialNumber, ULONG nSerialSize) {
    constexpr ULONG kPlaceholderBytes = 2 * kFirmwareSerialChars;
    if (pData == nullptr || nLength < kPlaceholderBytes) return false;

    for (ULONG nAt = 0; nAt + kPlaceholderBytes <= nLength; ++nAt) {
        bool bMatch = true;
        for (ULONG i = 0; i < kFirmwareSerialChars && bMatch; ++i) {
            bMatch = pData[nAt + 2 * i] == static_cast<UCHAR>(kFirmwareSerialPlaceholder[i]) &&
                     pData[nAt + 2 * i + 1] == 0;
        }
        if (!bMatch) continue;

        bool bEnded = false;
        for (ULONG i = 0; i < kFirmwareSerialChars; ++i) {
            if (i >= nSerialSize || szSerialNumber == nullptr || szSerialNumber[i] == '\0') bEnded = true;
            pData[nAt + 2 * i] = bEnded ? 0 : static_cast<UCHAR>(szSerialNumber[i]);
            pData[nAt + 2 * i + 1] = 0;
        }
        return true;
    }
    return false;
}

}  // namespace QV::Korva
