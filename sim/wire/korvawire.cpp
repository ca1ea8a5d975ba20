// Device side of the wire formats: row tables of Korva0 and Korva2 in both directions, the
// interleaved words of Korva3 and PCM24, the input writer and the output parser.
#include "wire/korvawire.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace simwire {
namespace {

// What one row of a row-format frame holds.
struct Row {
    bool odd;       // channel 2k+1 (else 2k)
    int shift;      // 16, 8, 0 for a data byte; -1 for a marker row
    unsigned base;  // marker rows: the byte is 2k + base
};

// Korva0, both directions.
constexpr Row kKorva0[6] = {{false, 16, 0}, {false, 8, 0}, {false, 0, 0},
                            {true, 16, 0},  {true, 8, 0},  {true, 0, 0}};
// Korva2 output: marker 2k closes the even group, 2k+1 the odd group.
constexpr Row kKorva2Out[8] = {{false, 16, 0}, {false, 8, 0}, {false, 0, 0}, {false, -1, 0},
                               {true, 16, 0},  {true, 8, 0},  {true, 0, 0},  {true, -1, 1}};
bool isRowFormat(Format f) {
    return f == Format::Korva0 || f == Format::Korva2;
}
unsigned rowCount(Format f) {
    return f == Format::Korva0 ? 6 : 8;
}

int32_t signExtend24(uint32_t v) {
    return int32_t(v << 8) >> 8;
}

// One whole input frame of h pairs from row 3: for Korva2 the marker 2k+1, the odd channel's bytes
// high first, the marker 2k, the even channel's bytes; for Korva0 the same without markers.
template <unsigned H, bool bMarkers>
[[gnu::always_inline]] inline void writeRowFrameOf(unsigned h, const int32_t* f, uint8_t* d) {
    if constexpr (H != 0) h = H;
    const unsigned odd = bMarkers ? h : 0, even = bMarkers ? 5 * h : 3 * h;
    for (unsigned k = 0; k < h; ++k) {
        const auto o = uint32_t(f[2 * k + 1]), e = uint32_t(f[2 * k]);
        d[odd + k] = uint8_t(o >> 16), d[odd + h + k] = uint8_t(o >> 8), d[odd + 2 * h + k] = uint8_t(o);
        d[even + k] = uint8_t(e >> 16), d[even + h + k] = uint8_t(e >> 8), d[even + 2 * h + k] = uint8_t(e);
        if constexpr (bMarkers) d[k] = uint8_t(2 * k + 1), d[4 * h + k] = uint8_t(2 * k);
    }
}

// The marker rows of an output frame: 2k after the even channels, 2k + 1 after the odd ones.
constexpr uint8_t kEvenMarkers[8] = {0, 2, 4, 6, 8, 10, 12, 14};
constexpr uint8_t kOddMarkers[8] = {1, 3, 5, 7, 9, 11, 13, 15};

// One whole output frame of h pairs from row 0 into f (channels 0 .. 2h - 1): the even channel's
// bytes high first, for Korva2 the marker 2k, the odd channel's bytes, the marker 2k+1. Returns the
// wrong markers.
template <unsigned H, bool bMarkers>
[[gnu::always_inline]] inline unsigned parseRowFrameOf(unsigned h, const uint8_t* d, int32_t* f) {
    if constexpr (H != 0) h = H;
    const unsigned odd = bMarkers ? 4 * h : 3 * h;
    for (unsigned k = 0; k < h; ++k) {
        f[2 * k] = signExtend24(uint32_t(d[k]) << 16 | uint32_t(d[h + k]) << 8 | d[2 * h + k]);
        f[2 * k + 1] =
            signExtend24(uint32_t(d[odd + k]) << 16 | uint32_t(d[odd + h + k]) << 8 | d[odd + 2 * h + k]);
    }
    unsigned nWrong = 0;
    if constexpr (bMarkers) {
        // Both marker rows compared whole first; byte by byte only where one is wrong.
        if constexpr (H != 0) {
            if (std::memcmp(d + 3 * H, kEvenMarkers, H) == 0 && std::memcmp(d + 7 * H, kOddMarkers, H) == 0)
                return 0;
        }
        for (unsigned k = 0; k < h; ++k)
            nWrong += unsigned(d[3 * h + k] != 2 * k) + unsigned(d[7 * h + k] != 2 * k + 1);
    }
    return nWrong;
}

// Korva2 with four channels (h = 2) is what the product streams; fixed there, the compiler unrolls
// the pairs and drops the marker tests.
void writeRowFrame(Format format, unsigned h, const int32_t* f, uint8_t* d) {
    if (format != Format::Korva2)
        writeRowFrameOf<0, false>(h, f, d);
    else if (h == 2)
        writeRowFrameOf<2, true>(h, f, d);
    else
        writeRowFrameOf<0, true>(h, f, d);
}

// n whole frames one after the other.
template <unsigned H, bool bMarkers>
void writeRowFramesOf(unsigned h, const int32_t* f, size_t n, uint8_t* d) {
    if constexpr (H != 0) h = H;
    const unsigned step = (bMarkers ? 8 : 6) * h;
    for (size_t i = 0; i < n; ++i, f += 2 * h, d += step) writeRowFrameOf<H, bMarkers>(h, f, d);
}

// Frames of an odd channel count carry one more channel than they send: f steps by channels, not 2h.
void writeRowFrames(Format format, unsigned h, const int32_t* f, size_t n, uint8_t* d, unsigned channels) {
    if (channels != 2 * h) {
        const size_t step = (format == Format::Korva2 ? 8 : 6) * h;
        for (size_t i = 0; i < n; ++i, f += channels, d += step) writeRowFrame(format, h, f, d);
    } else if (format != Format::Korva2) {
        writeRowFramesOf<0, false>(h, f, n, d);
    } else if (h == 2) {
        writeRowFramesOf<2, true>(h, f, n, d);
    } else {
        writeRowFramesOf<0, true>(h, f, n, d);
    }
}

unsigned parseRowFrame(Format format, unsigned h, const uint8_t* d, int32_t* f) {
    if (format != Format::Korva2) return parseRowFrameOf<0, false>(h, d, f);
    return h == 2 ? parseRowFrameOf<2, true>(h, d, f) : parseRowFrameOf<0, true>(h, d, f);
}

// n whole frames one after the other; channels past 2h (an odd last one) are set to 0.
template <unsigned H, bool bMarkers>
unsigned parseRowFramesOf(unsigned h, const uint8_t* d, size_t n, int32_t* f) {
    if constexpr (H != 0) h = H;
    const unsigned step = (bMarkers ? 8 : 6) * h;
    unsigned nWrong = 0;
    for (size_t i = 0; i < n; ++i, d += step, f += 2 * h) nWrong += parseRowFrameOf<H, bMarkers>(h, d, f);
    return nWrong;
}

unsigned parseRowFrames(Format format, unsigned h, const uint8_t* d, size_t n, int32_t* f,
                        unsigned channels) {
    if (channels != 2 * h) {
        const size_t step = (format == Format::Korva2 ? 8 : 6) * h;
        unsigned nWrong = 0;
        for (size_t i = 0; i < n; ++i, d += step, f += channels) {
            nWrong += parseRowFrame(format, h, d, f);
            f[2 * h] = 0;
        }
        return nWrong;
    }
    if (format != Format::Korva2) return parseRowFramesOf<0, false>(h, d, n, f);
    return h == 2 ? parseRowFramesOf<2, true>(h, d, n, f) : parseRowFramesOf<0, true>(h, d, n, f);
}

#if defined(__SSE2__)
// Korva2 frames of four channels, one 16-byte vector each. Input (from row 3): the sample pairs
// (1, 3) and (0, 2) have their bytes interleaved, high first, after the markers 1, 3 and 0, 2.
void writeKorva2Frames4(const int32_t* f, size_t n, uint8_t* d) {
    const __m128i keep = _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    const __m128i markers = _mm_set_epi16(0, 0, 0, 0x0200, 0, 0, 0, 0x0301);
    for (size_t i = 0; i < n; ++i, f += 4, d += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
        const __m128i a = _mm_shuffle_epi32(s, _MM_SHUFFLE(0, 0, 0, 1));  // s1, s0 in the low half
        const __m128i b = _mm_shuffle_epi32(s, _MM_SHUFFLE(0, 0, 2, 3));  // s3, s2
        __m128i v = _mm_unpacklo_epi8(a, b);  // words (s1, s3) bytes 0..3, then (s0, s2) bytes 0..3
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        v = _mm_or_si128(_mm_and_si128(v, keep), markers);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    }
}

// Output (from row 0): the pairs (0, 2) and (1, 3), high bytes first, each closed by its markers.
// Returns the wrong marker bytes.
unsigned parseKorva2Frames4(const uint8_t* d, size_t n, int32_t* f) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i markers = _mm_set_epi16(0x0301, 0, 0, 0, 0x0200, 0, 0, 0);
    unsigned nWrong = 0;
    for (size_t i = 0; i < n; ++i, d += 16, f += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        // Words in reverse per half: marker, low, middle, high byte pairs.
        __m128i r = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        r = _mm_shufflehi_epi16(r, _MM_SHUFFLE(0, 1, 2, 3));
        // Even bytes (channels 0, 1) then odd bytes (channels 2, 3): marker, low, middle, high per
        // channel, which shifted down by a byte is the sign-extended sample.
        r = _mm_packus_epi16(_mm_and_si128(r, low), _mm_srli_epi16(r, 8));
        r = _mm_srai_epi32(r, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f), r);
        const unsigned right = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, markers))) & 0xC0C0;
        if (right != 0xC0C0)
            nWrong +=
                4 - (((right >> 6) & 1) + ((right >> 7) & 1) + ((right >> 14) & 1) + ((right >> 15) & 1));
    }
    return nWrong;
}
#else
void writeKorva2Frames4(const int32_t* f, size_t n, uint8_t* d) {
    writeRowFramesOf<2, true>(2, f, n, d);
}
unsigned parseKorva2Frames4(const uint8_t* d, size_t n, int32_t* f) {
    return parseRowFramesOf<2, true>(2, d, n, f);
}
#endif

