// Header of an application client's shared area: the block of user memory through which the client
// and the driver exchange audio. Plain data, little-endian, written by both sides.
#pragma once

#include <cstddef>
#include <cstdint>

// The area is this header followed by 4 blocks; block b holds I input channels then O output
// channels of B signed 32-bit samples each (24-bit values, sign-extended). The driver fills input
// block (m_nInputBlockCounter + 1) mod 4 and then increments the counter, so block n mod 4 is
// complete when the counter reads n; it takes output block n mod 4 once m_nOutputBlockCounter is
// at least n. The geometry is fixed at attach: afterwards the driver reads only the two masks and
// the two counters and takes every offset from the geometry it checked.
struct tSharedAreaHeader {
    uint32_t m_nTotalSize;           // bytes of the whole area: sharedAreaSize(I, O, B)
    uint32_t m_nFramesPerBlock;      // B, the current buffer size
    uint32_t m_nNumInputChannels;    // I, the device's input channel count
    uint32_t m_nNumOutputChannels;   // O, the device's output channel count
    uint32_t m_nInputChannelMask;    // bit c: the driver writes input channel c
    uint32_t m_nReserved0;           // reserved; 0 at attach
    uint32_t m_nOutputChannelMask;   // bit c: the driver reads output channel c; clear plays silence
    uint32_t m_nReserved1;           // reserved; 0 at attach
    uint32_t m_nInputBlockCounter;   // input blocks completed (driver, interlocked); 1 after attach
    uint32_t m_nOutputBlockCounter;  // output blocks completed (client); 1 after attach
};
static_assert(sizeof(tSharedAreaHeader) == 40);
static_assert(offsetof(tSharedAreaHeader, m_nInputChannelMask) == 16);
static_assert(offsetof(tSharedAreaHeader, m_nOutputChannelMask) == 24);
static_assert(offsetof(tSharedAreaHeader, m_nInputBlockCounter) == 32);
static_assert(offsetof(tSharedAreaHeader, m_nOutputBlockCounter) == 36);

// Blocks in the ring of a shared area.
constexpr uint32_t kSharedAreaBlocks = 4;

// Bytes of an area of I input and O output channels and B frames per block (64-bit: a geometry
// from an untrusted source cannot wrap).
constexpr uint64_t sharedAreaSize(uint64_t nInputChannels, uint64_t nOutputChannels,
                                  uint64_t nFramesPerBlock) {
    return sizeof(tSharedAreaHeader) +
           kSharedAreaBlocks * (nInputChannels + nOutputChannels) * nFramesPerBlock * sizeof(int32_t);
}
static_assert(sharedAreaSize(4, 4, 256) == 32808);

// Sample index, from the first sample after the header, of input channel c of block b (b < 4).
constexpr uint64_t sharedAreaInputChannel(uint32_t nBlock, uint32_t nChannel, uint32_t nInputChannels,
                                          uint32_t nOutputChannels, uint32_t nFramesPerBlock) {
    return ((uint64_t(nInputChannels) + nOutputChannels) * nBlock + nChannel) * nFramesPerBlock;
}
// Sample index of output channel c of block b (b < 4).
constexpr uint64_t sharedAreaOutputChannel(uint32_t nBlock, uint32_t nChannel, uint32_t nInputChannels,
                                           uint32_t nOutputChannels, uint32_t nFramesPerBlock) {
    return ((uint64_t(nInputChannels) + nOutputChannels) * nBlock + nInputChannels + nChannel) *
           nFramesPerBlock;
}
