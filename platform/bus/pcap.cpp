// usbmon pcap records: global header once, then per event a record header, the 64-byte
// memory-mapped usbmon header, the isochronous descriptors and the captured data.
#include "pcap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace simusb::host {

namespace {

// The T named at each call fixes the field's width: put<uint16_t>(out, 1) appends the two bytes 01
// 00.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // usbmon records are in host order (little-endian)
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
constexpr uint32_t kSnapLength = 0x40000;

}  // namespace

// Ends a trace already being recorded before it tries the new path, so after a failure the writer
// is closed and write() does nothing.
bool PcapWriter::open(const std::string& path, std::string& why) {
    close();
    m_file = std::fopen(path.c_str(), "wb");
    if (m_file == nullptr) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> header;
    put<uint32_t>(header, 0xA1B2C3D4);  // microsecond timestamps
    put<uint16_t>(header, 2);
    put<uint16_t>(header, 4);
    put<int32_t>(header, 0);
    put<uint32_t>(header, 0);
    put<uint32_t>(header, kSnapLength);
    put<uint32_t>(header, kLinkTypeUsbLinuxMmapped);
    std::fwrite(header.data(), 1, header.size(), m_file);
    return true;
}

void PcapWriter::close() {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
}

void PcapWriter::write(const UsbmonEvent& e) {
    if (m_file == nullptr) return;
    // The time goes into both headers as seconds and microseconds: 12345678 units give 1234567 us,
    // stored as 1 and 234567.
    const int64_t usec = e.time100ns / 10;
    std::vector<uint8_t>& r = m_record;
    r.clear();
    // Cuts the payload so that header, descriptors and data fit the snap length; with 128
    // descriptors 260032 bytes remain. The descriptors must leave room, since the subtraction is
    // unsigned.
    const size_t dataLen = std::min<size_t>(e.data.size(), kSnapLength - 64 - 16 * e.iso.size());
    const uint32_t captured = static_cast<uint32_t>(64 + 16 * e.iso.size() + dataLen);
    put<uint32_t>(r, static_cast<uint32_t>(usec / 1000000));
    put<uint32_t>(r, static_cast<uint32_t>(usec % 1000000));
    put<uint32_t>(r, captured);
    put<uint32_t>(r, captured);

    put<uint64_t>(r, e.id);
    put<uint8_t>(r, static_cast<uint8_t>(e.type));
    put<uint8_t>(r, static_cast<uint8_t>(e.xfer));
    put<uint8_t>(r, e.endpoint);
    put<uint8_t>(r, e.device);
    put<uint16_t>(r, 1);                                // bus number
    // Zero means that setup bytes are present; any other value marks them absent.
    put<uint8_t>(r, e.setup != nullptr ? 0 : '-');      // setup present
    put<uint8_t>(r, static_cast<uint8_t>(e.dataFlag));  // 0: data follows (maybe none)
    put<int64_t>(r, usec / 1000000);
    put<int32_t>(r, static_cast<int32_t>(usec % 1000000));
    put<int32_t>(r, e.status);
    put<uint32_t>(r, e.length);
    // Counts what follows the 64-byte header, descriptors included: 8 descriptors and 100 data
    // bytes give 228, and captured is 292.
    put<uint32_t>(r, static_cast<uint32_t>(16 * e.iso.size() + dataLen));
    // Both branches add exactly 8 bytes, which keeps the header at 64 and the descriptors where
    // readers expect them.
    if (e.setup != nullptr) {
        r.insert(r.end(), e.setup, e.setup + 8);
    } else {
        put<int32_t>(r, e.errorCount);
        put<int32_t>(r, static_cast<int32_t>(e.numPackets));
    }
    put<int32_t>(r, static_cast<int32_t>(e.interval));
    put<int32_t>(r, e.startFrame);
    put<uint32_t>(r, e.xferFlags);
    put<uint32_t>(r, static_cast<uint32_t>(e.iso.size()));
    // Each descriptor takes 16 bytes, the last four padding, matching the 16 * e.iso.size() in the
    // lengths above.
    for (const auto& d : e.iso) {
        put<int32_t>(r, d.status);
        put<uint32_t>(r, d.offset);
        put<uint32_t>(r, d.length);
        put<uint32_t>(r, 0);
    }
    r.insert(r.end(), e.data.begin(), e.data.begin() + static_cast<std::ptrdiff_t>(dataLen));
    std::fwrite(r.data(), 1, r.size(), m_file);
}

}  // namespace simusb::host
