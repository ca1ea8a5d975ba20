// Writer of bus traffic in the Linux usbmon pcap format (link type 220, 64-byte memory-mapped
// header), so a recorded session opens in Wireshark or tshark. Runs on the machine's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace simusb::host {

enum class UsbmonXfer : uint8_t { Iso = 0, Interrupt = 1, Control = 2, Bulk = 3 };

struct UsbmonIsoDesc {
    int32_t status = 0;  // negative errno, 0 = success
    uint32_t offset = 0;
    uint32_t length = 0;
};

// One submission ('S') or completion ('C') record, with the fields as the Linux binary usbmon
// interface (mon_bin) fills them; the bus applies the rules for each field (docs/usb.md).
struct UsbmonEvent {
    uint64_t id = 0;  // same value for the submission and the completion of one transfer
    char type = 'S';
    UsbmonXfer xfer = UsbmonXfer::Bulk;
    uint8_t endpoint = 0;  // address with the direction bit
    uint8_t device = 0;    // bus address
    int64_t time100ns = 0;
    int32_t status = 0;              // -EINPROGRESS (-115) for submissions
    uint32_t length = 0;             // urb_len: bytes asked for ('S') or moved ('C')
    const uint8_t* setup = nullptr;  // 8 bytes for a control submission, else null
    char dataFlag = 0;               // 0: data captured (maybe none); '<' IN submission; '>' OUT completion
    int32_t startFrame = 0;
    int32_t errorCount = 0;
    uint32_t numPackets = 0;  // isochronous: the URB's packets (iso.size() may be fewer)
    uint32_t interval = 0;
    uint32_t xferFlags = 0;
    std::span<const UsbmonIsoDesc> iso;  // the descriptors captured
    std::span<const uint8_t> data;       // captured payload
};

// At most this many descriptors of one URB are captured, as mon_bin does.
inline constexpr uint32_t kUsbmonMaxIsoDesc = 128;
// URB transfer flag of every IN URB.
inline constexpr uint32_t kUsbmonDirIn = 0x0200;  // URB_DIR_IN

class PcapWriter {
  public:
    PcapWriter() = default;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;
    ~PcapWriter() { close(); }

    // False, with errno's text in why, when the file cannot be created.
    bool open(const std::string& path, std::string& why);
    void close();
    bool isOpen() const { return m_file != nullptr; }
    void write(const UsbmonEvent& event);

  private:
    std::FILE* m_file = nullptr;
    std::vector<uint8_t> m_record;  // reused per record
};

// errno values usbmon reports for the stack's outcomes.
inline constexpr int32_t kUsbmonInProgress = -115;  // EINPROGRESS
inline constexpr int32_t kUsbmonStall = -32;        // EPIPE
inline constexpr int32_t kUsbmonUnlinked = -104;    // ECONNRESET
inline constexpr int32_t kUsbmonShutdown = -108;    // ESHUTDOWN
inline constexpr int32_t kUsbmonPartialIso = -18;   // EXDEV
inline constexpr int32_t kUsbmonProtocol = -71;     // EPROTO
inline constexpr int32_t kUsbmonOverflow = -75;     // EOVERFLOW
inline constexpr int32_t kUsbmonTimeout = -110;     // ETIMEDOUT
inline constexpr int32_t kUsbmonTooBig = -27;       // EFBIG: a start frame the schedule cannot take
inline constexpr int32_t kUsbmonCrc = -84;          // EILSEQ

}  // namespace simusb::host
