// Intel HEX reader and writer; pure functions on text, any thread.
#include "container/ihex.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace korvafw {
namespace {

// Converts between Intel HEX text and address segments. The parser takes one line at a time,
// decodes it to bytes, verifies length and checksum, and then acts on the record type. Data bytes
// go into a map keyed by address, which both exposes repeated addresses and yields the sorted
// order from which the segments are merged at the end. The first problem stops parsing, and the
// result then carries a line number and no segments. The writer goes the other way, computing each
// record's checksum as it prints.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text succeeds with no bytes, so a line holding only a colon is caught by the length check
// in the caller. After a failure the output may be partly filled.
bool decodeHexBytes(std::string_view text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

HexResult fail(size_t line, std::string message) {
    HexResult r;
    r.errorLine = line;
    r.error = std::move(message);
    return r;
}

}  // namespace

HexResult parseIntelHex(std::string_view text) {
    constexpr uint32_t kAddressLimit = 0x10000;  // the controller's address space
    std::map<uint32_t, uint8_t> bytes;
    // The base set by a type 02 or 04 record applies to the data records after it, until another
    // one replaces it.
    uint32_t base = 0;
    bool ended = false;
    size_t lineNo = 0;
    size_t pos = 0;
    std::vector<uint8_t> rec;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        // After a last line without a newline this is one past the end of the text, which ends the
        // loop.
        pos = eol + 1;
        ++lineNo;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        if (ended) return fail(lineNo, "data after the end-of-file record");
        if (line[0] != ':') return fail(lineNo, "line does not start with ':'");
        if (!decodeHexBytes(line.substr(1), rec)) return fail(lineNo, "invalid hex digits");
        // The smallest record has a count byte, two address bytes, a type and a checksum, 5 bytes
        // in all. This must come before the header fields are read.
        if (rec.size() < 5) return fail(lineNo, "record too short");
        const size_t count = rec[0];
        if (rec.size() != count + 5) return fail(lineNo, "byte count does not match the record length");
        uint8_t sum = 0;
        // The checksum byte is part of the sum, so a good record adds up to 0 modulo 256: in
        // :00000001FF, 0x01 + 0xFF = 0x100.
        for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) return fail(lineNo, "checksum mismatch");
        const uint32_t offset = static_cast<uint32_t>(rec[1]) << 8 | rec[2];
        const uint8_t type = rec[3];
        const uint8_t* data = rec.data() + 4;
        switch (type) {
            case 0x00: {
                const uint32_t start = base + offset;
                // The end is exclusive, so a record whose last byte lies at 0xFFFF is accepted.
                if (start + count > kAddressLimit)
                    return fail(lineNo, "data beyond the 16-bit address space");
                for (size_t i = 0; i < count; ++i) {
                    // emplace leaves an existing entry alone and reports it, so a repeated address
                    // is refused even when the value is the same.
                    if (!bytes.emplace(start + static_cast<uint32_t>(i), data[i]).second)
                        return fail(lineNo, "address written twice");
                }
                break;
            }
            case 0x01:
                if (count != 0) return fail(lineNo, "end-of-file record with data");
                ended = true;
                break;
            case 0x02:
                if (count != 2) return fail(lineNo, "segment base record needs 2 bytes");
                // The value counts 16-byte paragraphs: 0x0100 gives base 0x1000, and a record at
                // offset 0x0020 then lands at 0x1020.
                base = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << 4;
                break;
            case 0x04:
                if (count != 2) return fail(lineNo, "linear base record needs 2 bytes");
                // A value other than 0 moves the base to 0x10000 or higher, where data is refused
                // by the limit above.
                base = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << 16;
                break;
            case 0x03:
            case 0x05:
                break;
            default:
                return fail(lineNo, "unknown record type");
        }
    }
    if (!ended) return fail(lineNo == 0 ? 1 : lineNo, "no end-of-file record");

    HexResult r;
    r.ok = true;
    for (const auto& [address, value] : bytes) {
        // A gap starts a new segment. Bytes at 0x0100 to 0x010F followed by 0x0110 stay in one
        // run; a next byte at 0x0112 opens another.
        if (r.segments.empty() || r.segments.back().address + r.segments.back().data.size() != address) {
            r.segments.push_back(Segment{address, {}});
        }
        r.segments.back().data.push_back(value);
    }
    return r;
}

std::string writeIntelHex(const std::vector<Segment>& segments) {
    std::string out;
    char line[64];
    for (const Segment& s : segments) {
        for (size_t i = 0; i < s.data.size(); i += 16) {
            const size_t n = std::min<size_t>(16, s.data.size() - i);
            // Only the low 16 bits of the address are written and no base record is emitted, so
            // segments should lie below 0x10000.
            const uint32_t address = (s.address + static_cast<uint32_t>(i)) & 0xFFFF;
            // The sum starts with the count and both address bytes; the type is 0 and adds
            // nothing.
            uint8_t sum = static_cast<uint8_t>(n + (address >> 8) + (address & 0xFF));
            int len = std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), address);
            out.append(line, static_cast<size_t>(len));
            for (size_t j = 0; j < n; ++j) {
                const uint8_t b = s.data[i + j];
                sum = static_cast<uint8_t>(sum + b);
                len = std::snprintf(line, sizeof line, "%02X", b);
                out.append(line, static_cast<size_t>(len));
            }
            // The checksum is the two's complement of the sum. One byte 0x02 at 0x0010 sums to
            // 0x01 + 0x10 + 0x02 = 0x13, so 0xED is written and the line reads :0100100002ED.
            len = std::snprintf(line, sizeof line, "%02X\n", static_cast<uint8_t>(-sum) & 0xFF);
            out.append(line, static_cast<size_t>(len));
        }
    }
    out += ":00000001FF\n";
    return out;
}

}  // namespace korvafw
