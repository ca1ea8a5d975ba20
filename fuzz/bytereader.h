// Reading a fuzzer's input as a sequence of fields, and writing seeds in the same layout.
// User mode, one thread per target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvafuzz {

// Little-endian fields from the front of the input; past its end every field reads as zero, so
// every input, however short, is a complete case.
class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> data) : m_data(data) {}
    uint8_t u8() { return m_pos < m_data.size() ? m_data[m_pos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    bool empty() const { return m_pos >= m_data.size(); }
    // Up to n bytes, fewer at the end of the input.
    std::span<const uint8_t> bytes(size_t n) {
        const size_t take = n < m_data.size() - m_pos ? n : m_data.size() - m_pos;
        auto out = m_data.subspan(m_pos, take);
        m_pos += take;
        return out;
    }
    std::span<const uint8_t> rest() { return bytes(m_data.size() - m_pos); }

  private:
    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
};

// The writing side, for seeds.
class ByteWriter {
  public:
    ByteWriter& u8(uint8_t v) {
        m_out.push_back(v);
        return *this;
    }
    ByteWriter& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    ByteWriter& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    ByteWriter& bytes(std::span<const uint8_t> b) {
        m_out.insert(m_out.end(), b.begin(), b.end());
        return *this;
    }
    const std::vector<uint8_t>& data() const { return m_out; }

  private:
    std::vector<uint8_t> m_out;
};

}  // namespace korvafuzz
