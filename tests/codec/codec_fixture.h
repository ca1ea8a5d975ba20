// Small fixtures for the codec tests: an isochronous transfer with guard bytes around its buffer
// and spare descriptors behind its URB, a ring that releases itself, and test samples.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "korva_audiobuffer.h"
#include "audio/usbaudioformat.h"
#include "control/debug.h"
#include "frame/debug.h"
#include "frame/processor.h"

namespace codectest {

using QV::DRV::AudioBuffer;
using QV::DRV::tIsoTransfer;
using QV::DRV::USBAudioFormat;

constexpr uint8_t kGuard = 0xEE;
constexpr size_t kGuardBytes = 64;

// A transfer of nMaxPackets descriptors and nBufferSize bytes. Around the buffer lie guard bytes; behind
// the descriptors lie decoy descriptors pointing at valid data, so a codec that reads past either shows.
class Transfer {
  public:
    Transfer(ULONG nMaxPackets, ULONG nBufferSize)
        : m_nMaxPackets(nMaxPackets),
          m_urb(new uint64_t[(GET_ISO_URB_SIZE(nMaxPackets + kDecoys) + 7) / 8]()),
          m_storage(nBufferSize + 2 * kGuardBytes, kGuard) {
        urb().TransferBufferLength = nBufferSize;
        urb().NumberOfPackets = nMaxPackets;
        for (ULONG j = nMaxPackets; j < nMaxPackets + kDecoys; ++j) urb().IsoPacket[j] = {0, 16, 0};
    }
    _URB_ISOCH_TRANSFER& urb() { return *reinterpret_cast<_URB_ISOCH_TRANSFER*>(m_urb.get()); }
    USBD_ISO_PACKET_DESCRIPTOR& packet(ULONG j) { return urb().IsoPacket[j]; }
    uint8_t* data() { return m_storage.data() + kGuardBytes; }
    ULONG size() const { return ULONG(m_storage.size() - 2 * kGuardBytes); }
    tIsoTransfer view() { return {&urb(), m_nMaxPackets, data(), size()}; }
    std::vector<uint8_t> bytes() { return {data(), data() + size()}; }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuardBytes; ++i)
            if (m_storage[i] != kGuard || m_storage[m_storage.size() - 1 - i] != kGuard) return false;
        return true;
    }
    // Output layout: packets back to back with the given lengths.
    void setOutputPackets(const std::vector<ULONG>& lengths) {
        ULONG pos = 0;
        for (ULONG j = 0; j < lengths.size(); ++j) {
            packet(j) = {pos, lengths[j], 0};
            pos += lengths[j];
        }
        urb().NumberOfPackets = ULONG(lengths.size());
        urb().TransferBufferLength = pos;
    }

  private:
    static constexpr ULONG kDecoys = 4;
    ULONG m_nMaxPackets;
    std::unique_ptr<uint64_t[]> m_urb;
    std::vector<uint8_t> m_storage;
};

// A ring that frees its arrays.
struct Ring : AudioBuffer {
    Ring(ULONG nChannels, ULONG nFrames) { EXPECT_TRUE(init(nChannels, nFrames)); }
    ~Ring() { release(); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    void push(const int32_t* frame) {
        for (ULONG c = 0; c < m_nNumChannels; ++c) m_arrChannels[c][m_nWriteIndex] = frame[c];
        advanceWrite();
    }
    std::vector<int32_t> frame(ULONG index) const {
        std::vector<int32_t> f(m_nNumChannels);
        for (ULONG c = 0; c < m_nNumChannels; ++c) f[c] = m_arrChannels[c][index % m_nNumFrames];
        return f;
    }
    // Frames between read and write index, interleaved.
    std::vector<int32_t> readable() const {
        std::vector<int32_t> all;
        for (ULONG i = 0; i < available(); ++i) {
            auto f = frame(m_nReadIndex + i);
            all.insert(all.end(), f.begin(), f.end());
        }
        return all;
    }
};

// Interleaved frames of 24-bit samples that use every byte value, negative values included.
inline std::vector<int32_t> testFrames(size_t nFrames, unsigned nChannels, uint32_t seed = 1) {
    std::vector<int32_t> v(nFrames * nChannels);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& s : v) {
        x = x * 1664525u + 1013904223u;
        s = int32_t(x << 8) >> 8;
    }
    return v;
}

// Captures the driver's messages for one test.
class Messages : public testing::Test {
  protected:
    void SetUp() override {
        // What the image's DriverEntry does first: the vector kernels run where the processor has them.
        QV::DRV::detectProcessorFeatures();
        g_nDebugLevel = 1;
        kdebug::clear();
    }
    void TearDown() override { g_nDebugLevel = 0; }
    static std::string text() { return kdebug::text(); }
};

}  // namespace codectest
