// Reads back the bus's usbmon pcap trace; see usbmontrace.h.
#include "usbmontrace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace protocoltest {

namespace {

// Copies the bytes out because a field may start at an unaligned offset; the value takes the
// host's byte order. There is no range check, so callers compare sizes first.
template <typename T>
T at(const std::vector<uint8_t>& b, size_t offset) {
    T value;
    std::memcpy(&value, b.data() + offset, sizeof(T));
    return value;
}

constexpr size_t kFileHeader = 24, kRecordHeader = 16, kUsbmonHeader = 64, kIsoDescriptor = 16;

}  // namespace

std::vector<UsbmonRecord> readUsbmonTrace(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<UsbmonRecord> records;
    // A missing or short file gives an empty result without failing the test, while a wrong magic
    // or link type below fails it and parsing still goes on.
    if (b.size() < kFileHeader) return records;
    EXPECT_EQ(at<uint32_t>(b, 0), 0xA1B2C3D4u);
    EXPECT_EQ(at<uint32_t>(b, 20), 220u) << "usbmon, memory-mapped header";
    for (size_t pos = kFileHeader; pos < b.size();) {
        // Subtracting from the size cannot wrap, since the loop keeps pos below it.
        if (b.size() - pos < kRecordHeader + kUsbmonHeader) {
            ADD_FAILURE() << "truncated record at " << pos;
            break;
        }
        const uint32_t captured = at<uint32_t>(b, pos + 8);
        const size_t u = pos + kRecordHeader;
        const uint32_t dataCaptured = at<uint32_t>(b, u + 36);
        const uint32_t numIso = at<uint32_t>(b, u + 60);
        // These checks keep the data range below from running backwards or past the buffer.
        if (captured != kUsbmonHeader + dataCaptured || b.size() - u < captured ||
            dataCaptured < kIsoDescriptor * numIso) {
            ADD_FAILURE() << "inconsistent record at " << pos;
            break;
        }
        UsbmonRecord r;
        r.type = char(b[u + 8]);
        r.xfer = b[u + 9];
        r.endpoint = b[u + 10];
        r.device = b[u + 11];
        r.status = at<int32_t>(b, u + 28);
        // Zero in this flag byte means a setup packet is present.
        r.hasSetup = b[u + 14] == 0;
        if (r.hasSetup) std::memcpy(r.setup.data(), b.data() + u + 40, 8);
        // Isochronous descriptors count as captured data but are skipped: with captured 296 and
        // numIso 8, data starts 192 bytes after u and holds 104.
        const size_t data = u + kUsbmonHeader + kIsoDescriptor * numIso;
        r.data.assign(b.begin() + ptrdiff_t(data), b.begin() + ptrdiff_t(u + captured));
        records.push_back(std::move(r));
        pos = u + captured;
    }
    return records;
}

}  // namespace protocoltest
