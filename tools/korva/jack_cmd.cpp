// korva jack: a JACK client that is one application client of the driver, its ports capture_1..4
// and playback_1..4 joined to the client's blocks through two lock-free rings. User mode: the
// client's block loop on the command's thread, the JACK process callback on JACK's real-time thread.
#include <jack/jack.h>
#include <pthread.h>
#include <sched.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "korva/commands.h"
#include "korva/driftloop.h"
#include "korva/framering.h"
#include "korva/interrupt.h"
#include "korva/session.h"

namespace korvatool {

namespace {

constexpr unsigned kPorts = 4;
constexpr float kFullScale = 8388608.0f;  // 24-bit samples in 32-bit words
// Resampler: filter half-length (zita's own bridges use 32 to 48); its loop is DriftLoop's.
constexpr unsigned kResamplerHalfLength = 32;

struct JackOptions {
    SessionOptions session;
    StreamRequest request;
    std::string name = "korva";
    std::string server;  // empty: $JACK_DEFAULT_SERVER or the default
    double seconds = 0;  // 0: until a signal
};

// One direction's adaptive resampler: keeps a ring's fill at its target while the device's clock
// and JACK's differ. Allocated before streaming; runs on the client's thread only.
class Adapter {
  public:
    Adapter(size_t maxFrames, size_t target, double rate) : m_target(double(target)), m_loop(rate) {
        m_resampler.setup(1.0, kPorts, kResamplerHalfLength);
        m_in.assign(maxFrames * kPorts, 0.0f);
        m_out.assign(maxFrames * 2 * kPorts, 0.0f);
        // The filter's delay starts full of silence.
        m_resampler.inp_count = m_resampler.inpsize() - 1;
        m_resampler.inp_data = nullptr;
        m_resampler.out_count = 0;
        m_resampler.out_data = nullptr;
        m_resampler.process();
    }
    // Steers the ratio (output frames per input frame) from the ring's fill, read as of JACK's
    // side moving continuously (see Bridge::snapshot): a fill above the target (the producer side
    // of the ring faster) lowers it. seconds: since the previous step.
    void steer(double fill, double seconds) {
        m_resampler.set_rratio(m_loop.update(fill - m_target, seconds));
    }
    const DriftLoop& loop() const { return m_loop; }
    bool pending = false;  // playback: the frame in in() was not taken yet
    VResampler& resampler() { return m_resampler; }
    float* in() { return m_in.data(); }
    float* out() { return m_out.data(); }
    size_t outFrames() const { return m_out.size() / kPorts; }
    size_t inFrames() const { return m_in.size() / kPorts; }

