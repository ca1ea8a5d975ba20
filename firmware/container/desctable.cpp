// Descriptor table writer and the device's boot-time reader; pure functions.
#include "container/desctable.h"

#include <cstring>

namespace korvafw {
namespace {

// Writes and reads one table layout: a header, a device descriptor, string descriptors with the
// language list first, and a 16-bit sum at the end. buildDescTable appends the parts in that
// order, then goes back to fill in the length before summing. readDescTable walks the same order,
// checking each length before it uses the bytes behind it, and returns copies in an Identity. Both
// sides use tableSum and must mark the same serial range, or a table that was just built would
// fail its own check.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// 126 characters give a length byte of 2 + 2 * 126 = 254; one more would give 256, which wraps to
// 0. On failure the output may already hold part of a descriptor, so the caller has to discard it.
bool appendString(std::vector<uint8_t>& out, std::string_view text) {
    if (text.size() > 126) return false;  // bLength is one byte
    out.push_back(static_cast<uint8_t>(2 + 2 * text.size()));
    out.push_back(0x03);
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) > 0x7F) return false;
        out.push_back(static_cast<uint8_t>(ch));
        out.push_back(0);
    }
    return true;
}

// Sum of the table's bytes before the checksum, leaving out the text of the serial string.
uint16_t tableSum(const uint8_t* t, size_t bodyEnd, size_t serialStart, size_t serialEnd) {
    // The sum wraps modulo 65536. Only the serial's text is skipped; its length and type bytes
    // still count. With start and end both 0 nothing is skipped, which is the case of a table
    // without a serial.
    uint16_t sum = 0;
    for (size_t i = 0; i < bodyEnd; ++i) {
        if (i >= serialStart && i < serialEnd) continue;
        sum = static_cast<uint16_t>(sum + t[i]);
    }
    return sum;
}

