// The bridge's drift loop on its own, against a model of a ring between two clocks: JACK's side
// moving a period at each of its cycles, the client's side a block at each of the device's blocks,
// handled late by a seeded random delay, the loop steering the resampled side. Whatever the drift,
// the loop's ratio settles on the one the clocks need and the ring stays centred.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "korva/driftloop.h"

namespace {

using korvatool::DriftLoop;

struct Case {
    const char* name;
    double driftPpm;  // the device's clock against JACK's
    bool capture;     // capture: the client's side (resampled) produces; playback: it consumes
    double lateMs;    // the client's blocks are handled up to this late
};

struct Outcome {
    double ratio = 1, settled = 1;
    double worstErrorAfterSettling = 0;  // frames, the loop's filtered fill error
    double lowestFill = 1e9;
};

// Runs the model for seconds; the ring's fill is read as the bridge reads it: on the client's
// thread, corrected for the frames JACK's side has moved since its cycle began.
Outcome run(const Case& c, double seconds) {
    constexpr double kRate = 48000, kPeriod = 256, kBlock = 256, kTarget = kPeriod + kBlock;
    const double deviceRate = kRate * (1 + c.driftPpm * 1e-6);
    std::mt19937 random(1234);
    std::uniform_real_distribution<double> late(0, c.lateMs * 1e-3);
    DriftLoop loop(kRate);
    Outcome o;
    double fill = kTarget, owed = 0;  // owed: the resampler's fractional frame
    // JACK's side joins in at its first cycle after the client's first block.
    double handled = kBlock / deviceRate, cycle = handled + 0.3 * kPeriod / kRate, lastCycle = 0;
    double lastUpdate = handled;
    for (uint64_t block = 1; handled < seconds; ++block) {
        handled = std::max(handled, double(block) * kBlock / deviceRate + late(random));
        for (; cycle <= handled; cycle += kPeriod / kRate) {
            fill += c.capture ? -kPeriod : kPeriod;
            lastCycle = cycle;
            o.lowestFill = std::min(o.lowestFill, fill);
        }
        const double since = std::min(kPeriod, (handled - lastCycle) * kRate);
        const double measured = c.capture ? fill + kPeriod - since : fill - kPeriod + since;
        const double ratio = loop.update(measured - kTarget, handled - lastUpdate);
        lastUpdate = handled;
        // Capture: a block in, block x ratio frames out; playback: block / ratio frames in, a block out.
        owed += c.capture ? kBlock * ratio : kBlock / ratio;
        const double frames = std::floor(owed);
        owed -= frames;
        fill += c.capture ? frames : -frames;
        o.lowestFill = std::min(o.lowestFill, fill);
        if (handled > seconds / 2)
            o.worstErrorAfterSettling = std::max(o.worstErrorAfterSettling, std::fabs(loop.error()));
    }
    o.ratio = loop.ratio();
    o.settled = loop.settledRatio();
    return o;
}

class DriftLoopSettles : public ::testing::TestWithParam<Case> {};

// After 30 s the settled ratio is within 10 ppm of the clocks' ratio and the applied one within
// 25 ppm for each millisecond the blocks may be late; from 15 s on the filtered fill error is
// within 32 frames; the ring never runs dry.
TEST_P(DriftLoopSettles, OnTheClocksRatioWithTheRingCentred) {
    const Case c = GetParam();
    const Outcome o = run(c, 30);
    const double d = 1 + c.driftPpm * 1e-6;
    const double wanted = c.capture ? 1 / d : d;
    EXPECT_NEAR((o.settled - wanted) * 1e6, 0, 10) << "settled ratio";
    EXPECT_NEAR((o.ratio - wanted) * 1e6, 0, 25 * c.lateMs) << "applied ratio";
    EXPECT_LE(o.worstErrorAfterSettling, 32);
    EXPECT_GT(o.lowestFill, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Drifts, DriftLoopSettles,
    ::testing::Values(Case{"CaptureFast300", 300, true, 1}, Case{"PlaybackFast300", 300, false, 1},
                      Case{"CaptureSlow300", -300, true, 1}, Case{"PlaybackSlow300", -300, false, 1},
                      Case{"CaptureFast1000Late4ms", 1000, true, 4},
                      Case{"PlaybackSlow1000Late4ms", -1000, false, 4}, Case{"CaptureNone", 0, true, 1}),
    [](const auto& i) { return std::string(i.param.name); });

// A fill far off its target (a stall) cannot push the ratio past its clamp, and the integral does
// not wind up: once the fill is back the settled ratio returns within the clamp's bounds at once.
TEST(DriftLoop, TheRatioIsClampedAndTheIntegralDoesNotWindUp) {
    DriftLoop loop(48000);
    for (int i = 0; i < 20000; ++i) loop.update(1e6, 0.005);
    EXPECT_DOUBLE_EQ(loop.ratio(), 1 - DriftLoop::kMaxDeviation);
    EXPECT_DOUBLE_EQ(loop.settledRatio(), 1 - DriftLoop::kMaxDeviation);
    for (int i = 0; i < 20000; ++i) loop.update(-1e6, 0.005);
    EXPECT_DOUBLE_EQ(loop.ratio(), 1 + DriftLoop::kMaxDeviation);
}

}  // namespace