  private:
    VResampler m_resampler;
    std::vector<float> m_in, m_out;  // interleaved scratch of the client's thread
    double m_target;
    DriftLoop m_loop;
};

// What the two sides share. The rings are the only data path; the counters are relaxed atomics.
struct Bridge {
    Bridge(size_t capacity, size_t captureStart, size_t playbackStart)
        : capture(capacity, kPorts),
          playback(capacity, kPorts),
          captureBuffering(captureStart),
          playbackBuffering(playbackStart) {}
    FrameRing capture;   // the client's input blocks -> capture ports; pushed by the client's thread
    FrameRing playback;  // playback ports -> the client's output blocks; pushed by JACK's thread
    const size_t captureBuffering;  // frames of silence each ring starts with
    const size_t playbackBuffering;
    jack_client_t* client = nullptr;
    std::array<jack_port_t*, kPorts> capturePorts{};
    std::array<jack_port_t*, kPorts> playbackPorts{};
    jack_latency_range_t captureLatency{};   // the driver's input latency plus the capture ring's
    jack_latency_range_t playbackLatency{};  // the driver's output latency plus the playback ring's
    std::atomic<bool> started{false};        // the client's first block came: JACK's side joins in
    std::atomic<bool> shutDown{false};       // the JACK server went away
    std::atomic<uint64_t> xruns{0};
    std::atomic<uint64_t> streamingXruns{0};   // those after the client's first block
    std::atomic<uint64_t> captureShort{0};     // frames JACK's side found missing (silence instead)
    std::atomic<uint64_t> playbackDropped{0};  // frames JACK's side found no room for
    std::atomic<uint64_t> captureDropped{0};   // likewise, the client's side
    std::atomic<uint64_t> playbackShort{0};    // frames the client's side found missing
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> reprimes{0};  // times a side ran dry and waited for its ring to refill
    // Where a stall came from: the longest time between two of JACK's cycles and the longest a
    // cycle took (JACK's clock, us), the longest time between two client blocks (us).
    std::atomic<uint64_t> longestCycleGapUs{0};
    std::atomic<uint64_t> longestCallbackUs{0};
    std::atomic<uint64_t> longestBlockGapUs{0};
    jack_time_t lastCycleUs = 0;  // JACK's side
    // JACK's side moves a period at the start of each cycle; the drift loops read the rings as if
    // it moved continuously. cycleSeq is odd while a cycle moves the rings; cycleStart is the
    // cycle's first frame (JACK's frame time), valid once cycleSeq is not 0.
    std::atomic<uint64_t> cycleSeq{0};
    std::atomic<jack_nframes_t> cycleStart{0};
    jack_nframes_t period = 0;
    bool capturePriming = false;   // JACK's side: waiting for the capture ring to refill
    bool playbackPriming = false;  // the client's side: likewise, the playback ring
    // A ring above this fill has taken on a stall of its consumer: its producer drops what comes
    // until it is back (both sides' steps keep a ring within a period and a block of its start).
    size_t ceiling() const { return captureBuffering + playbackBuffering; }

