// Header of an application client's shared area: the block of user memory through which the client
// and the driver exchange audio. Plain data, little-endian, written by both sides.
#pragma once

#include <cstdint>

// The area is this header followed by 4 blocks; block b holds I input channels then O output
// channels of B signed 32-bit samples each (24-bit values, sign-extended).
struct tSharedAreaHeader {
    uint32_t m_nTotalSize;           // bytes of the whole area: 40 + 16 x (I + O) x B
    uint32_t m_nFramesPerBlock;      // B
    uint32_t m_nNumInputChannels;    // I
    uint32_t m_nNumOutputChannels;   // O
    uint32_t m_nInputChannelMask;    // bit c: the driver writes input channel c
    uint32_t m_nReserved0;           // 0 at attach
    uint32_t m_nOutputChannelMask;   // bit c: the driver reads output channel c; clear plays silence
    uint32_t m_nReserved1;           // 0 at attach
    uint32_t m_nInputBlockCounter;   // input blocks completed (driver, interlocked)
    uint32_t m_nOutputBlockCounter;  // output blocks completed (client)
};
static_assert(sizeof(tSharedAreaHeader) == 40);

// Blocks in the ring of a shared area.
constexpr uint32_t kSharedAreaBlocks = 4;
