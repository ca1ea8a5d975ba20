// Rate classes, preset resolution and latency figures of the stream configuration.
#include <gtest/gtest.h>

#include "audio/streamconfig.h"

namespace {

using QV::DRV::getLatencyInfo;
using QV::DRV::resolveBufferSizePreset;

struct PresetCase {
    LONG index;
    ULONG rate;
    ULONG ms;
    tBufferSizePreset before;
    bool result;
    tBufferSizePreset after;
};

class ResolvePreset : public testing::TestWithParam<PresetCase> {};

TEST_P(ResolvePreset, GivesTheRecordOfTheTable) {
    const PresetCase& c = GetParam();
    tBufferSizePreset preset = c.before;
    EXPECT_EQ(resolveBufferSizePreset(preset, c.index, c.rate, c.ms), c.result);
    EXPECT_EQ(preset.m_nPresetIndex, c.after.m_nPresetIndex);
    EXPECT_EQ(preset.m_nBufferSize, c.after.m_nBufferSize);
    EXPECT_EQ(preset.m_nUSBBufferMS, c.after.m_nUSBBufferMS);
}

// {index, rate, ms, before, result, after}; before {7, 999, 3} shows which fields a call leaves.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolvePreset,
    testing::Values(
        // Defaults of a fresh device: preset 6, 1 ms, in every class.
        PresetCase{6, 44100, 0, {0, 0, 0}, true, {6, 256, 1}},
        PresetCase{6, 96000, 0, {0, 0, 0}, true, {6, 512, 1}},
        PresetCase{6, 192000, 0, {0, 0, 0}, true, {6, 1024, 1}},
        // Each class starts at its own table entry and ends at 4096 frames.
        PresetCase{0, 48000, 2, {7, 999, 3}, true, {0, 32, 2}},
        PresetCase{0, 88200, 2, {7, 999, 3}, true, {0, 64, 2}},
        PresetCase{0, 192000, 1, {7, 999, 3}, true, {0, 128, 1}},
        PresetCase{10, 96000, 1, {7, 999, 3}, true, {10, 2048, 1}},
        PresetCase{11, 88200, 1, {7, 999, 3}, true, {11, 3072, 1}},
        PresetCase{14, 44100, 4, {7, 999, 3}, true, {14, 4096, 4}},
        PresetCase{12, 96000, 4, {7, 999, 3}, true, {12, 4096, 4}},
        PresetCase{10, 192000, 4, {7, 999, 3}, true, {10, 4096, 4}},
        // Indices past the class, and negative ones other than custom, select the last preset.
        PresetCase{20, 48000, 1, {7, 999, 3}, true, {14, 4096, 1}},
        PresetCase{13, 96000, 1, {7, 999, 3}, true, {12, 4096, 1}},
        PresetCase{11, 192000, 1, {7, 999, 3}, true, {10, 4096, 1}},
        PresetCase{-2, 48000, 1, {7, 999, 3}, true, {14, 4096, 1}},
        PresetCase{INT32_MIN, 192000, 1, {7, 999, 3}, true, {10, 4096, 1}},
        // A custom size keeps its index and is raised to the class's smallest preset only.
        PresetCase{-1, 96000, 1, {-1, 40, 3}, true, {-1, 64, 1}},
        PresetCase{-1, 96000, 1, {-1, 1000, 3}, true, {-1, 1000, 1}},
        PresetCase{-1, 48000, 2, {-1, 31, 3}, true, {-1, 32, 2}},
        PresetCase{-1, 192000, 2, {-1, 127, 3}, true, {-1, 128, 2}},
        // Transfer length: 0 means 1; above 4 is refused and changes nothing.
        PresetCase{3, 48000, 0, {7, 999, 3}, true, {3, 96, 1}},
        PresetCase{3, 48000, 5, {7, 999, 3}, false, {7, 999, 3}},
        PresetCase{-1, 48000, 0xFFFFFFFF, {-1, 10, 3}, false, {-1, 10, 3}},
        // An unsupported rate forces 1024 frames and reports failure; index and length stay.
        PresetCase{3, 32000, 1, {7, 999, 3}, false, {7, 1024, 3}},
        PresetCase{3, 0, 9, {7, 999, 3}, false, {7, 1024, 3}}));

struct LatencyCase {
    ULONG rate;
    ULONG bufferSize;
    ULONG ms;
    ULONG input;
    ULONG output;
};

class Latency : public testing::TestWithParam<LatencyCase> {};

TEST_P(Latency, MatchesTheFigure) {
    const LatencyCase& c = GetParam();
    const tStreamFormat format{c.rate, 2, 4, 4};
    const tBufferSizePreset preset{-1, c.bufferSize, c.ms};
    tLatencyInfo info{};
    getLatencyInfo(format, preset, info);
    EXPECT_EQ(info.m_nSampleRate, c.rate);
    EXPECT_EQ(info.m_nBufferSize, c.bufferSize);
    EXPECT_EQ(info.m_nInputLatency, c.input);
    EXPECT_EQ(info.m_nOutputLatency, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, Latency,
    testing::Values(LatencyCase{48000, 256, 1, 351, 185}, LatencyCase{44100, 256, 1, 343, 170},
                    LatencyCase{96000, 512, 1, 688, 356}, LatencyCase{48000, 1024, 4, 1263, 329},
                    // Class C and a rate outside every class (125 us delay).
                    LatencyCase{192000, 1024, 2, 1556, 892}, LatencyCase{32000, 1024, 1, 1064, 100}));

}  // namespace
