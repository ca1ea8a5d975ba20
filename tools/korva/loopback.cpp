// Impulse-train round trip; see loopback.h. User mode, the machine's thread.
#include "korva/loopback.h"

#include <algorithm>

#include "korva/interrupt.h"

namespace korvatool {

namespace {
// Nothing but this exact value counts as a returned impulse, so the measurement needs a path that
// leaves samples unchanged.
constexpr int32_t kImpulse = 0x400000;  // half of full scale: unmistakable, and far from clipping
}

// Input and output share one frame count, so a delay is the index where an impulse came back minus
// the index where it went out.
LoopbackRow measureLoopback(Session& s, unsigned channel, uint32_t impulses) {
    const StreamSettings st = s.settings();
    LoopbackRow row;
    row.rate = st.latency.m_nSampleRate;
    row.bufferSize = st.latency.m_nBufferSize;
    row.transferMs = st.preset.m_nUSBBufferMS;
    row.reportedInput = st.latency.m_nInputLatency;
    row.reportedOutput = st.latency.m_nOutputLatency;

    korvaclient::AudioClient client(s.device());
    Session::check(client.registerClient(), "registering the loopback client");
    Session::check(client.attach(1u << channel, 1u << channel), "attaching the loopback client");
    const uint64_t b = client.framesPerBlock();
    // Impulses further apart than any round trip could be, on block boundaries of no importance.
    const uint64_t reported = uint64_t(row.reportedInput) + row.reportedOutput;
    // With 600 reported frames and 64-frame blocks the sum is 1456, so 4096 applies; with 3000 and
    // 512 it is 8048.
    const uint64_t period = std::max<uint64_t>(4096, 2 * reported + 4 * b);
    std::vector<uint64_t> sent, seen;
    uint64_t frame = 0;  // counts input and output frames alike: block n carries frames n*B..
    auto onBlock = [&](const korvaclient::Block& block) {
        const int32_t* in = block.input(channel);
        int32_t* out = block.output(channel);
        for (uint32_t f = 0; f < block.m_nFrames; ++f) {
            if (in[f] == kImpulse) seen.push_back(frame + f);
            const uint64_t k = frame + f;
            // Impulses go out at period, 2 * period and so on; frame 0 stays silent.
            const bool impulse = k != 0 && k % period == 0 && sent.size() < impulses;
            out[f] = impulse ? kImpulse : 0;
            if (impulse) sent.push_back(k);
        }
        frame += block.m_nFrames;
    };
    // Four impulses, period 4096, 600 reported frames and 64-frame blocks give 338 + 8 = 346
    // blocks, or 22144 frames; the last impulse leaves at 16384 and has 5760 frames to return.
    const uint64_t blocks = ((impulses + 1) * period + 2 * reported) / b + 8;
    const bool complete = s.runClient(client, onBlock, blocks);
    row.lostBlocks = client.stats().m_nLostBlocks;
    // An interrupted run also detaches and unregisters, because Interrupted is thrown only
    // afterwards.
    Session::check(client.detach(), "detaching the loopback client");
    Session::check(client.unregisterClient(), "unregistering the loopback client");
    if (!complete) throw Interrupted(interruptRequested(), "interrupted during the loopback measurement");

    std::vector<int64_t> delays;
    for (uint64_t t : sent) {
        auto it = std::lower_bound(seen.begin(), seen.end(), t);
        // The upper bound keeps a lost impulse from being paired with its successor's return.
        if (it != seen.end() && *it < t + period) delays.push_back(static_cast<int64_t>(*it - t));
    }
    row.impulses = static_cast<uint32_t>(delays.size());
    // With nothing found, measuredFrames stays -1 and steady stays false.
    if (!delays.empty()) {
        row.measuredFrames = delays.front();
        row.steady =
            delays.size() == sent.size() &&
            std::all_of(delays.begin(), delays.end(), [&](int64_t d) { return d == delays.front(); });
    }
    return row;
}

}  // namespace korvatool