void checkChannels(Format format, unsigned channels) {
    if (!isKnown(uint32_t(format))) throw std::invalid_argument("simwire: unknown wire format");
    if (channels < 2 || channels > 16) throw std::invalid_argument("simwire: channel count must be 2..16");
}

}  // namespace

bool isKnown(uint32_t id) {
    return id == 0 || id == 2 || id == 3 || id == 129;
}

unsigned carriedChannels(Format format, unsigned channels) {
    return format == Format::PCM24 ? channels : channels / 2 * 2;
}

size_t frameBytes(Format format, unsigned channels) {
    switch (format) {
        case Format::Korva0:
            return 6 * (channels / 2);
        case Format::Korva2:
            return 8 * (channels / 2);
        case Format::Korva3:
            return 4 * (channels / 2 * 2);
        case Format::PCM24:
            return 4 * channels;
    }
    return 0;
}

InputWriter::InputWriter(Format format, unsigned channels)
    : m_format(format), m_channels(channels), m_h(channels / 2) {
    checkChannels(format, channels);
    reset();
}

void InputWriter::reset() {
    m_open.assign(m_channels, 0);
    m_openBytes.assign(frameBytes(m_format, m_channels), 0);
    m_openBytesValid = false;
    beginTransfer();
}

InputWriter::Written InputWriter::writePacket(std::span<uint8_t> out, std::span<const int32_t> frames) {
    Written w;
    if (m_format == Format::Korva2 && m_channels == 4 && m_phase == 6 && !out.empty() &&
        out.size() % 16 == 0 && out.size() / 16 <= frames.size() / 4) {
        // Whole frames from a frame's start that fill the packet exactly (how the device model sends
        // its packets): the row-format walk below with the layout fixed.
        const size_t n = out.size() / 16;
        writeKorva2Frames4(frames.data(), n, out.data());
        std::copy_n(&frames[(n - 1) * 4], 4, m_open.begin());
        m_openBytesValid = false;
        w.frames = n;
        w.bytes = n * 16;
        return w;
    }
    if (!isRowFormat(m_format)) {
        const size_t fb = frameBytes(m_format, m_channels);
        const unsigned carried = carriedChannels(m_format, m_channels);
        const size_t n = std::min(out.size() / fb, frames.size() / m_channels);
        const int32_t* f = frames.data();
        uint8_t* d = out.data();
        for (size_t i = 0; i < n; ++i, f += m_channels) {
            if (m_format == Format::Korva3) {
                for (unsigned c = 0; c < carried; ++c, d += 4) {
                    const uint32_t s = uint32_t(f[c]);
                    d[0] = uint8_t(s >> 16), d[1] = uint8_t(s >> 8), d[2] = uint8_t(s), d[3] = uint8_t(c);
                }
            } else {
                for (unsigned c = 0; c < carried; ++c, d += 4) {
                    const uint32_t s = uint32_t(f[c]);
                    d[0] = 0, d[1] = uint8_t(s), d[2] = uint8_t(s >> 8), d[3] = uint8_t(s >> 16);
                }
            }
        }
        w.bytes = n * fb;
        w.frames = n;
        return w;
    }
    const unsigned period = rowCount(m_format) * m_h;
    const unsigned frameStart = 3 * m_h;  // both row formats begin an input frame at row 3
    const size_t nAvailable = frames.size() / m_channels;
    // Whole frames that fit from a frame's start are written straight into the packet; only the
    // last frame taken is kept as the open one. A part frame is copied from the open frame's bytes,
    // laid out from row 3 as a whole frame is, so the byte at phase p is
    // m_openBytes[(p - frameStart) mod period].
    while (w.bytes < out.size()) {
        if (m_phase == frameStart) {
            if (w.frames == nAvailable) break;
            // period is at least one row; the analyser's path here holds values the loop cannot reach.
            // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
            const size_t nWhole = std::min((out.size() - w.bytes) / period, nAvailable - w.frames);
            if (nWhole != 0) {
                writeRowFrames(m_format, m_h, &frames[w.frames * m_channels], nWhole, &out[w.bytes],
                               m_channels);
                w.frames += nWhole;
                w.bytes += nWhole * period;
                std::copy_n(&frames[(w.frames - 1) * m_channels], m_channels, m_open.begin());
                m_openBytesValid = false;
                continue;
            }
            std::copy_n(&frames[w.frames * m_channels], m_channels, m_open.begin());
            ++w.frames;
            m_openBytesValid = false;
        }
        if (!m_openBytesValid) {
            writeRowFrame(m_format, m_h, m_open.data(), m_openBytes.data());
            m_openBytesValid = true;
        }
        const unsigned at = m_phase >= frameStart ? m_phase - frameStart : m_phase + period - frameStart;
        const size_t n = std::min<size_t>(out.size() - w.bytes, period - at);
        std::copy_n(&m_openBytes[at], n, &out[w.bytes]);
        w.bytes += n;
        m_phase += unsigned(n);
        if (m_phase >= period) m_phase -= period;
    }
    return w;
}