    // The client's thread: both rings' fills with JACK's side taken as moving continuously (as if
    // it took or gave one frame at a time through its cycle), so that the fill the drift loops
    // see does not jump with the phase of the client's blocks against JACK's cycles. Before
    // JACK's first cycle, the fills as they are. Never holds up JACK's side.
    struct Fills {
        double capture, playback;
    };
    Fills snapshot() const {
        for (;;) {
            const uint64_t seq = cycleSeq.load(std::memory_order_acquire);
            if ((seq & 1) != 0) {  // a cycle is moving the rings: some microseconds
                std::this_thread::yield();
                continue;
            }
            const jack_nframes_t begun = cycleStart.load(std::memory_order_relaxed);
            const int64_t cf = capture.fill(), pf = playback.fill();
            const jack_nframes_t now = jack_frame_time(client);
            if (cycleSeq.load(std::memory_order_acquire) != seq) continue;
            const double since =
                seq == 0 ? double(period) : std::clamp(double(int32_t(now - begun)), 0.0, double(period));
            return {double(cf) + double(period) - since, double(pf) - double(period) + since};
        }
    }
};

// JACK's real-time thread: copies only, no lock, no allocation, no wait.
int process(jack_nframes_t n, void* arg) {
    Bridge& b = *static_cast<Bridge*>(arg);
    float* cap[kPorts];
    const float* play[kPorts];
    for (unsigned c = 0; c < kPorts; ++c) {
        cap[c] = static_cast<float*>(jack_port_get_buffer(b.capturePorts[c], n));
        play[c] = static_cast<const float*>(jack_port_get_buffer(b.playbackPorts[c], n));
    }
    if (!b.started.load(std::memory_order_acquire)) {
        for (unsigned c = 0; c < kPorts; ++c) std::memset(cap[c], 0, n * sizeof(float));
        return 0;
    }
    b.cycles.fetch_add(1, std::memory_order_relaxed);
    const jack_time_t begun = jack_get_time();
    if (b.lastCycleUs != 0 && begun - b.lastCycleUs > b.longestCycleGapUs.load(std::memory_order_relaxed))
        b.longestCycleGapUs.store(begun - b.lastCycleUs, std::memory_order_relaxed);
    b.lastCycleUs = begun;
    b.cycleSeq.fetch_add(1, std::memory_order_acq_rel);
    b.cycleStart.store(jack_last_frame_time(b.client), std::memory_order_relaxed);
    // A ring that ran dry is left to refill to its start fill, so that the delay it adds comes
    // back to what it was instead of the ring limping along empty.
    const int64_t fill = b.capture.fill();
    if (b.capturePriming && fill >= int64_t(b.captureBuffering)) b.capturePriming = false;
    if (!b.capturePriming && fill < int64_t(n)) {
        b.capturePriming = true;
        b.reprimes.fetch_add(1, std::memory_order_relaxed);
    }
    if (b.capturePriming) {
        for (unsigned c = 0; c < kPorts; ++c) std::memset(cap[c], 0, n * sizeof(float));
        b.captureShort.fetch_add(n, std::memory_order_relaxed);
    } else {
        (void)b.capture.pop(n, [&](unsigned c, size_t f, float v) { cap[c][f] = v; });
    }
    if (b.playback.fill() > int64_t(b.ceiling())) {
        b.playbackDropped.fetch_add(n, std::memory_order_relaxed);
    } else {
        const size_t put = b.playback.push(n, [&](unsigned c, size_t f) { return play[c][f]; });
        if (put < n) b.playbackDropped.fetch_add(n - put, std::memory_order_relaxed);
    }
    b.cycleSeq.fetch_add(1, std::memory_order_release);
    const jack_time_t took = jack_get_time() - begun;
    if (took > b.longestCallbackUs.load(std::memory_order_relaxed))
        b.longestCallbackUs.store(took, std::memory_order_relaxed);
    return 0;
}

int xrun(void* arg) {
    Bridge& b = *static_cast<Bridge*>(arg);
    b.xruns.fetch_add(1, std::memory_order_relaxed);
    if (b.started.load(std::memory_order_acquire)) b.streamingXruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void latency(jack_latency_callback_mode_t mode, void* arg) {
    Bridge& b = *static_cast<Bridge*>(arg);
    for (unsigned c = 0; c < kPorts; ++c) {
        if (mode == JackCaptureLatency)
            jack_port_set_latency_range(b.capturePorts[c], JackCaptureLatency, &b.captureLatency);
        else
            jack_port_set_latency_range(b.playbackPorts[c], JackPlaybackLatency, &b.playbackLatency);
    }
}

void shutdown(void* arg) {
    static_cast<Bridge*>(arg)->shutDown.store(true);
}

int32_t toSample(float v) {
    const float s = std::nearbyint(std::clamp(v, -1.0f, 1.0f) * kFullScale);
    return int32_t(std::clamp(s, -kFullScale, kFullScale - 1));
}

// The JACK client, closed with the command.
struct JackClient {
    jack_client_t* client = nullptr;
    ~JackClient() {
        if (client != nullptr) {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }
};

void runJack(JackOptions o) {
    if (o.request.rate) throw UsageError("--rate", "the stream's rate follows the JACK server's");
    if (o.seconds < 0 || o.seconds > 36000)
        throw UsageError("--seconds", "must be 0 (until a signal) to 36000");
    o.request.validate();
    JackClient jc;
    jack_status_t status{};
    const int flags = JackNoStartServer | (o.server.empty() ? 0 : JackServerName);
    jc.client = o.server.empty()
                    ? jack_client_open(o.name.c_str(), jack_options_t(flags), &status)
                    : jack_client_open(o.name.c_str(), jack_options_t(flags), &status, o.server.c_str());
    if (jc.client == nullptr)
        throw ToolError("jack", "no JACK server to join" +
                                    (o.server.empty() ? std::string() : " named " + o.server) +
                                    " (status 0x" + std::to_string(unsigned(status)) + ")");
    const unsigned rate = jack_get_sample_rate(jc.client);
    const unsigned period = jack_get_buffer_size(jc.client);

    o.session.realtime = true;  // JACK's clock is the wall clock
    const bool drift = o.session.driftPpm != 0;
    Session s(o.session);
    {
        const korvaclient::Status r = s.device().setSampleRate(rate);
        if (!r.ok())
            throw ToolError("jack", "the driver refuses the JACK server's rate of " + std::to_string(rate) +
                                        " Hz (" + r.name() + ")");
    }
    applyStreamSettings(s, o.request);
    s.applySources(rate);
    s.injectDeviceMessages();
    const StreamSettings st = s.settings();
    korvaclient::AudioClient client(s.device());
    Session::check(client.registerClient(), "registering the client");
    Session::check(client.attach(), "attaching the client");
    const unsigned block = client.framesPerBlock();

    // Each ring starts with a JACK period and a client block of silence: whichever side runs
    // first, the other finds a whole period or block waiting, and the sum of both rings' fills
    // stays what they started with, so the bridge adds exactly their sum to a round trip.
    const size_t start = size_t(period) + block;
    Bridge b(4 * start, start, start);
    b.client = jc.client;
    b.period = period;
    b.captureLatency = {st.latency.m_nInputLatency + unsigned(start),
                        st.latency.m_nInputLatency + unsigned(start)};
    b.playbackLatency = {st.latency.m_nOutputLatency + unsigned(start),
                         st.latency.m_nOutputLatency + unsigned(start)};
    b.capture.pushSilence(start);
    b.playback.pushSilence(start);
    for (unsigned c = 0; c < kPorts; ++c) {
        const std::string cap = "capture_" + std::to_string(c + 1),
                          play = "playback_" + std::to_string(c + 1);
        b.capturePorts[c] = jack_port_register(jc.client, cap.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsOutput | JackPortIsTerminal | JackPortIsPhysical, 0);
        b.playbackPorts[c] = jack_port_register(jc.client, play.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsInput | JackPortIsTerminal | JackPortIsPhysical, 0);
        if (b.capturePorts[c] == nullptr || b.playbackPorts[c] == nullptr)
            throw ToolError("jack", "cannot register the port " + cap + " or " + play);
    }
    jack_set_process_callback(jc.client, process, &b);
    jack_set_xrun_callback(jc.client, xrun, &b);
    jack_set_latency_callback(jc.client, latency, &b);
    jack_on_shutdown(jc.client, shutdown, &b);

    std::unique_ptr<Adapter> captureAdapter, playbackAdapter;
    if (drift) {
        captureAdapter = std::make_unique<Adapter>(block, start, rate);
        playbackAdapter = std::make_unique<Adapter>(block, start, rate);
    }
    if (jack_activate(jc.client) != 0) throw ToolError("jack", "cannot activate the client");
    // This thread runs the simulated machine, busy for about a quarter of a core. Without real-time
    // scheduling, JACK's cycle thread waking on the same core would wait out this thread's time
    // slice; as a batch thread it keeps its share of the processor but never delays a wake-up.
    const sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    std::fprintf(stderr,
                 "korva: jack: %s at %u Hz, period %u, client block %u; bridge buffering %zu + %zu frames; "
                 "port latency capture %u, playback %u\n",
                 jack_get_client_name(jc.client), rate, period, block, start, start,
                 unsigned(b.captureLatency.min), unsigned(b.playbackLatency.min));

    std::chrono::steady_clock::time_point lastBlock{};
    auto onBlock = [&](const korvaclient::Block& blk) {
        b.started.store(true, std::memory_order_release);
        const auto now = std::chrono::steady_clock::now();
        if (lastBlock != std::chrono::steady_clock::time_point{}) {
            const auto gap =
                uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - lastBlock).count());
            if (gap > b.longestBlockGapUs.load(std::memory_order_relaxed))
                b.longestBlockGapUs.store(gap, std::memory_order_relaxed);
        }
        lastBlock = now;
        const uint32_t nf = blk.m_nFrames;
        if (!captureAdapter) {
            if (b.capture.fill() > int64_t(b.ceiling())) {
                b.captureDropped.fetch_add(nf, std::memory_order_relaxed);
            } else {
                const size_t kept = b.capture.push(
                    nf, [&](unsigned c, size_t f) { return float(blk.input(c)[f]) / kFullScale; });
                if (kept < nf) b.captureDropped.fetch_add(nf - kept, std::memory_order_relaxed);
            }
            const int64_t fill = b.playback.fill();
            if (b.playbackPriming && fill >= int64_t(b.playbackBuffering)) b.playbackPriming = false;
            if (!b.playbackPriming && fill < int64_t(nf)) {
                b.playbackPriming = true;
                b.reprimes.fetch_add(1, std::memory_order_relaxed);
            }
            if (b.playbackPriming) {
                for (unsigned c = 0; c < kPorts; ++c) std::memset(blk.output(c), 0, nf * sizeof(int32_t));
                b.playbackShort.fetch_add(nf, std::memory_order_relaxed);
            } else {
                (void)b.playback.pop(nf,
                                     [&](unsigned c, size_t f, float v) { blk.output(c)[f] = toSample(v); });
            }
            return;
        }
        // Capture: the block through the resampler into the ring.
        const Bridge::Fills fills = b.snapshot();
        const double step = double(nf) / rate;
        Adapter& ca = *captureAdapter;
        ca.steer(fills.capture, step);
        float* in = ca.in();
        for (uint32_t f = 0; f < nf; ++f)
            for (unsigned c = 0; c < kPorts; ++c) in[f * kPorts + c] = float(blk.input(c)[f]) / kFullScale;
        VResampler& rc = ca.resampler();
        rc.inp_count = nf;
        rc.inp_data = in;
        rc.out_count = unsigned(ca.outFrames());
        rc.out_data = ca.out();
        rc.process();
        const size_t made = ca.outFrames() - rc.out_count;
        const float* out = ca.out();
        const size_t kept = b.capture.push(made, [&](unsigned c, size_t f) { return out[f * kPorts + c]; });
        if (kept < made) b.captureDropped.fetch_add(made - kept, std::memory_order_relaxed);
        // Playback: exactly a block out of the resampler, fed from the ring.
        Adapter& pa = *playbackAdapter;
        pa.steer(fills.playback, step);
        VResampler& rp = pa.resampler();
        rp.out_count = nf;
        rp.out_data = pa.out();
        // One frame at a time: the resampler stops taking input once the block is full, and the
        // frame it did not take is kept for the next block.
        float* pin = pa.in();
        while (rp.out_count > 0) {
            if (!pa.pending) {
                const size_t got = b.playback.pop(1, [&](unsigned c, size_t, float v) { pin[c] = v; });
                if (got == 0) {
                    b.playbackShort.fetch_add(1, std::memory_order_relaxed);
                    for (unsigned c = 0; c < kPorts; ++c) pin[c] = 0.0f;
                }
            }
            rp.inp_data = pin;
            rp.inp_count = 1;
            rp.process();
            pa.pending = rp.inp_count != 0;
        }
        const float* pout = pa.out();
        for (uint32_t f = 0; f < nf; ++f)
            for (unsigned c = 0; c < kPorts; ++c) blk.output(c)[f] = toSample(pout[f * kPorts + c]);
    };

    // Half-second chunks, so that a signal, the end of --seconds or JACK's shutdown is seen.
    const uint64_t chunk = std::max<uint64_t>(1, rate / 2 / block);
    const uint64_t total = o.seconds > 0 ? uint64_t(o.seconds * rate / block) : UINT64_MAX;
    bool complete = true;
    for (uint64_t done = 0; done < total && !b.shutDown.load();) {
        const uint64_t n = std::min(chunk, total - done);
        const uint64_t before = client.stats().m_nBlocks;
        if (!s.runClient(client, onBlock, n)) {
            complete = false;
            break;
        }
        done += client.stats().m_nBlocks - before;
    }
    const int64_t captureFill = b.capture.fill(), playbackFill = b.playback.fill();
    jack_deactivate(jc.client);
    tStreamingStatus stream{};
    Session::check(s.device().getStatus(stream), "reading the status");
    const uint64_t lost = client.stats().m_nLostBlocks;
    Session::check(client.detach(), "detaching the client");
    Session::check(client.unregisterClient(), "unregistering the client");
    nlohmann::json figures = {
        {"rate", rate},
        {"period", period},
        {"block", block},
        {"transfer_ms", st.preset.m_nUSBBufferMS},
        {"reported_input", st.latency.m_nInputLatency},
        {"reported_output", st.latency.m_nOutputLatency},
        {"capture_buffering", b.captureBuffering},
        {"playback_buffering", b.playbackBuffering},
        {"capture_latency", unsigned(b.captureLatency.min)},
        {"playback_latency", unsigned(b.playbackLatency.min)},
        {"cycles", b.cycles.load()},
        {"blocks", client.stats().m_nBlocks},
        {"lost_blocks", lost},
        {"xruns", b.xruns.load()},
        {"streaming_xruns", b.streamingXruns.load()},
        {"capture_short_frames", b.captureShort.load()},
        {"playback_short_frames", b.playbackShort.load()},
        {"playback_dropped_frames", b.playbackDropped.load()},
        {"capture_dropped_frames", b.captureDropped.load()},
        {"reprimes", b.reprimes.load()},
        {"longest_cycle_gap_us", b.longestCycleGapUs.load()},
        {"longest_callback_us", b.longestCallbackUs.load()},
        {"longest_block_gap_us", b.longestBlockGapUs.load()},
        {"client_underruns", stream.m_nClientUnderruns},
        {"resampling", drift},
        {"capture_fill", captureFill},
        {"playback_fill", playbackFill},
        {"capture_ratio", captureAdapter ? captureAdapter->loop().ratio() : 1.0},
        {"playback_ratio", playbackAdapter ? playbackAdapter->loop().ratio() : 1.0},
        {"capture_settled_ratio", captureAdapter ? captureAdapter->loop().settledRatio() : 1.0},
        {"playback_settled_ratio", playbackAdapter ? playbackAdapter->loop().settledRatio() : 1.0},
        {"jack_shut_down", b.shutDown.load()}};
    if (o.session.common.json) {
        printJson(figures);
    } else {
        std::printf(
            "korva jack: %llu cycles, %llu blocks, %llu xruns, %llu client underruns, %llu frames short\n",
            static_cast<unsigned long long>(b.cycles.load()),
            static_cast<unsigned long long>(client.stats().m_nBlocks),
            static_cast<unsigned long long>(b.xruns.load()),
            static_cast<unsigned long long>(stream.m_nClientUnderruns),
            static_cast<unsigned long long>(b.captureShort.load() + b.playbackShort.load()));
    }
    s.close();
    if (!complete) throw Interrupted(interruptRequested(), "interrupted");
}

}  // namespace

void addJackCommand(CLI::App& app) {
    auto o = std::make_shared<JackOptions>();
    CLI::App* c = app.add_subcommand(
        "jack", "A JACK client: ports capture_1..4 and playback_1..4 through an application client");
    c->add_option("--name", o->name, "JACK client name");
    c->add_option("--server", o->server, "JACK server name (default: $JACK_DEFAULT_SERVER or the default)");
    c->add_option("-d,--seconds", o->seconds, "How long to run, wall-clock seconds; 0 until a signal");
    addStreamOptions(c, o->request, false);
    addSessionOptions(c, o->session);
    c->callback([o] { runJack(*o); });
}

}  // namespace korvatool
