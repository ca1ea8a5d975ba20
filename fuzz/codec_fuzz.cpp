// Fuzz target: the driver's wire-format codecs on transfers whose packet descriptors, lengths,
// channel counts and bytes are all hostile. User mode, one thread.
//
// The URB and the data buffer are allocated to their exact sizes, so AddressSanitizer reports any
// access past the descriptors or the buffer. After each codec the ring must still be a ring: indexes
// inside it, a decoder never overwrites unread frames, an encoder never reads past the write index.
// The vector kernels and the portable ones run on twin copies and must agree bit for bit.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "check.h"
#include "korva_audiobuffer.h"
#include "audio/usbaudioformat.h"
#include "audio/wirecodec.h"
#include "frame/processor.h"
#include "codec_case.h"

namespace {

using namespace QV::DRV;
using korvafuzz::CodecCase;

constexpr ULONG kFormats[] = {eWireFormatKorva0, eWireFormatKorva2, eWireFormatKorva3, eWireFormatPCM24};

using korvafuzz::check;

LONG testSample(ULONG channel, ULONG frame) {
    const ULONG x = (channel * 0x9E3779B9u) ^ (frame * 0x85EBCA6Bu);
    return LONG(x << 8) >> 8;
}

// The unread frames, channel by channel.
std::vector<LONG> unread(const AudioBuffer& ring) {
    std::vector<LONG> out;
    for (ULONG i = 0; i < ring.available(); ++i) {
        const ULONG at = (ring.m_nReadIndex + i) % ring.m_nNumFrames;
        for (ULONG c = 0; c < ring.m_nNumChannels; ++c) out.push_back(ring.m_arrChannels[c][at]);
    }
    return out;
}

bool indexesInside(const AudioBuffer& ring) {
    return ring.m_nNumFrames == 0 ||
           (ring.m_nReadIndex < ring.m_nNumFrames && ring.m_nWriteIndex < ring.m_nNumFrames);
}

// A ring over arrays of exactly its length, one allocation per channel, so a sample access past
// the ring shows; built by hand so the codecs meet it as they would after init.
struct Ring : AudioBuffer {
    std::vector<std::unique_ptr<LONG[]>> arrays;
    Ring(ULONG nChannels, ULONG nFrames) {
        for (ULONG ch = 0; ch < nChannels; ++ch) {
            arrays.emplace_back(new LONG[nFrames]);
            for (ULONG i = 0; i < nFrames; ++i) arrays.back()[i] = testSample(ch, i);
            m_arrChannels[ch] = arrays.back().get();
        }
        m_nNumChannels = nChannels;
        m_nNumFrames = nFrames;
    }
    // As release leaves it: no arrays, the indexes whatever they were.
    void drop() {
        for (LONG*& a : m_arrChannels) a = nullptr;
        m_nNumChannels = 0;
        m_nNumFrames = 0;
    }
};

// The twin takes ring's arrays' contents, indexes and state.
void copyRing(const Ring& from, Ring& to) {
    for (ULONG ch = 0; ch < to.arrays.size(); ++ch)
        std::copy_n(from.arrays[ch].get(), to.m_nNumFrames, to.arrays[ch].get());
    if (from.m_nNumFrames == 0) to.drop();
    to.m_nReadIndex = from.m_nReadIndex;
    to.m_nWriteIndex = from.m_nWriteIndex;
}

bool sameRing(const Ring& a, const Ring& b) {
    if (a.m_nReadIndex != b.m_nReadIndex || a.m_nWriteIndex != b.m_nWriteIndex ||
        a.m_nNumFrames != b.m_nNumFrames || a.arrays.size() != b.arrays.size())
        return false;
    for (ULONG ch = 0; ch < a.arrays.size(); ++ch)
        if (a.m_nNumFrames != 0 &&
            !std::equal(a.arrays[ch].get(), a.arrays[ch].get() + a.m_nNumFrames, b.arrays[ch].get()))
            return false;
    return true;
}

// Runs op (ring, transfer) with the vector kernels on ring and transfer, and with the portable ones
// on the twins, which start as copies; the results, rings and buffers must be the same.
template <class Op>
bool bothKernels(Ring& ring, const tIsoTransfer& transfer, Ring& twinRing, const tIsoTransfer& twin, Op op,
                 const char* szWhat) {
    copyRing(ring, twinRing);
    std::copy_n(transfer.m_pBuffer, transfer.m_nBufferSize, twin.m_pBuffer);
    QV::DRV::wire::selectKernels(QV::DRV::wire::tKernels::eVector);
    const bool bResult = op(ring, transfer);
    QV::DRV::wire::selectKernels(QV::DRV::wire::tKernels::ePortable);
    const bool bTwin = op(twinRing, twin);
    QV::DRV::wire::selectKernels(QV::DRV::wire::tKernels::eVector);
    check(bResult == bTwin && sameRing(ring, twinRing) &&
              std::equal(transfer.m_pBuffer, transfer.m_pBuffer + transfer.m_nBufferSize, twin.m_pBuffer),
          szWhat);
    return bResult;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What the image's DriverEntry does first: the vector kernels run where the processor has them.
    static const bool bDetected = (QV::DRV::detectProcessorFeatures(), true);
    (void)bDetected;
    korvafuzz::ByteReader reader({data, size});
    const CodecCase c = CodecCase::read(reader);

    const ULONG format = c.format % 5u < 4 ? kFormats[c.format % 5u] : c.format;
    const ULONG channels = c.channels;
    const ULONG maxPackets = c.maxPackets % 33u;
    const ULONG bufferSize = c.bufferSize % 8193u;

    // The URB exactly as large as its descriptors; with none, the one the header holds is poisoned.
    const size_t urbBytes = GET_ISO_URB_SIZE(maxPackets);
    std::unique_ptr<uint8_t[]> urbStorage(new uint8_t[urbBytes]());
    auto* urb = reinterpret_cast<_URB_ISOCH_TRANSFER*>(urbStorage.get());
    urb->NumberOfPackets = c.numberOfPackets;
    urb->TransferBufferLength = c.transferBufferLength;
    for (ULONG j = 0; j < maxPackets; ++j)
        urb->IsoPacket[j] = {c.packets[j].offset, c.packets[j].length, c.packets[j].status};
    if (maxPackets == 0) ASAN_POISON_MEMORY_REGION(&urb->IsoPacket[0], sizeof(USBD_ISO_PACKET_DESCRIPTOR));

    std::unique_ptr<UCHAR[]> buffer(new UCHAR[bufferSize == 0 ? 1 : bufferSize]());
    std::copy_n(c.payload.begin(), std::min<size_t>(c.payload.size(), bufferSize), buffer.get());
    if (bufferSize == 0) ASAN_POISON_MEMORY_REGION(buffer.get(), 1);
    const tIsoTransfer transfer{urb, maxPackets, buffer.get(), bufferSize};
    std::unique_ptr<UCHAR[]> twinBuffer(new UCHAR[bufferSize == 0 ? 1 : bufferSize]());
    const tIsoTransfer twin{urb, maxPackets, twinBuffer.get(), bufferSize};

    Ring ring(c.ringChannels % (kMaxAudioChannels + 1), kMinAudioFrames + c.ringFrames % 509u);
    Ring twinRing(ring.m_nNumChannels, ring.m_nNumFrames);
    ring.m_nReadIndex = c.readIndex % ring.m_nNumFrames;
    ring.m_nWriteIndex = c.writeIndex % ring.m_nNumFrames;
    if (c.flags & CodecCase::kReleased) {
        // Freed arrays, stale indexes: the codecs must find no room and nothing to read.
        ring.drop();
        ring.m_nReadIndex = c.readIndex;
        ring.m_nWriteIndex = c.writeIndex;
    }
    const LONG gains[kNumInputGainShifts] = {c.gains[0], c.gains[1], c.gains[2], c.gains[3]};
    const LONG* gainTable = (c.flags & CodecCase::kNoGains) ? nullptr : gains;

    // Refusals that must leave everything as it was.
    const bool known = std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
    const bool refused =
        !known || (c.transferBufferLength != 0 && (channels < 2 || channels > kMaxAudioChannels));
    const bool released = (c.flags & CodecCase::kReleased) != 0;
    auto bufferBytes = [&] { return std::vector<UCHAR>(buffer.get(), buffer.get() + bufferSize); };
    const std::vector<UCHAR> original = bufferBytes();

    const ULONG read = ring.m_nReadIndex, write = ring.m_nWriteIndex;
    const ULONG before = ring.available();
    const std::vector<LONG> kept = unread(ring);
    const bool decoded = bothKernels(
        ring, transfer, twinRing, twin,
        [&](Ring& r, const tIsoTransfer& t) {
            return USBAudioFormat::decode(format, channels, t, r, gainTable);
        },
        "vector and portable decoders differ");
    check(ring.m_nReadIndex == read, "a decoder moved the read index");
    check(indexesInside(ring), "a decoder left the write index outside the ring");
    check(ring.available() >= before, "a decoder's write index passed the read index");
    const std::vector<LONG> after = unread(ring);
    check(after.size() >= kept.size() && std::equal(kept.begin(), kept.end(), after.begin()),
          "a decoder overwrote unread frames");
    check(!refused || (!decoded && ring.m_nWriteIndex == write),
          "a refused decode reported success or wrote");
    check(!released || ring.m_nWriteIndex == write, "a decoder wrote into a released ring");
    check(known || bufferBytes() == original, "an unknown format touched the buffer");

    ring.m_nWriteIndex = write;
    const bool encoded = bothKernels(
        ring, transfer, twinRing, twin,
        [&](Ring& r, const tIsoTransfer& t) { return USBAudioFormat::encode(format, channels, t, r); },
        "vector and portable encoders differ");
    check(ring.m_nWriteIndex == write, "an encoder moved the write index");
    check(indexesInside(ring), "an encoder left the read index outside the ring");
    check(ring.available() <= before, "an encoder's read index passed the write index");
    check(!refused || (!encoded && ring.m_nReadIndex == read), "a refused encode reported success or read");
    check(!released || ring.m_nReadIndex == read, "an encoder read from a released ring");
    check(known || bufferBytes() == original, "an unknown format touched the buffer");

    // Silence covers TransferBufferLength bytes at most; what lies behind them stays.
    const std::vector<UCHAR> beforeSilence = bufferBytes();
    USBAudioFormat::fillSilence(format, channels, transfer);
    const std::vector<UCHAR> silenced = bufferBytes();
    const size_t covered = std::min<size_t>(c.transferBufferLength, bufferSize);
    check(std::equal(silenced.begin() + covered, silenced.end(), beforeSilence.begin() + covered),
          "silence written past the transfer length");
    check(known || silenced == beforeSilence, "silence of an unknown format wrote");
    if (bufferSize == 0) ASAN_UNPOISON_MEMORY_REGION(buffer.get(), 1);
    if (maxPackets == 0) ASAN_UNPOISON_MEMORY_REGION(&urb->IsoPacket[0], sizeof(USBD_ISO_PACKET_DESCRIPTOR));
    return 0;
}