OutputParser::OutputParser(Format format, unsigned channels)
    : m_format(format), m_channels(channels), m_h(channels / 2) {
    checkChannels(format, channels);
    m_rowFormat = isRowFormat(format);
    m_frameBytes = frameBytes(format, channels);
    if (m_rowFormat) {
        // The phases of the marker bytes and the marker each must hold, for the bytes of a part frame.
        const Row* rows = format == Format::Korva0 ? kKorva0 : kKorva2Out;
        for (unsigned p = 0; p < m_frameBytes; ++p) {
            const Row& row = rows[p / m_h];
            if (row.shift >= 0) continue;
            m_markers[m_nMarkers++] = {uint8_t(p), uint8_t(2 * (p % m_h) + row.base)};
        }
    }
    reset();
}

void OutputParser::reset() {
    m_openBytes.assign(frameBytes(m_format, m_channels), 0);
    m_seen = 0;
    m_partial = 0;
    beginTransfer();
}

// Output start phases of the host encoder: Korva0 4h, Korva2 5h. Frames begin at phase 0.
void OutputParser::beginTransfer() {
    m_phase = (m_format == Format::Korva0 ? 4 : 5) * m_h;
}

// Wrong markers among the n bytes d of a part frame from phase `from`.
unsigned OutputParser::wrongMarkers(const uint8_t* d, unsigned from, unsigned n) const {
    unsigned nWrong = 0;
    for (unsigned i = 0; i < m_nMarkers; ++i) {
        const unsigned at = m_markers[i].phase - from;  // wraps above n for a phase before `from`
        if (at < n) nWrong += d[at] != m_markers[i].marker;
    }
    return nWrong;
}

