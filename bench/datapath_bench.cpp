// The audio data path: one transfer's decode and encode in every wire format at 4 channels, the
// block copy from a shared area and the mix of 2 and 8 clients, each next to a memcpy of the same
// payload and, for Korva2, next to a plain byte-at-a-time codec that divides by h for every byte and
// a copy of the payload 16 bytes at a time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

#include "korva_audiobuffer.h"
#include "audio/usbaudioformat.h"
#include "frame/processor.h"

namespace {

using namespace QV::DRV;

// With four channels a row of the Korva formats holds h = 2 bytes, one for each odd or each even
// channel.
constexpr ULONG kChannels = 4;
constexpr ULONG kPacketsPerMS = 8;  // high-speed microframes
// Leaves room for the largest transfer here, 192 frames per ms times 4 ms = 768 frames, so a pass
// that starts at index 0 does not reach the ring's wrap.
constexpr ULONG kRingFrames = 2048;

// Bytes of one frame over all channels. Korva0 sends 3 bytes per sample, so 12 for 4 channels.
// Korva2 adds a marker byte per sample and comes to 16, the same as the formats that spend 4 bytes
// on each sample.
ULONG frameBytes(ULONG format) {
    switch (format) {
        case eWireFormatKorva0:
            return 6 * (kChannels / 2);
        case eWireFormatKorva2:
            return 8 * (kChannels / 2);
        default:
            return 4 * kChannels;
    }
}

// An AudioBuffer that owns its storage for the length of a scope and starts out full of varied
// samples. The mask and the subtraction keep each sample within signed 24 bits, from -8388608 to
// 8388607, which is what the three sample bytes on the wire can carry.
struct Ring : AudioBuffer {
    Ring(ULONG channels, ULONG frames) {
        if (!init(channels, frames)) std::abort();
        for (ULONG c = 0; c < channels; ++c)
            for (ULONG i = 0; i < frames; ++i)
                m_arrChannels[c][i] = LONG((i * 7919u + c * 104729u) & 0xFFFFFF) - 0x800000;
    }
    ~Ring() { release(); }
};

// One transfer of ms milliseconds: 8 packets per ms of rate / 8000 frames each, back to back.
struct Transfer {
    // The constructor's initialisers build on each other in declaration order: bytes needs frames,
    // urbWords needs packets and buffer needs bytes. Reordering these fields would make an
    // initialiser read a value not yet set.
    ULONG packets;
    ULONG frames;
    ULONG bytes;
    // Backing store for the URB with its packet descriptors. The size is rounded up to whole
    // 64-bit words, which also gives the alignment, and the trailing () zeroes the fields the
    // constructor leaves alone.
    std::unique_ptr<uint64_t[]> urbWords;
    std::vector<UCHAR> buffer;
    Transfer(ULONG format, ULONG rate, ULONG ms)
        : packets(ms * kPacketsPerMS),
          frames(rate / 1000 * ms),
          bytes(frames * frameBytes(format)),
          urbWords(new uint64_t[(GET_ISO_URB_SIZE(packets) + 7) / 8]()),
          buffer(bytes) {
        auto& u = urb();
        u.TransferBufferLength = bytes;
        u.NumberOfPackets = packets;
        // The division must come out even for the packets to cover the buffer. Korva2 at 48 kHz
        // and 1 ms has 48 frames of 16 bytes = 768 bytes, so 8 packets of 96 bytes (6 frames) at
        // offsets 0, 96, 192 and so on.
        for (ULONG j = 0; j < packets; ++j) u.IsoPacket[j] = {j * (bytes / packets), bytes / packets, 0};
    }
    _URB_ISOCH_TRANSFER& urb() { return *reinterpret_cast<_URB_ISOCH_TRANSFER*>(urbWords.get()); }
    // The view points into this object's URB and buffer, so it may be used only while the Transfer
    // lives.
    tIsoTransfer view() { return {&urb(), packets, buffer.data(), ULONG(buffer.size())}; }
};

// The bytes the device sends for the ring's frames: each format's input layout and start phase.
void deviceInput(ULONG format, Transfer& t, const Ring& src) {
    const ULONG h = kChannels / 2;
    UCHAR* d = t.buffer.data();
    for (ULONG f = 0; f < t.frames; ++f) {
        auto s = [&](ULONG c) { return ULONG(src.m_arrChannels[c][f]); };
        if (format == eWireFormatKorva2 || format == eWireFormatKorva0) {
            // Both Korva row formats send the odd channels' three byte rows, high byte first, and
            // then the even channels'. Korva2 puts a marker row before each group. With h = 2 its
            // frame starts 1, 3, then the high bytes of channels 1 and 3, and the second half
            // starts 0, 2. This is phase 3h of the cycle in baselineDecodeKorva2.
            const bool k2 = format == eWireFormatKorva2;
            for (ULONG k = 0; k < h && k2; ++k) *d++ = UCHAR(2 * k + 1);
            for (int sh : {16, 8, 0})
                for (ULONG k = 0; k < h; ++k) *d++ = UCHAR(s(2 * k + 1) >> sh);
            for (ULONG k = 0; k < h && k2; ++k) *d++ = UCHAR(2 * k);
            for (int sh : {16, 8, 0})
                for (ULONG k = 0; k < h; ++k) *d++ = UCHAR(s(2 * k) >> sh);
        } else {
            for (ULONG c = 0; c < kChannels; ++c) {
                // Sample 0x123456 of channel 2 goes out as 12 34 56 02 in Korva3, high byte first
                // with the channel number last. The other format sends 00 56 34 12, low byte first
                // after a zero byte.
                if (format == eWireFormatKorva3)
                    *d++ = UCHAR(s(c) >> 16), *d++ = UCHAR(s(c) >> 8), *d++ = UCHAR(s(c)), *d++ = UCHAR(c);
                else
                    *d++ = 0, *d++ = UCHAR(s(c)), *d++ = UCHAR(s(c) >> 8), *d++ = UCHAR(s(c) >> 16);
            }
        }
    }
}

// The plain Korva2 codec: one byte per step, row and pair found by dividing the phase by h.
bool baselineDecodeKorva2(ULONG C, const tIsoTransfer& t, AudioBuffer& ring) {
    const ULONG h = C / 2;
    // The phase p runs over the 8h bytes of a cycle: rows 0 to 2 carry even channels, row 3 the
    // odd markers, rows 4 to 6 odd channels and row 7 the even markers. Input starts at row 3, so
    // a device frame ends when row 2 is complete.
    ULONG p = 3 * h;
    const _URB_ISOCH_TRANSFER& u = *t.m_pUrb;
    for (ULONG j = 0; j < u.NumberOfPackets; ++j) {
        // Each packet is found through its own offset, but the phase carries over from one packet
        // to the next, so a frame may straddle a packet boundary.
        const UCHAR* d = t.m_pBuffer + u.IsoPacket[j].Offset;
        for (ULONG i = 0; i < u.IsoPacket[j].Length; ++i) {
            const ULONG row = p / h, k = p % h;
            LONG& s = ring.m_arrChannels[row < 4 ? 2 * k : 2 * k + 1][ring.m_nWriteIndex];
            const UCHAR b = d[i];
            // The high byte assigns and so clears what the ring held before; the two lower bytes
            // are then ORed in, which makes the row order essential. The signed cast extends the
            // sign: FF 00 10 becomes 0xFFFF0010, or -65520.
            if (row == 0 || row == 4)
                s = LONG(ULONG(LONG(static_cast<signed char>(b))) << 16);
            else if (row == 1 || row == 5)
                s = LONG(ULONG(s) | ULONG(b) << 8);
            else if (row == 2 || row == 6)
                s = LONG(ULONG(s) | b);
            else if (row == 3 && b != 2 * k + 1)
                return false;
            else if (row == 7 && b != 2 * k)
                return false;
            // Reaching 3h means the even channels' low bytes are in and the frame is whole, so the
            // write index moves here and not at the wrap of the phase. With h = 2 that is after
            // byte 16 of the transfer, when p has gone from 6 through 16 (back to 0) to 6 again.
            if (++p == 3 * h) ring.m_nWriteIndex = (ring.m_nWriteIndex + 1) % ring.m_nNumFrames;
            if (p == 8 * h) p = 0;
        }
    }
    return true;
}

// The inverse of baselineDecodeKorva2, with different markers: here a marker row follows the
// samples it names, 2k after the even rows and 2k + 1 after the odd ones.
bool baselineEncodeKorva2(ULONG C, const tIsoTransfer& t, AudioBuffer& ring) {
    const ULONG h = C / 2;
    // Output starts inside a frame, at the middle bytes of the odd channels. The first frame
    // therefore gives just its last 3h bytes, and the transfer ends 5h bytes into a further frame,
    // whose read index has not yet moved.
    ULONG p = 5 * h;
    const _URB_ISOCH_TRANSFER& u = *t.m_pUrb;
    // The output is written straight through from the start of the buffer without looking at
    // packet offsets, which fits the back-to-back packets that Transfer lays out.
    UCHAR* d = t.m_pBuffer;
    for (ULONG j = 0; j < u.NumberOfPackets; ++j) {
        for (ULONG i = 0; i < u.IsoPacket[j].Length; ++i) {
            const ULONG row = p / h, k = p % h;
            const ULONG s = ULONG(ring.m_arrChannels[row < 4 ? 2 * k : 2 * k + 1][ring.m_nReadIndex]);
            // Equal indices mean an empty ring. The test is made in the high-byte rows, before a
            // half frame's samples go out; the half frame that the starting phase enters at row 5
            // passes without it.
            if ((row == 0 || row == 4) && ring.m_nReadIndex == ring.m_nWriteIndex) return false;
            // r picks the byte of the sample: shifts of 16, 8 and 0 for r = 0, 1 and 2. For r = 3
            // the marker branch is taken, so the shift, which would be out of range, is not
            // evaluated.
            const ULONG r = row % 4;
            *d++ = UCHAR(r == 3 ? (row == 3 ? 2 * k : 2 * k + 1) : s >> (16 - 8 * r));
            // A frame is finished at the end of row 7, so the read index moves together with the
            // wrap of the phase, unlike in the decoder.
            if (++p == 8 * h) {
                ring.m_nReadIndex = (ring.m_nReadIndex + 1) % ring.m_nNumFrames;
                p = 0;
            }
        }
    }
    return true;
}

// What the image's DriverEntry does first, so that the vector kernels run where the processor has them.
[[maybe_unused]] const bool g_bFeaturesDetected = (QV::DRV::detectProcessorFeatures(), true);

// Shared frame of the decode benchmarks. The wire bytes are made once, before timing, from a
// second ring, and run must return false when it fails to decode them.
template <class Run>
void runDecode(benchmark::State& state, ULONG format, Run run) {
    Transfer t(format, ULONG(state.range(0)), ULONG(state.range(1)));
    Ring src(kChannels, kRingFrames), ring(kChannels, kRingFrames);
    deviceInput(format, t, src);
    for (auto _ : state) {
        // Every iteration decodes into an empty ring from index 0. Without the reset the write
        // index would creep on and later iterations would meet a full or wrapping ring.
        ring.m_nReadIndex = ring.m_nWriteIndex = 0;
        if (!run(t.view(), ring)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(ring.m_arrChannels[0][0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * t.bytes);
}

template <class Run>
void runEncode(benchmark::State& state, ULONG format, Run run) {
    Transfer t(format, ULONG(state.range(0)), ULONG(state.range(1)));
    Ring ring(kChannels, kRingFrames);
    for (auto _ : state) {
        // One slot stays free because equal indices mean empty, so 2047 frames are queued. That
        // covers the 768 frames of the largest transfer and the frame that Korva2 output begins at
        // its end.
        ring.m_nReadIndex = 0, ring.m_nWriteIndex = kRingFrames - 1;
        if (!run(t.view(), ring)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(t.buffer.data());
        // Makes the compiler treat the encoded bytes as read, so that the stores cannot be dropped
        // or merged across iterations.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * t.bytes);
}

// The channel count reaches the baseline as a run-time value, as it does in the driver, so its
// divisions stay divisions.
ULONG runtimeChannels() {
    ULONG c = kChannels;
    benchmark::DoNotOptimize(c);
    return c;
}
void BM_Decode(benchmark::State& state, ULONG format) {
    runDecode(state, format, [&](const tIsoTransfer& t, AudioBuffer& r) {
        return USBAudioFormat::decode(format, kChannels, t, r, nullptr);
    });
}
void BM_Encode(benchmark::State& state, ULONG format) {
    runEncode(state, format, [&](const tIsoTransfer& t, AudioBuffer& r) {
        return USBAudioFormat::encode(format, kChannels, t, r);
    });
}
// As BM_Decode, with the packets where a completed input slot has them: packet j at j times the
// slot's packet size (1024 bytes), each only as long as what the device sent.
void BM_DecodeSpread(benchmark::State& state, ULONG format) {
    constexpr ULONG kSlotPacket = 1024;
    runDecode(state, format,
              [&, spread = std::vector<UCHAR>(), urb = std::unique_ptr<uint64_t[]>()](
                  const tIsoTransfer& t, AudioBuffer& r) mutable {
                  const ULONG nPackets = t.m_pUrb->NumberOfPackets;
                  // The spread copy is built on the first call and kept in the captures of the
                  // mutable lambda, so later iterations pay for the decode alone. The largest
                  // packet, 24 frames of 16 bytes = 384, fits the 1024-byte spacing.
                  if (spread.empty()) {
                      spread.resize(size_t(nPackets) * kSlotPacket);
                      urb.reset(new uint64_t[(GET_ISO_URB_SIZE(nPackets) + 7) / 8]());
                      auto& u = *reinterpret_cast<_URB_ISOCH_TRANSFER*>(urb.get());
                      u = *t.m_pUrb;
                      // Every descriptor is written anew because the packets' offsets differ from
                      // the packed source: at 48 kHz packet 3 moves from offset 288 to 3072 and
                      // keeps its 96 bytes.
                      for (ULONG j = 0; j < nPackets; ++j) {
                          const auto& d = t.m_pUrb->IsoPacket[j];
                          std::memcpy(spread.data() + j * kSlotPacket, t.m_pBuffer + d.Offset, d.Length);
                          u.IsoPacket[j] = {j * kSlotPacket, d.Length, 0};
                      }
                  }
                  const tIsoTransfer s{reinterpret_cast<_URB_ISOCH_TRANSFER*>(urb.get()), nPackets,
                                       spread.data(), ULONG(spread.size())};
                  return USBAudioFormat::decode(format, kChannels, s, r, nullptr);
              });
}
void BM_BaselineDecodeKorva2(benchmark::State& state) {
    const ULONG C = runtimeChannels();
    runDecode(state, eWireFormatKorva2,
              [&](const tIsoTransfer& t, AudioBuffer& r) { return baselineDecodeKorva2(C, t, r); });
}
void BM_BaselineEncodeKorva2(benchmark::State& state) {
    const ULONG C = runtimeChannels();
    runEncode(state, eWireFormatKorva2,
              [&](const tIsoTransfer& t, AudioBuffer& r) { return baselineEncodeKorva2(C, t, r); });
}

#if defined(__x86_64__) || defined(__i386__)
// Copies whole 16-byte units and leaves out a shorter tail. The payloads passed in are whole
// Korva2 frames of 16 bytes, so they have no tail. Unaligned loads and stores are used because the
// pointers carry no alignment promise.
void copy16(UCHAR* d, const UCHAR* s, size_t n) {
    for (size_t i = 0; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
}
#else
// Without SSE2 this is the memcpy itself, so BM_Copy16TransferPayload then measures the same thing
// as BM_MemcpyTransferPayload.
void copy16(UCHAR* d, const UCHAR* s, size_t n) {
    std::memcpy(d, s, n);
}
#endif

// memcpy of the same payload a Korva2 transfer carries at that rate.
void BM_MemcpyTransferPayload(benchmark::State& state) {
    // Worked out as Transfer does it, with the rate divided first: 768 bytes at 48 kHz and 1 ms,
    // 12288 at 192 kHz and 4 ms.
    const size_t bytes =
        size_t(state.range(0)) / 1000 * size_t(state.range(1)) * frameBytes(eWireFormatKorva2);
    // Both vectors are written before the loop, so first-touch page faults stay out of the timing.
    std::vector<UCHAR> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// The same payload copied 16 bytes per store, the widest a driver may use without saving extended
// state: what the codecs' stores alone cost against the memcpy (which may use wider ones).
void BM_Copy16TransferPayload(benchmark::State& state) {
    const size_t bytes =
        size_t(state.range(0)) / 1000 * size_t(state.range(1)) * frameBytes(eWireFormatKorva2);
    std::vector<UCHAR> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        copy16(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// Transfers of 1 and 4 ms at 48 and 192 kHz, named <rate>/ms:<n>.
void transferSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"", "ms"});
    // The benchmarks read these by position, the rate as range(0) and the milliseconds as
    // range(1), so the order inside Args must stay.
    for (int64_t ms : {1, 4})
        for (int64_t rate : {48000, 192000}) b->Args({rate, ms});
}

// The second macro argument goes into the reported name, as in BM_Decode/Korva0, and the third is
// passed on as format.
BENCHMARK_CAPTURE(BM_Decode, Korva0, ULONG(eWireFormatKorva0))->Apply(transferSizes);
BENCHMARK_CAPTURE(BM_Decode, Korva2, ULONG(eWireFormatKorva2))->Apply(transferSizes);
BENCHMARK_CAPTURE(BM_DecodeSpread, Korva2, ULONG(eWireFormatKorva2))->Apply(transferSizes);
BENCHMARK_CAPTURE(BM_Decode, Korva3, ULONG(eWireFormatKorva3))->Apply(transferSizes);
BENCHMARK_CAPTURE(BM_Decode, PCM24, ULONG(eWireFormatPCM24))->Apply(transferSizes);
BENCHMARK_CAPTURE(BM_Encode, Korva0, ULONG(eWireFormatKorva0))->Apply(transferSizes);
BENCHMARK_CAPTURE(BM_Encode, Korva2, ULONG(eWireFormatKorva2))->Apply(transferSizes);
BENCHMARK_CAPTURE(BM_Encode, Korva3, ULONG(eWireFormatKorva3))->Apply(transferSizes);
BENCHMARK_CAPTURE(BM_Encode, PCM24, ULONG(eWireFormatPCM24))->Apply(transferSizes);
BENCHMARK(BM_BaselineDecodeKorva2)->Apply(transferSizes);
BENCHMARK(BM_BaselineEncodeKorva2)->Apply(transferSizes);
BENCHMARK(BM_MemcpyTransferPayload)->Apply(transferSizes);
BENCHMARK(BM_Copy16TransferPayload)->Apply(transferSizes);

// One output block of 256 frames for 4 channels from a shared area.
constexpr ULONG kBlockFrames = 256;

void BM_CopyFromOutput(benchmark::State& state) {
    const ULONG F = kBlockFrames, I = kChannels, O = kChannels;
    std::vector<uint32_t> area(10 + 4 * size_t(I + O) * F, 1);
    auto* header = reinterpret_cast<tSharedAreaHeader*>(area.data());
    // Sets four bits, as many as there are output channels.
    header->m_nOutputChannelMask = 0xF;
    Ring ring(kChannels, kRingFrames);
    for (auto _ : state) {
        ring.m_nReadIndex = ring.m_nWriteIndex = 0;
        ring.copyFromOutput(header, 1, F, I, O);
        benchmark::DoNotOptimize(ring.m_arrChannels[0][0]);
    }
    // Counts the output samples alone, 256 * 4 * 4 = 4096 bytes, although the area also has room
    // for the input channels. BM_MemcpyBlock copies the same number.
    state.SetBytesProcessed(int64_t(state.iterations()) * F * O * sizeof(LONG));
}

void BM_MemcpyBlock(benchmark::State& state) {
    const size_t bytes = size_t(kBlockFrames) * kChannels * sizeof(LONG);
    std::vector<UCHAR> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// Mixing k clients of kBlockFrames frames; bytes counted once per client.
void BM_Mix(benchmark::State& state) {
    const ULONG k = ULONG(state.range(0));
    // Held by pointer because a Ring releases its storage in its destructor, so it must not be
    // copied or moved as the vector grows.
    std::vector<std::unique_ptr<Ring>> clients;
    for (ULONG i = 0; i < k; ++i) clients.push_back(std::make_unique<Ring>(kChannels, kRingFrames));
    Ring mixBuffer(kChannels, kRingFrames);
    for (auto _ : state) {
        // Reset once per iteration and not per client, since the k calls below build up one block
        // together, with i running from 0 to k - 1.
        mixBuffer.m_nReadIndex = mixBuffer.m_nWriteIndex = 0;
        for (ULONG i = 0; i < k; ++i) {
            // Queues exactly one block again for each client, so every iteration mixes the same
            // 256 frames whatever the last one did to the indices.
            clients[i]->m_nReadIndex = 0, clients[i]->m_nWriteIndex = kBlockFrames;
            mixBuffer.mix(*clients[i], kBlockFrames, i, k);
        }
        benchmark::DoNotOptimize(mixBuffer.m_arrChannels[0][0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k * kBlockFrames * kChannels * sizeof(LONG));
}

// memcpy of the bytes k clients hand to the mix.
void BM_MemcpyMixPayload(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0)) * kBlockFrames * kChannels * sizeof(LONG);
    std::vector<UCHAR> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

BENCHMARK(BM_CopyFromOutput);
BENCHMARK(BM_MemcpyBlock);
// The client counts match those of the memcpy below; 8 clients hand over 8 * 4096 = 32768 bytes in
// either.
BENCHMARK(BM_Mix)->Arg(2)->Arg(8);
BENCHMARK(BM_MemcpyMixPayload)->Arg(2)->Arg(8);

}  // namespace
