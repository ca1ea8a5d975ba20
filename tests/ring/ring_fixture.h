// Small fixtures for the sample ring tests: a ring that releases itself, a shared area with its
// blocks, and capture of the driver's messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korva_audiobuffer.h"
#include "control/debug.h"
#include "control/pool.h"
#include "frame/debug.h"

namespace ringtest {

using QV::DRV::AudioBuffer;

struct Ring : AudioBuffer {
    Ring() = default;
    Ring(ULONG nChannels, ULONG nFrames) { EXPECT_TRUE(init(nChannels, nFrames)); }
    ~Ring() { release(); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    // Sets the indexes and writes sample value (channel * 1000 + index) into every slot.
    void pattern() {
        for (ULONG c = 0; c < m_nNumChannels; ++c)
            for (ULONG i = 0; i < m_nNumFrames; ++i) m_arrChannels[c][i] = LONG(c * 1000 + i);
    }
    std::vector<LONG> channel(ULONG c) const { return {m_arrChannels[c], m_arrChannels[c] + m_nNumFrames}; }
    // The next n frames from the read index in channel c.
    std::vector<LONG> unread(ULONG c, ULONG n) const {
        std::vector<LONG> v;
        for (ULONG i = 0; i < n; ++i) v.push_back(m_arrChannels[c][(m_nReadIndex + i) % m_nNumFrames]);
        return v;
    }
};

// A shared area of 4 blocks of F frames for I input and O output channels; output channel c of block b
// holds samples (b * 100 + c) * 1000 + f.
class SharedArea {
  public:
    SharedArea(ULONG F, ULONG I, ULONG O)
        : m_F(F), m_I(I), m_O(O), m_words(new uint32_t[10 + 4 * size_t(I + O) * F]()) {
        header().m_nTotalSize = 40 + 16 * (I + O) * F;
        header().m_nFramesPerBlock = F;
        header().m_nNumInputChannels = I;
        header().m_nNumOutputChannels = O;
        header().m_nOutputChannelMask = 0xFFFFFFFF;
        for (ULONG b = 0; b < 4; ++b)
            for (ULONG c = 0; c < O; ++c)
                for (ULONG f = 0; f < F; ++f) output(b, c)[f] = LONG((b * 100 + c) * 1000 + f);
        for (ULONG b = 0; b < 4; ++b)
            for (ULONG c = 0; c < I; ++c)
                for (ULONG f = 0; f < F; ++f) samples()[((I + O) * b + c) * F + f] = -1;
    }
    tSharedAreaHeader& header() { return *reinterpret_cast<tSharedAreaHeader*>(m_words.get()); }
    LONG* samples() { return reinterpret_cast<LONG*>(m_words.get() + 10); }
    LONG* output(ULONG b, ULONG c) { return samples() + ((m_I + m_O) * b + m_I + c) * m_F; }
    static LONG value(ULONG b, ULONG c, ULONG f) { return LONG((b * 100 + c) * 1000 + f); }

  private:
    ULONG m_F, m_I, m_O;
    std::unique_ptr<uint32_t[]> m_words;
};

class Messages : public testing::Test {
  protected:
    void SetUp() override {
        g_nDebugLevel = 1;
        kdebug::clear();
    }
    void TearDown() override {
        g_nDebugLevel = 0;
        kpool::setGate({});
    }
    static std::string text() { return kdebug::text(); }
};

}  // namespace ringtest