// The same walk as parsePacket's for Korva2 frames of 2H channels and no odd one, with the frame
// layout and the marker phases fixed, so the part frames at a packet's edges cost no calls: markers
// 2k at phase 3H + k and 2k + 1 at phase 7H + k.
template <unsigned H>
OutputParser::Parsed OutputParser::parseKorva2Packet(const uint8_t* d, size_t left, int32_t* f) {
    constexpr unsigned kPeriod = 8 * H;
    constexpr uint64_t kAll = kPeriod == 64 ? ~uint64_t(0) : (uint64_t(1) << kPeriod) - 1;
    Parsed r;
    while (left != 0) {
        if (m_phase == 0 && m_seen == 0 && left >= kPeriod) {
            const size_t nWhole = left / kPeriod;
            r.markerErrors +=
                H == 2 ? parseKorva2Frames4(d, nWhole, f) : parseRowFramesOf<H, true>(H, d, nWhole, f);
            f += nWhole * 2 * H;
            r.frames += nWhole;
            d += nWhole * kPeriod;
            left -= nWhole * kPeriod;
            continue;
        }
        const unsigned from = m_phase;
        const unsigned n = unsigned(std::min<size_t>(left, kPeriod - from));
        uint8_t* open = m_openBytes.data();
        for (unsigned i = 0; i < n; ++i) open[from + i] = d[i];
        for (unsigned k = 0; k < H; ++k) {
            const unsigned even = 3 * H + k - from, odd = 7 * H + k - from;  // wrap above n before `from`
            if (even < n) r.markerErrors += d[even] != 2 * k;
            if (odd < n) r.markerErrors += d[odd] != 2 * k + 1;
        }
        const uint64_t bits = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
        m_seen |= bits << from;
        d += n;
        left -= n;
        m_phase = from + n;
        if (m_phase == kPeriod) {
            if (m_seen == kAll) {
                if constexpr (H == 2)
                    (void)parseKorva2Frames4(open, 1, f);
                else
                    (void)parseRowFrameOf<H, true>(H, open, f);
                f += 2 * H;
                ++r.frames;
            } else {
                ++m_partial;
            }
            m_seen = 0;
            m_phase = 0;
        }
    }
    return r;
}

