// A program of its own that uses a running session (korva up): it plays a tone on output 0 and
// records input 0 through an application client, then prints the level and the frequency it
// recorded. Start the session with "--source 0=loopback" to hear the tone come back.
//
//   korva up --source 0=loopback
//   korva_tone --session ~/.local/state/korva/session.sock --seconds 2
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvaclient.h"
#include "korvasession.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFullScale = 8388607.0;  // 24-bit samples

int fail(const char* what, const korvaclient::Status& s) {
    std::fprintf(stderr, "korva_tone: %s: %s\n", what, s.name().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socket;  // empty: $KORVA_SESSION
    double seconds = 1, frequency = 1000, level = 0.5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--session") == 0)
            socket = argv[i + 1];
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--frequency") == 0)
            frequency = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--level") == 0)
            level = std::atof(argv[i + 1]);
    }
    korvaclient::Status s = korvaclient::connectSession(socket);
    if (!s.ok()) return fail("connecting to the session", s);

    korvaclient::Device device;
    if (!(s = device.open()).ok()) return fail("opening the device", s);
    tLatencyInfo latency{};
    if (!(s = device.getLatency(latency)).ok()) return fail("reading the latency", s);
    const double rate = latency.m_nSampleRate;

    korvaclient::AudioClient client(device);
    if (!(s = client.registerClient()).ok()) return fail("registering", s);
    if (!(s = client.attach(1u << 0, 1u << 0)).ok()) return fail("attaching", s);

    uint64_t frame = 0, crossings = 0, counted = 0;
    double peak = 0;
    int32_t previous = 0;
    const uint64_t settle = uint64_t(rate / 10);  // the round trip's silence is left out
    auto onBlock = [&](const korvaclient::Block& b) {
        const int32_t* in = b.input(0);
        int32_t* out = b.output(0);
        for (uint32_t f = 0; f < b.m_nFrames; ++f, ++frame) {
            out[f] = int32_t(
                std::lround(level * kFullScale * std::sin(2 * kPi * frequency * double(frame) / rate)));
            if (frame < settle) continue;
            peak = std::fmax(peak, std::fabs(double(in[f])));
            if ((previous < 0) != (in[f] < 0)) ++crossings;
            previous = in[f];
            ++counted;
        }
    };
    const uint64_t blocks = uint64_t(seconds * rate / client.framesPerBlock()) + 1;
    s = client.run(onBlock, blocks, 1000);
    if (!s.ok()) {
        if (korvaclient::sessionLost()) {
            std::fprintf(stderr, "korva_tone: the session went away\n");
            return 3;
        }
        return fail("streaming", s);
    }
    (void)client.detach();
    (void)client.unregisterClient();
    const double recorded = counted != 0 ? crossings * rate / 2.0 / double(counted) : 0;
    std::printf("rate %.0f blocks %llu lost %llu peak_dbfs %.2f frequency %.1f\n", rate,
                static_cast<unsigned long long>(client.stats().m_nBlocks),
                static_cast<unsigned long long>(client.stats().m_nLostBlocks),
                peak > 0 ? 20 * std::log10(peak / kFullScale) : -200.0, recorded);
    return 0;
}
