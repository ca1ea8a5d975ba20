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
// Korva2 input: the marker row before each group names it (row 3: 2k+1 before the odd rows 4..6;
// row 7: 2k before the even rows 0..2 of the next period).
constexpr Row kKorva2In[8] = {{false, 16, 0}, {false, 8, 0}, {false, 0, 0}, {true, -1, 1},
                              {true, 16, 0},  {true, 8, 0},  {true, 0, 0},  {false, -1, 0}};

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
void writeRowFrame(Format format, unsigned h, const int32_t* f, uint8_t* d) {
    const bool bMarkers = format == Format::Korva2;
    const unsigned odd = bMarkers ? h : 0, even = bMarkers ? 5 * h : 3 * h;
    for (unsigned k = 0; k < h; ++k) {
        const auto o = uint32_t(f[2 * k + 1]), e = uint32_t(f[2 * k]);
        d[odd + k] = uint8_t(o >> 16), d[odd + h + k] = uint8_t(o >> 8), d[odd + 2 * h + k] = uint8_t(o);
        d[even + k] = uint8_t(e >> 16), d[even + h + k] = uint8_t(e >> 8), d[even + 2 * h + k] = uint8_t(e);
        if (bMarkers) d[k] = uint8_t(2 * k + 1), d[4 * h + k] = uint8_t(2 * k);
    }
}

// One whole output frame of h pairs from row 0 into f (channels 0 .. 2h - 1): the even channel's
// bytes high first, for Korva2 the marker 2k, the odd channel's bytes, the marker 2k+1. Returns the
// wrong markers.
unsigned parseRowFrame(Format format, unsigned h, const uint8_t* d, int32_t* f) {
    const bool bMarkers = format == Format::Korva2;
    const unsigned odd = bMarkers ? 4 * h : 3 * h;
    unsigned nWrong = 0;
    for (unsigned k = 0; k < h; ++k) {
        f[2 * k] = signExtend24(uint32_t(d[k]) << 16 | uint32_t(d[h + k]) << 8 | d[2 * h + k]);
        f[2 * k + 1] =
            signExtend24(uint32_t(d[odd + k]) << 16 | uint32_t(d[odd + h + k]) << 8 | d[odd + 2 * h + k]);
        if (bMarkers) nWrong += unsigned(d[3 * h + k] != 2 * k) + unsigned(d[7 * h + k] != 2 * k + 1);
    }
    return nWrong;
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
    const Row* rows = m_format == Format::Korva0 ? kKorva0 : kKorva2In;
    const unsigned nRows = rowCount(m_format);
    const unsigned period = nRows * m_h;
    const unsigned frameStart = 3 * m_h;               // both row formats begin an input frame at row 3
    unsigned nRow = m_phase / m_h, k = m_phase % m_h;  // kept along with m_phase
    // A whole frame that fits from the frame's start is written at once, the bytes the walk would
    // write without its divisions per byte; the open frame is then that frame, as the walk leaves it.
    while (w.bytes < out.size()) {
        if (m_phase == frameStart) {
            if ((w.frames + 1) * m_channels > frames.size()) break;
            const int32_t* f = &frames[w.frames * m_channels];
            ++w.frames;
            if (out.size() - w.bytes >= period) {
                writeRowFrame(m_format, m_h, f, &out[w.bytes]);
                w.bytes += period;
                std::copy_n(f, m_channels, m_open.begin());
                continue;
            }
            std::copy_n(f, m_channels, m_open.begin());
        }
        const Row& row = rows[nRow];
        out[w.bytes++] = row.shift < 0 ? uint8_t(2 * k + row.base)
                                       : uint8_t(uint32_t(m_open[2 * k + row.odd]) >> row.shift);
        if (++m_phase == period) m_phase = 0;
        if (++k == m_h) k = 0, nRow = nRow + 1 == nRows ? 0 : nRow + 1;
    }
    return w;
}

OutputParser::OutputParser(Format format, unsigned channels)
    : m_format(format), m_channels(channels), m_h(channels / 2) {
    checkChannels(format, channels);
    reset();
}

void OutputParser::reset() {
    m_open.assign(m_channels, 0);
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
    const unsigned period = rowCount(m_format) * m_h;
    const uint64_t all = period == 64 ? ~uint64_t(0) : (uint64_t(1) << period) - 1;
    // A whole frame from phase 0 is parsed at once, what the walk computes for it without its
    // divisions per byte; such a frame begins with m_open silent and nothing seen.
    size_t pos = 0;
    unsigned nRow = m_phase / m_h, k = m_phase % m_h;  // kept along with m_phase
    while (pos < packet.size()) {
        if (m_phase == 0 && m_seen == 0 && packet.size() - pos >= period) {
            int32_t arrFrame[16] = {};
            r.markerErrors += parseRowFrame(m_format, m_h, &packet[pos], arrFrame);
            out.insert(out.end(), arrFrame, arrFrame + m_channels);
            ++r.frames;
            pos += period;
            continue;
        }
        const uint8_t byte = packet[pos++];
        const Row& row = rows[nRow];
        if (row.shift < 0) {
            r.markerErrors += byte != 2 * k + row.base;
        } else {
            int32_t& s = m_open[2 * k + row.odd];
            s = signExtend24((uint32_t(s) & ~(0xFFu << row.shift) & 0xFFFFFF) | uint32_t(byte) << row.shift);
        }
        m_seen |= uint64_t(1) << m_phase;
        if (++k == m_h) k = 0, ++nRow;
        if (++m_phase == period) {
            nRow = 0;
            if (m_seen == all) {
                out.insert(out.end(), m_open.begin(), m_open.end());
                ++r.frames;
            } else {
                ++m_partial;
            }
            m_open.assign(m_channels, 0);
            m_seen = 0;
            m_phase = 0;
        }
    }
    return r;
}

}  // namespace simwire