#if defined(__SSE2__)
// parseKorva2Packet<2> with the part frames moved as vectors: the open frame lives at m_open4 + 16,
// with room on both sides for a 16-byte store that begins before it or runs past it. A frame's
// first part is stored from a 16-byte load when the packet has 16 bytes left, its last part (from
// phase 0) from the 16 bytes that end with it when the packet has that many before its end; the
// markers of the part are compared all at once.
OutputParser::Parsed OutputParser::parseKorva2Packet4(const uint8_t* packet, size_t size, int32_t* f) {
    const __m128i markers = _mm_set_epi16(0x0301, 0, 0, 0, 0x0200, 0, 0, 0);
    // Wrong markers among the marker bits 6, 7, 14, 15 of a 16-bit mask, by bits 6, 7 | 14, 15.
    static constexpr uint8_t kCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    uint8_t* open = m_open4 + 16;
    Parsed r;
    const uint8_t* d = packet;
    size_t left = size;
    while (left != 0) {
        if (m_phase == 0 && m_seen == 0 && left >= 16) {
            const size_t nWhole = left / 16;
            r.markerErrors += parseKorva2Frames4(d, nWhole, f);
            f += nWhole * 4;
            r.frames += nWhole;
            d += nWhole * 16;
            left -= nWhole * 16;
            continue;
        }
        const unsigned from = m_phase;
        const unsigned n = unsigned(std::min<size_t>(left, 16 - from));
        if (left >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(open + from),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
        } else if (from == 0 && size_t(d - packet) + n >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(open + n - 16),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + n - 16)));
        } else {
            for (unsigned i = 0; i < n; ++i) open[from + i] = d[i];
        }
        const unsigned part = ((1u << n) - 1) << from;
        const unsigned right = unsigned(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(open)), markers)));
        const unsigned wrong = ~right & part & 0xC0C0;
        r.markerErrors += kCount[((wrong >> 6) & 3) | ((wrong >> 12) & 12)];
        m_seen |= part;
        d += n;
        left -= n;
        m_phase = from + n;
        if (m_phase == 16) {
            if (m_seen == 0xFFFF) {
                (void)parseKorva2Frames4(open, 1, f);
                f += 4;
                ++r.frames;
            } else {
                ++m_partial;
            }
            m_seen = 0;
            m_phase = 0;
        }
    }
    return r;
}
#else
OutputParser::Parsed OutputParser::parseKorva2Packet4(const uint8_t* packet, size_t size, int32_t* f) {
    return parseKorva2Packet<2>(packet, size, f);
}
#endif