std::optional<Identity> reject(std::string* error, const char* why) {
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace

// The accessors index deviceDescriptor directly, so they need its 18 bytes in place; a
// default-constructed Identity has none. Offsets 8, 10 and 12 are the USB fields idVendor,
// idProduct and bcdDevice, all little-endian.
uint16_t Identity::vendorId() const {
    return le16(deviceDescriptor.data() + 8);
}
uint16_t Identity::productId() const {
    return le16(deviceDescriptor.data() + 10);
}
uint16_t Identity::release() const {
    return le16(deviceDescriptor.data() + 12);
}
// An index of 0 means the device has no serial string.
uint8_t Identity::serialIndex() const {
    return deviceDescriptor[16];
}

std::optional<std::vector<uint8_t>> buildDescTable(const TableSource& s) {
    std::vector<uint8_t> t(std::begin(kDescTableMagic), std::end(kDescTableMagic));
    // The count includes the language descriptor: languages, manufacturer and product make 3, and
    // a serial makes 4.
    const uint8_t count = s.serial.empty() ? 3 : 4;
    t.push_back(kDescTableVersion);
    t.push_back(count);
    t.push_back(0);  // total length, filled below
    t.push_back(0);
    // The string indexes 1, 2 and 3 near the end must match the order in which the strings are
    // appended below.
    const uint8_t device[kDeviceDescriptorSize] = {18,
                                                   0x01,
                                                   0x00,
                                                   0x02,  // bLength, DEVICE, bcdUSB 2.00
                                                   0x00,
                                                   0x00,
                                                   0x00,
                                                   64,  // class per interface, EP0 packet size
                                                   static_cast<uint8_t>(s.vendorId),
                                                   static_cast<uint8_t>(s.vendorId >> 8),
                                                   static_cast<uint8_t>(s.productId),
                                                   static_cast<uint8_t>(s.productId >> 8),
                                                   static_cast<uint8_t>(s.release),
                                                   static_cast<uint8_t>(s.release >> 8),
                                                   1,
                                                   2,
                                                   static_cast<uint8_t>(s.serial.empty() ? 0 : 3),
                                                   1};
    t.insert(t.end(), std::begin(device), std::end(device));
    // String 0 lists the supported languages; the one entry, 0x0409, is US English.
    const uint8_t languages[4] = {4, 0x03, 0x09, 0x04};
    t.insert(t.end(), std::begin(languages), std::end(languages));
    if (!appendString(t, s.manufacturer) || !appendString(t, s.product)) return std::nullopt;
    size_t serialStart = 0, serialEnd = 0;
    if (!s.serial.empty()) {
        // Taken before the append and moved past the two descriptor header bytes, so that the
        // range covers the text alone.
        serialStart = t.size() + 2;
        if (!appendString(t, s.serial)) return std::nullopt;
        serialEnd = t.size();
    }
    // The 2 extra bytes are the checksum, appended last. With the texts "AB" and "CD" and no
    // serial, 8 + 18 + 4 + 6 + 6 = 42 bytes, so the total is 44. The length has to be stored
    // before summing, because the sum covers it.
    const size_t total = t.size() + 2;
    if (total > kDescTableMaxSize) return std::nullopt;
    t[6] = static_cast<uint8_t>(total);
    t[7] = static_cast<uint8_t>(total >> 8);
    const uint16_t sum = tableSum(t.data(), t.size(), serialStart, serialEnd);
    t.push_back(static_cast<uint8_t>(sum));
    t.push_back(static_cast<uint8_t>(sum >> 8));
    return t;
}

std::optional<Identity> readDescTable(std::span<const uint8_t> ram, std::string* error) {
    if (ram.size() < kDescTableAddress + kDescTableHeaderSize) return reject(error, "RAM too small");
    const uint8_t* t = ram.data() + kDescTableAddress;
    // With the full 0x4000 bytes of RAM, both limits are 0x400; a shorter image lowers the room.
    const size_t room = std::min(kDescTableMaxSize, ram.size() - kDescTableAddress);
    if (std::memcmp(t, kDescTableMagic, sizeof kDescTableMagic) != 0)
        return reject(error, "no table signature");
    if (t[4] != kDescTableVersion) return reject(error, "unknown table version");
    const size_t count = t[5];
    const size_t total = le16(t + 6);
    if (count == 0 || count > kDescTableMaxStrings) return reject(error, "bad string count");
    // The minimum of 8 + 18 + 2 = 28 bytes lets the device descriptor be read next and keeps
    // bodyEnd at or above the first string offset.
    if (total > room || total < kDescTableHeaderSize + kDeviceDescriptorSize + 2)
        return reject(error, "bad table length");
    const size_t bodyEnd = total - 2;
    const uint8_t* dev = t + kDescTableHeaderSize;
    if (dev[0] != kDeviceDescriptorSize || dev[1] != 0x01) return reject(error, "bad device descriptor");

    Identity id;
    id.deviceDescriptor.assign(dev, dev + kDeviceDescriptorSize);
    const uint8_t serialIndex = id.serialIndex();
    size_t off = kDescTableHeaderSize + kDeviceDescriptorSize;
    size_t serialStart = 0, serialEnd = 0;
    for (size_t i = 0; i < count; ++i) {
        // The subtraction cannot wrap, because off starts no higher than bodyEnd and each accepted
        // length fits in what is left.
        if (bodyEnd - off < 2) return reject(error, "string table truncated");
        const size_t len = t[off];
        if (len < 2 || len % 2 != 0 || t[off + 1] != 0x03 || len > bodyEnd - off)
            return reject(error, "bad string descriptor");
        // Index 0 means no serial, so the language descriptor must not be taken for one and left
        // out of the sum.
        if (i == serialIndex && i != 0) {
            serialStart = off + 2;
            serialEnd = off + len;
        }
        id.strings.emplace_back(t + off, t + off + len);
        off += len;
    }
    if (off != bodyEnd) return reject(error, "table length does not match its strings");
    // These are the manufacturer, product and serial indexes. The check also protects the access
    // to strings by serialIndex further down.
    for (uint8_t index : {id.deviceDescriptor[14], id.deviceDescriptor[15], serialIndex}) {
        if (index >= count) return reject(error, "string index outside the table");
    }
    if (tableSum(t, bodyEnd, serialStart, serialEnd) != le16(t + bodyEnd))
        return reject(error, "checksum mismatch");

    if (serialIndex != 0) {
        // The host fills the serial field with zero characters after the number.
        std::vector<uint8_t>& sn = id.strings[serialIndex];
        // Counts the UTF-16 units before the first zero one. A field of 8 characters holding "A1"
        // is 18 bytes long; the count stops at 2, the descriptor shrinks to 6 bytes, and its
        // length byte is then rewritten to match.
        size_t chars = 0;
        while (2 + 2 * chars + 1 < sn.size() && (sn[2 + 2 * chars] | sn[3 + 2 * chars]) != 0) ++chars;
        sn.resize(2 + 2 * chars);
        sn[0] = static_cast<uint8_t>(sn.size());
    }
    return id;
}

// Starts after the length and type bytes and keeps the low byte of each unit, so only characters
// up to 0xFF survive. An odd last byte is ignored.
std::string stringDescriptorText(std::span<const uint8_t> d) {
    std::string out;
    for (size_t i = 2; i + 1 < d.size(); i += 2) out.push_back(static_cast<char>(d[i]));
    return out;
}

}  // namespace korvafw
