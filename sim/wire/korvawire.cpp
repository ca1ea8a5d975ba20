// Device side of the wire formats: row tables of Korva0 and Korva2 in both directions, the
// interleaved words of Korva3 and PCM24, the input writer and the output parser.
#include "wire/korvawire.h"

#include <algorithm>
#include <stdexcept>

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
void writeRowFrameOf(unsigned h, const int32_t* f, uint8_t* d) {
    if constexpr (H != 0) h = H;
    const unsigned odd = bMarkers ? h : 0, even = bMarkers ? 5 * h : 3 * h;
    for (unsigned k = 0; k < h; ++k) {
        const auto o = uint32_t(f[2 * k + 1]), e = uint32_t(f[2 * k]);
        d[odd + k] = uint8_t(o >> 16), d[odd + h + k] = uint8_t(o >> 8), d[odd + 2 * h + k] = uint8_t(o);
        d[even + k] = uint8_t(e >> 16), d[even + h + k] = uint8_t(e >> 8), d[even + 2 * h + k] = uint8_t(e);
        if constexpr (bMarkers) d[k] = uint8_t(2 * k + 1), d[4 * h + k] = uint8_t(2 * k);
    }
}

// One whole output frame of h pairs from row 0 into f (channels 0 .. 2h - 1): the even channel's
// bytes high first, for Korva2 the marker 2k, the odd channel's bytes, the marker 2k+1. Returns the
// wrong markers.
template <unsigned H, bool bMarkers>
unsigned parseRowFrameOf(unsigned h, const uint8_t* d, int32_t* f) {
    if constexpr (H != 0) h = H;
    const unsigned odd = bMarkers ? 4 * h : 3 * h;
    unsigned nWrong = 0;
    for (unsigned k = 0; k < h; ++k) {
        f[2 * k] = signExtend24(uint32_t(d[k]) << 16 | uint32_t(d[h + k]) << 8 | d[2 * h + k]);
        f[2 * k + 1] =
            signExtend24(uint32_t(d[odd + k]) << 16 | uint32_t(d[odd + h + k]) << 8 | d[odd + 2 * h + k]);
        if constexpr (bMarkers)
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

unsigned parseRowFrame(Format format, unsigned h, const uint8_t* d, int32_t* f) {
    if (format != Format::Korva2) return parseRowFrameOf<0, false>(h, d, f);
    return h == 2 ? parseRowFrameOf<2, true>(h, d, f) : parseRowFrameOf<0, true>(h, d, f);
}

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

// Input start phases: Korva0 2h (row 2 of the open frame), Korva2 3h (a new frame's first marker).
void InputWriter::beginTransfer() {
    m_phase = (m_format == Format::Korva0 ? 2 : 3) * m_h;
}

InputWriter::Written InputWriter::writePacket(std::span<uint8_t> out, std::span<const int32_t> frames) {
    Written w;
    if (!isRowFormat(m_format)) {
        const size_t fb = frameBytes(m_format, m_channels);
        const unsigned carried = carriedChannels(m_format, m_channels);
        while (out.size() - w.bytes >= fb && (w.frames + 1) * m_channels <= frames.size()) {
            const int32_t* f = &frames[w.frames * m_channels];
            uint8_t* d = &out[w.bytes];
            for (unsigned c = 0; c < carried; ++c, d += 4) {
                const uint32_t s = uint32_t(f[c]);
                if (m_format == Format::Korva3) {
                    d[0] = uint8_t(s >> 16), d[1] = uint8_t(s >> 8), d[2] = uint8_t(s), d[3] = uint8_t(c);
                } else {
                    d[0] = 0, d[1] = uint8_t(s), d[2] = uint8_t(s >> 8), d[3] = uint8_t(s >> 16);
                }
            }
            w.bytes += fb;
            ++w.frames;
        }
        return w;
    }
    const unsigned period = rowCount(m_format) * m_h;
    const unsigned frameStart = 3 * m_h;  // both row formats begin an input frame at row 3
    // A whole frame that fits from the frame's start is written straight into the packet. A part
    // frame is copied from the open frame's bytes, laid out from row 3 as a whole frame is, so the
    // byte at phase p is m_openBytes[(p - frameStart) mod period].
    while (w.bytes < out.size()) {
        if (m_phase == frameStart) {
            if ((w.frames + 1) * m_channels > frames.size()) break;
            const int32_t* f = &frames[w.frames * m_channels];
            ++w.frames;
            std::copy_n(f, m_channels, m_open.begin());
            m_openBytesValid = false;
            if (out.size() - w.bytes >= period) {
                writeRowFrame(m_format, m_h, f, &out[w.bytes]);
                w.bytes += period;
                continue;
            }
        }
        if (!m_openBytesValid) {
            writeRowFrame(m_format, m_h, m_open.data(), m_openBytes.data());
            m_openBytesValid = true;
        }
        const unsigned at = m_phase >= frameStart ? m_phase - frameStart : m_phase + period - frameStart;
        const size_t n = std::min<size_t>(out.size() - w.bytes, period - at);
        std::copy_n(&m_openBytes[at], n, &out[w.bytes]);
        w.bytes += n;
        m_phase = unsigned((m_phase + n) % period);
    }
    return w;
}

OutputParser::OutputParser(Format format, unsigned channels)
    : m_format(format), m_channels(channels), m_h(channels / 2) {
    checkChannels(format, channels);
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

OutputParser::Parsed OutputParser::parsePacket(std::span<const uint8_t> packet, std::vector<int32_t>& out) {
    Parsed r;
    if (!isRowFormat(m_format)) {
        const size_t fb = frameBytes(m_format, m_channels);
        const unsigned carried = carriedChannels(m_format, m_channels);
        size_t pos = 0;
        for (; packet.size() - pos >= fb; pos += fb) {
            const uint8_t* d = &packet[pos];
            for (unsigned c = 0; c < m_channels; ++c) {
                if (c >= carried) {
                    out.push_back(0);
                    continue;
                }
                const uint8_t* w = d + 4 * c;
                if (m_format == Format::Korva3) {
                    out.push_back(signExtend24(uint32_t(w[0]) << 16 | uint32_t(w[1]) << 8 | w[2]));
                    r.markerErrors += w[3] != c;
                } else {
                    out.push_back(signExtend24(uint32_t(w[3]) << 16 | uint32_t(w[2]) << 8 | w[1]));
                    r.markerErrors += w[0] != 0;
                }
            }
            ++r.frames;
        }
        if (pos < packet.size()) ++m_partial;
        return r;
    }
    const Row* rows = m_format == Format::Korva0 ? kKorva0 : kKorva2Out;
    const unsigned nRows = rowCount(m_format);
    const unsigned period = nRows * m_h;
    const uint64_t all = period == 64 ? ~uint64_t(0) : (uint64_t(1) << period) - 1;
    // A whole frame from phase 0 is parsed straight from the packet. Bytes of a part frame are kept
    // by phase in m_openBytes (a byte received twice keeps the later one) and the frame is parsed
    // from there when its last phase has passed and every phase was seen. Markers are checked as
    // their bytes arrive, so each packet counts its own wrong markers.
    // Room for every frame that can end in this packet, parsed in place; cut to what was parsed.
    const size_t outStart = out.size();
    out.resize(outStart + (packet.size() / period + 1) * m_channels);
    size_t pos = 0;
    while (pos < packet.size()) {
        if (m_phase == 0 && m_seen == 0 && packet.size() - pos >= period) {
            r.markerErrors +=
                parseRowFrame(m_format, m_h, &packet[pos], &out[outStart + r.frames * m_channels]);
            ++r.frames;
            pos += period;
            continue;
        }
        const unsigned n = unsigned(std::min<size_t>(packet.size() - pos, period - m_phase));
        const uint8_t* d = &packet[pos];
        std::copy_n(d, n, &m_openBytes[m_phase]);
        for (unsigned nRow = m_phase / m_h; nRow < nRows && nRow * m_h < m_phase + n; ++nRow) {
            if (rows[nRow].shift >= 0) continue;
            const unsigned from = std::max(nRow * m_h, m_phase), to = std::min((nRow + 1) * m_h, m_phase + n);
            for (unsigned p = from; p < to; ++p) {
                const unsigned k = p - nRow * m_h;
                r.markerErrors += d[p - m_phase] != 2 * k + rows[nRow].base;
            }
        }
        const uint64_t bits = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
        m_seen |= bits << m_phase;
        pos += n;
        m_phase += n;
        if (m_phase == period) {
            if (m_seen == all) {
                parseRowFrame(m_format, m_h, m_openBytes.data(), &out[outStart + r.frames * m_channels]);
                ++r.frames;
            } else {
                ++m_partial;
            }
            m_seen = 0;
            m_phase = 0;
        }
    }
    out.resize(outStart + r.frames * m_channels);
    return r;
}

}  // namespace simwire