OutputParser::Parsed OutputParser::parsePacket(std::span<const uint8_t> packet, std::vector<int32_t>& out) {
    const size_t outStart = out.size();
    out.resize(outStart + maxFrames(packet.size()) * m_channels);
    const Parsed r = parsePacket(packet, std::span(out).subspan(outStart));
    out.resize(outStart + r.frames * m_channels);
    return r;
}

OutputParser::Parsed OutputParser::parsePacket(std::span<const uint8_t> packet, std::span<int32_t> out) {
    if (out.size() < maxFrames(packet.size()) * m_channels)
        throw std::invalid_argument("simwire: no room for the frames a packet can hold");
    Parsed r;
    int32_t* f = out.data();
    if (!isRowFormat(m_format)) {
        const size_t fb = m_frameBytes;
        const unsigned carried = carriedChannels(m_format, m_channels);
        const size_t n = packet.size() / fb;
        const uint8_t* d = packet.data();
        for (size_t i = 0; i < n; ++i) {
            if (m_format == Format::Korva3) {
                for (unsigned c = 0; c < carried; ++c, d += 4) {
                    *f++ = signExtend24(uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2]);
                    r.markerErrors += d[3] != c;
                }
            } else {
                for (unsigned c = 0; c < carried; ++c, d += 4) {
                    *f++ = signExtend24(uint32_t(d[3]) << 16 | uint32_t(d[2]) << 8 | d[1]);
                    r.markerErrors += d[0] != 0;
                }
            }
            for (unsigned c = carried; c < m_channels; ++c) *f++ = 0;
        }
        r.frames = n;
        if (n * fb < packet.size()) ++m_partial;
        return r;
    }
    if (m_format == Format::Korva2 && m_h == 2 && m_channels == 4) {
        r = parseKorva2Packet4(packet.data(), packet.size(), f);
        return r;
    }
    const unsigned period = unsigned(m_frameBytes);
    const uint64_t all = period == 64 ? ~uint64_t(0) : (uint64_t(1) << period) - 1;
    const unsigned carried = 2 * m_h;
    // A whole frame from phase 0 is parsed straight from the packet. Bytes of a part frame are kept
    // by phase in m_openBytes (a byte received twice keeps the later one) and the frame is parsed
    // from there when its last phase has passed and every phase was seen. Markers are checked as
    // their bytes arrive, so each packet counts its own wrong markers.
    const uint8_t* d = packet.data();
    size_t left = packet.size();
    while (left != 0) {
        if (m_phase == 0 && m_seen == 0 && left >= period) {
            const size_t nWhole = left / period;
            r.markerErrors += parseRowFrames(m_format, m_h, d, nWhole, f, m_channels);
            f += nWhole * m_channels;
            r.frames += nWhole;
            d += nWhole * period;
            left -= nWhole * period;
            continue;
        }
        const unsigned n = unsigned(std::min<size_t>(left, period - m_phase));
        std::copy_n(d, n, &m_openBytes[m_phase]);
        r.markerErrors += wrongMarkers(d, m_phase, n);
        const uint64_t bits = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
        m_seen |= bits << m_phase;
        d += n;
        left -= n;
        m_phase += n;
        if (m_phase == period) {
            if (m_seen == all) {
                parseRowFrame(m_format, m_h, m_openBytes.data(), f);
                for (unsigned c = carried; c < m_channels; ++c) f[c] = 0;
                f += m_channels;
                ++r.frames;
            } else {
                ++m_partial;
            }
            m_seen = 0;
            m_phase = 0;
        }
    }
    return r;
}

}  // namespace simwire
