// The loop that keeps a ring's fill at its target while the clocks of its two sides differ: the
// fill error through two low-pass stages drives a proportional-integral controller of small gain,
// its output the resampling ratio (output frames per input frame), clamped. The integral term is
// the loop's estimate of the clocks' ratio; the proportional term brings the fill back. Plain
// arithmetic, no allocation; one thread calls it.
#pragma once

#include <algorithm>
#include <cmath>

namespace korvatool {

class DriftLoop {
  public:
    // The loop's natural frequency (rad/s) and damping: after a step of drift the integral term is
    // within 10% of it in 10 s and 2% in 15 s; the two stages (corner kCornerHz each) keep a fill
    // read a millisecond late now and then to some 20 ppm of noise on the applied ratio.
    static constexpr double kNaturalFrequency = 0.4;
    static constexpr double kDamping = 1.0;
    static constexpr double kCornerHz = 0.3;
    // The ratio stays within this of 1 (the device's clock is at most 1000 ppm off).
    static constexpr double kMaxDeviation = 2e-3;

    explicit DriftLoop(double rate)
        : m_proportional(2 * kDamping * kNaturalFrequency / rate),
          m_integral(kNaturalFrequency * kNaturalFrequency / rate) {}

    // error: the ring's fill less its target, in frames (above: its producer is ahead, so the
    // ratio falls); seconds: since the previous update. Returns the ratio to apply.
    double update(double error, double seconds) {
        const double a = 1.0 - std::exp(-2.0 * M_PI * kCornerHz * seconds);
        m_z1 += a * (error - m_z1);
        m_z2 += a * (m_z1 - m_z2);
        // The integral is held within the clamp, so that it never winds up past it.
        m_estimate = std::clamp(m_estimate + m_integral * m_z2 * seconds, -kMaxDeviation, kMaxDeviation);
        m_ratio = 1.0 - std::clamp(m_proportional * m_z2 + m_estimate, -kMaxDeviation, kMaxDeviation);
        return m_ratio;
    }
    // The ratio applied last.
    double ratio() const { return m_ratio; }
    // The loop's estimate of the ratio the two clocks need: the applied ratio without its
    // proportional term (the settled figure).
    double settledRatio() const { return 1.0 - m_estimate; }
    // The filtered fill error, frames.
    double error() const { return m_z2; }

  private:
    const double m_proportional;  // per frame of error
    const double m_integral;      // per frame of error per second
    double m_z1 = 0, m_z2 = 0;    // the two low-pass stages
    double m_estimate = 0;        // the integral term
    double m_ratio = 1.0;
};

}  // namespace korvatool
