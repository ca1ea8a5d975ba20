// Application clients streaming through the engine with the model looping its output back to its
// input: bit-exact round trips at a fixed delay, mixing, late clients, and areas the application
// scribbles over while the stream runs.
#include "clientfixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "control/debug.h"
#include "control/verifier.h"
#include "audio/streamconfig.h"
#include "datapathrules.h"
#include "frame/pool.h"

namespace clienttest {
namespace {

using korvaclient::AudioClient;
using korvaclient::Block;
using korvaclient::Device;

constexpr ULONG kFrames = 256;  // the default buffer size at 48 kHz

// Runs the machine in 1 ms steps, letting every client take its blocks after each step.
struct Poller {
    struct Entry {
        AudioClient* client;
        AudioClient::BlockFunction onBlock;
        kmachine::Process* process;
        bool enabled = true;
    };
    std::vector<Entry> entries;

    void run(kmachine::Machine& m, kmachine::Time duration) {
        const kmachine::Time end = m.now() + duration;
        while (m.now() < end) {
            m.runFor(kMillisecond);
            for (Entry& e : entries) {
                if (!e.enabled) continue;
                kmachine::ProcessScope scope(e.process);
                ASSERT_TRUE(e.client->poll(e.onBlock).ok());
            }
        }
    }
};

class Exchange : public ClientFixture {
  protected:
    // Opens, registers and attaches a ramp client in process p.
    void start(Device& dev, RampClient& rc, kmachine::Process& p, uint32_t nInputMask = ~0u,
               uint32_t nOutputMask = ~0u) {
        kmachine::ProcessScope scope(&p);
        ASSERT_TRUE(dev.open().ok());
        ASSERT_TRUE(rc.client.registerClient().ok());
        korvaclient::Status s = rc.client.attach(nInputMask, nOutputMask);
        ASSERT_TRUE(s.ok()) << s.name();
    }
};

class Loopback : public Exchange, public ::testing::WithParamInterface<int> {};

// What a client writes comes back bit-exact after the round trip, at the same delay after every
// start, from a 64-bit and from a 32-bit process; the pass allocates nothing at DISPATCH_LEVEL.
TEST_P(Loopback, WhatAClientPlaysComesBackBitExactAtOneDelay) {
    bringUp();
    kmachine::Process& p = GetParam() == 32 ? process32() : process();
    Device dev;
    std::vector<int64_t> delays;
    for (int start = 0; start < 3; ++start) {
        kmachine::ProcessScope outer(&p);  // the client's last calls, from its destructor, are p's too
        RampClient rc(dev, 1000 * start);
        if (start == 0) {
            ASSERT_NO_FATAL_FAILURE(this->start(dev, rc, p));
        } else {
            kmachine::ProcessScope scope(&p);
            ASSERT_TRUE(rc.client.registerClient().ok());
            ASSERT_TRUE(rc.client.attach().ok());
        }
        {
            testsupport::DataPathRules rules("application clients streaming");
            kmachine::ProcessScope scope(&p);
            korvaclient::Status s = rc.client.run(rc.function(), 300);
            ASSERT_TRUE(s.ok()) << s.name();
        }
        EXPECT_EQ(rc.client.stats().m_nLostBlocks, 0u);
        uint64_t nMismatches = 0;
        delays.push_back(rc.loopbackDelay(&nMismatches));
        EXPECT_GT(delays.back(), 0);
        EXPECT_EQ(nMismatches, 0u);
        kmachine::ProcessScope scope(&p);
        ASSERT_TRUE(rc.client.detach().ok());  // the only client: streaming stops
        EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingStopped);
    }
    EXPECT_EQ(delays[1], delays[0]);
    EXPECT_EQ(delays[2], delays[0]);
    RecordProperty("loopback_delay_frames", std::to_string(delays[0]));
    EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);
    EXPECT_EQ(device().snapshot().m_nOutputErrors, 0u);
    EXPECT_EQ(device().snapshot().m_nInputDataErrors, 0u);
    EXPECT_TRUE(model().audio().clean());
}

INSTANTIATE_TEST_SUITE_P(ProcessWidths, Loopback, ::testing::Values(64, 32),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "bit";
                         });

// Input channels whose mask bit is clear are never written, and output channels whose bit is clear
// play silence; the blocks and their events still come every B frames.
TEST_F(Exchange, ChannelMasksSelectWhatIsWrittenAndWhatIsPlayed) {
    bringUp();
    Device dev;
    RampClient rc(dev);
    ASSERT_NO_FATAL_FAILURE(start(dev, rc, process(), 0b1011, 0b0111));
    ASSERT_TRUE(rc.client.run(rc.function(), 200).ok());
    ASSERT_EQ(rc.input[0].size(), 200 * kFrames);
    size_t j0 = 0;
    while (rc.input[0][j0] == 0) ++j0;
    for (size_t j = j0; j < rc.input[0].size(); ++j) {
        ASSERT_NE(rc.input[1][j], 0);
        ASSERT_EQ(rc.input[2][j], 0) << "output channel 2 plays silence";
        ASSERT_EQ(rc.input[3][j], 0) << "input channel 3 is not written";
    }
}

// With another client the engine mixes a client's blocks from its area, a packet at a time. The
// output mask read when a block is taken holds for the whole block: an application that changes the
// mask while a block is being played switches the channel on or off at a block's first frame, never
// inside one.
TEST_F(Exchange, AChangedOutputMaskTakesEffectAtABlockBoundary) {
    bringUp();
    Device dev, devQuiet;
    RampClient rc(dev), quiet(devQuiet);
    ASSERT_NO_FATAL_FAILURE(start(dev, rc, process(), 0b1111, 0b1111));
    ASSERT_NO_FATAL_FAILURE(start(devQuiet, quiet, process(), 0b1111, 0));  // plays nothing
    Poller poller;
    poller.entries.push_back({&rc.client, rc.function(), &process()});
    poller.entries.push_back({&quiet.client, quiet.function(), &process()});
    tSharedAreaHeader* h = rc.client.area();
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 100 * kMillisecond));
    for (int i = 0; i < 8; ++i) {
        __atomic_store_n(&h->m_nOutputChannelMask, i % 2 == 0 ? 0b1110u : 0b1111u, __ATOMIC_RELAXED);
        ASSERT_NO_FATAL_FAILURE(poller.run(machine(), (20 + 3 * i) * kMillisecond));
    }
    // Output frame k of channel 0 plays as 4k + 1 (sent()); silence while the channel is masked.
    const std::vector<int32_t>& in = rc.input[0];
    size_t j = 0;
    while (j < in.size() && in[j] == 0) ++j;
    int nSwitches = 0;
    for (++j; j < in.size(); ++j) {
        if ((in[j] == 0) == (in[j - 1] == 0)) continue;
        ++nSwitches;
        const int32_t v = in[j] != 0 ? in[j] : in[j - 1];
        const uint64_t k = uint64_t(v - 1) / 4 + (in[j] != 0 ? 0 : 1);  // first frame after the switch
        EXPECT_EQ(k % kFrames, 0u) << "switch at input frame " << j;
    }
    EXPECT_GE(nSwitches, 4);
    // Channel 1 plays throughout.
    size_t f = 0;
    while (f < rc.input[1].size() && rc.input[1][f] == 0) ++f;
    for (; f < rc.input[1].size(); ++f) ASSERT_NE(rc.input[1][f], 0) << f;
}

// Two clients at once, one of a 32-bit process: the device plays the sum of their blocks, clamped
// to 24 bits, and both read that sum back.
TEST_F(Exchange, TwoClientsAreMixedAndClamped) {
    bringUp();
    const LONG a[4] = {0x600000, 1000, -0x600000, 0};
    const LONG b[4] = {0x300000, -300, -0x300000, 5};
    const LONG sum[4] = {0x7FFFFF, 700, -0x800000, 5};
    Device devA, devB;
    RampClient ra(devA), rb(devB);
    ASSERT_NO_FATAL_FAILURE(start(devA, ra, process()));
    ASSERT_NO_FATAL_FAILURE(start(devB, rb, process32()));
    auto constant = [](const LONG(&v)[4], RampClient& rc) {
        return [&v, &rc](const Block& block) {
            for (uint32_t c = 0; c < 4; ++c) {
                rc.input[c].insert(rc.input[c].end(), block.input(c), block.input(c) + block.m_nFrames);
                std::fill(block.output(c), block.output(c) + block.m_nFrames, v[c]);
            }
        };
    };
    Poller poller;
    poller.entries.push_back({&ra.client, constant(a, ra), &process()});
    poller.entries.push_back({&rb.client, constant(b, rb), &process32()});
    {
        testsupport::DataPathRules rules("two application clients streaming");
        ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 500 * kMillisecond));
    }
    for (RampClient* rc : {&ra, &rb}) {
        const size_t n = rc->input[0].size();
        ASSERT_GT(n, 50 * kFrames);
        for (size_t j = n / 2; j < n; ++j)
            for (uint32_t c = 0; c < 4; ++c) ASSERT_EQ(rc->input[c][j], sum[c]) << "channel " << c;
    }
    EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);
    EXPECT_EQ(device().snapshot().m_nOutputErrors, 0u);
}

// One pass serves the audio driver's client and three application clients (two processes of 64
// bits, one of 32) at DISPATCH_LEVEL: the device plays the sum of all four and every client reads
// it back, and the pass allocates nothing and waits for nothing all the while.
TEST_F(Exchange, ThePassServesEveryClientAtDispatchLevelWithoutAllocating) {
    bringUp();
    const LONG values[3][4] = {
        {0x100000, 7, -0x200000, 1}, {0x010000, -9, 0x100000, 2}, {0x001000, 11, 3, 3}};
    g_world.nKSSample = 0x40;
    Device devs[3];
    RampClient clients[3] = {RampClient(devs[0]), RampClient(devs[1]), RampClient(devs[2])};
    kmachine::Process* processes[3] = {&process(), &process32(), &machine().createProcess(64)};
    Poller poller;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(start(devs[i], clients[i], *processes[i]));
        poller.entries.push_back({&clients[i].client,
                                  [&rc = clients[i], &v = values[i]](const Block& block) {
                                      for (uint32_t c = 0; c < 4; ++c) {
                                          rc.input[c].insert(rc.input[c].end(), block.input(c),
                                                             block.input(c) + block.m_nFrames);
                                          std::fill(block.output(c), block.output(c) + block.m_nFrames, v[c]);
                                      }
                                  },
                                  processes[i]});
    }
    device().registerKSClient(48000);
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 100 * kMillisecond));
    const uint64_t nKSFramesBefore = g_world.nKSFramesIn;
    {
        testsupport::DataPathRules rules("every kind of client streaming", QV::DRV::kPoolTag);
        ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 400 * kMillisecond));
        rules.expectKept(300);
    }
    EXPECT_GT(g_world.nKSFramesIn - nKSFramesBefore, 300 * 48u);
    for (const RampClient& rc : clients) {
        const size_t n = rc.input[0].size();
        ASSERT_GT(n, 50 * kFrames);
        for (size_t j = n / 2; j < n; ++j)
            for (uint32_t c = 0; c < 4; ++c)
                ASSERT_EQ(rc.input[c][j], values[0][c] + values[1][c] + values[2][c] + 0x40)
                    << "channel " << c;
    }
    EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);
    EXPECT_EQ(device().snapshot().m_nOutputErrors, 0u);
    EXPECT_EQ(device().snapshot().m_nInputDataErrors, 0u);
    device().registerKSClient(0);
}

// Beside a second client, an output block is played with the samples it held when the client
// completed it: the application writing over it once the engine has taken it (two milliseconds
// later, long before its place is due again) is never heard.
TEST_F(Exchange, AnOutputBlockIsPlayedAsItWasWhenItsClientCompletedIt) {
    bringUp();
    const LONG a[4] = {1000, 2000, 3000, 4000};
    const LONG b[4] = {5, 6, 7, 8};
    constexpr LONG kScribble = 0x100000;
    Device devA, devB;
    RampClient ra(devA), rb(devB);
    ASSERT_NO_FATAL_FAILURE(start(devA, ra, process()));
    ASSERT_NO_FATAL_FAILURE(start(devB, rb, process32()));
    // Output blocks of A handed over, by the poll that completed them.
    std::vector<std::vector<Block>> completed(1);
    auto constant = [](const LONG(&v)[4], RampClient& rc, std::vector<std::vector<Block>>* pCompleted) {
        return [&v, &rc, pCompleted](const Block& block) {
            for (uint32_t c = 0; c < 4; ++c) {
                rc.input[c].insert(rc.input[c].end(), block.input(c), block.input(c) + block.m_nFrames);
                std::fill(block.output(c), block.output(c) + block.m_nFrames, v[c]);
            }
            if (pCompleted != nullptr) pCompleted->back().push_back(block);
        };
    };
    auto onA = constant(a, ra, &completed);
    auto onB = constant(b, rb, nullptr);
    for (int ms = 0; ms < 500; ++ms) {
        machine().runFor(kMillisecond);
        if (completed.size() > 2) {
            for (const Block& block : completed.front())
                for (uint32_t c = 0; c < 4; ++c)
                    std::fill(block.output(c), block.output(c) + block.m_nFrames, kScribble);
            completed.erase(completed.begin());
        }
        completed.emplace_back();
        {
            kmachine::ProcessScope scope(&process());
            ASSERT_TRUE(ra.client.poll(onA).ok());
        }
        kmachine::ProcessScope scope(&process32());
        ASSERT_TRUE(rb.client.poll(onB).ok());
    }
    for (RampClient* rc : {&ra, &rb}) {
        const size_t n = rc->input[0].size();
        ASSERT_GT(n, 50 * kFrames);
        for (size_t j = n / 2; j < n; ++j)
            for (uint32_t c = 0; c < 4; ++c) ASSERT_EQ(rc->input[c][j], a[c] + b[c]) << "channel " << c;
    }
    EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);
}

// A model whose audio input endpoint takes nTransactions packets of 1024 bytes a microframe.
class HighBandwidthModel : public korvasim::KorvaDevice {
  public:
    HighBandwidthModel(const korvasim::DeviceConfig& config, uint8_t nTransactions)
        : KorvaDevice(config), m_nTransactions(nTransactions) {}
    simusb::Bytes configurationDescriptor(uint8_t index) override {
        simusb::Bytes d = KorvaDevice::configurationDescriptor(index);
        for (size_t i = 0; i + 7 <= d.size(); i += d[i] != 0 ? d[i] : d.size())
            if (d[i + 1] == 0x05 && d[i + 2] == kEpAudioIn) d[i + 5] |= uint8_t((m_nTransactions - 1) << 3);
        return d;
    }

  private:
    uint8_t m_nTransactions;
};

struct WireFormat {
    const char* name;
    simwire::Format format;
};
void PrintTo(const WireFormat& f, std::ostream* os) {
    *os << f.name;
}
constexpr WireFormat kWireFormats[] = {{"Korva0", simwire::Format::Korva0},
                                       {"Korva2", simwire::Format::Korva2},
                                       {"Korva3", simwire::Format::Korva3},
                                       {"PCM24", simwire::Format::PCM24}};

struct StageCase {
    const char* name;  // the format's
    simwire::Format format;
    uint8_t nTransactions;  // packets a microframe on the input endpoint
    ULONG nInputChannels;
};

std::vector<StageCase> stageCases() {
    std::vector<StageCase> all;
    for (const auto& [name, format] : kWireFormats)
        for (const auto& [nTransactions, nChannels] :
             {std::pair<uint8_t, ULONG>{1, 4}, {3, 4}, {1, 8}, {3, 8}, {1, 2}})
            all.push_back({name, format, nTransactions, nChannels});
    return all;
}

void PrintTo(const StageCase& c, std::ostream* os) {
    *os << c.name << ", " << int(c.nTransactions) << " x 1024 bytes, " << c.nInputChannels << " in";
}

class InputStage : public Exchange, public ::testing::WithParamInterface<StageCase> {};

// The stage the input is decoded into once holds the longest transfer the input pipe can carry
// (4 ms of its packets, high-bandwidth ones included) in the stream's wire format, at the stream's
// input channels.
TEST_P(InputStage, HoldsTheLongestTransferOfTheInputPipe) {
    const StageCase c = GetParam();
    g_world.nInputChannels = c.nInputChannels;
    makeModel = [c](korvasim::DeviceConfig config) {
        config.wireFormat = c.format;
        return std::make_unique<HighBandwidthModel>(config, c.nTransactions);
    };
    bringUp();
    ASSERT_EQ(device().snapshot().m_streamFormat.m_nWireFormat, ULONG(c.format));
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WdfUsbTargetPipeGetInformation(device().snapshot().m_input.m_hPipe, &info);
    ASSERT_EQ(info.MaximumPacketSize, 1024u * c.nTransactions);
    const ULONG nLongest = ULONG(QV::DRV::kMaxUSBBufferMS * 8 * info.MaximumPacketSize /
                                 simwire::frameBytes(c.format, c.nInputChannels)) +
                           1;
    EXPECT_EQ(device().snapshot().m_nInputStageChannels, c.nInputChannels);
    EXPECT_GE(device().snapshot().m_nInputStageCapacity, nLongest);
}

INSTANTIATE_TEST_SUITE_P(Geometries, InputStage, ::testing::ValuesIn(stageCases()),
                         [](const ::testing::TestParamInfo<StageCase>& i) {
                             return std::string(i.param.name) + "_" + std::to_string(i.param.nTransactions) +
                                    "x1024_" + std::to_string(i.param.nInputChannels) + "in";
                         });

// b's recording, from its first sound on, is a's frame for frame on all four channels, for more
// than 50 blocks.
void expectSameInput(const RampClient& a, const RampClient& b) {
    size_t jb = 0;
    while (jb < b.input[0].size() && b.input[0][jb] == 0) ++jb;
    ASSERT_LT(jb, b.input[0].size());
    const auto at = std::find(a.input[0].begin(), a.input[0].end(), b.input[0][jb]);
    ASSERT_NE(at, a.input[0].end());
    const size_t ja = size_t(at - a.input[0].begin());
    const size_t n = std::min(a.input[0].size() - ja, b.input[0].size() - jb);
    ASSERT_GT(n, 50 * kFrames);
    for (size_t i = 0; i < n; ++i)
        for (uint32_t ch = 0; ch < 4; ++ch)
            ASSERT_EQ(b.input[ch][jb + i], a.input[ch][ja + i]) << "frame " << i;
}

class EveryWireFormat : public Exchange, public ::testing::WithParamInterface<WireFormat> {};

// The model streaming in each wire format, the audio driver's client first in the list (so its
// decode is the one the stage holds, in the format that stages) and two application clients after
// it: the first one's audio comes back bit-exact, and the second reads the same input frame for
// frame on all four channels.
TEST_P(EveryWireFormat, TheAudioDriverAndTwoApplicationsReadTheSameInput) {
    const WireFormat c = GetParam();
    makeModel = [c](korvasim::DeviceConfig config) {
        config.wireFormat = c.format;
        return std::make_unique<korvasim::KorvaDevice>(config);
    };
    bringUp();
    ASSERT_EQ(device().snapshot().m_streamFormat.m_nWireFormat, ULONG(c.format));
    device().registerKSClient(48000);
    Device devA, devB;
    RampClient a(devA), b(devB);
    b.bWrite = false;
    ASSERT_NO_FATAL_FAILURE(start(devA, a, process()));
    ASSERT_NO_FATAL_FAILURE(start(devB, b, process32()));
    ASSERT_EQ(device().snapshot().m_arrClients[0].m_type, QV::DRV::eClientKS);
    Poller poller;
    poller.entries.push_back({&a.client, a.function(), &process()});
    poller.entries.push_back({&b.client, b.function(), &process32()});
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 500 * kMillisecond));
    uint64_t nMismatches = 0;
    EXPECT_GT(a.loopbackDelay(&nMismatches), 0);
    EXPECT_EQ(nMismatches, 0u);

    ASSERT_NO_FATAL_FAILURE(expectSameInput(a, b));
    EXPECT_GT(g_world.nKSFramesIn, 300 * 48u);
    EXPECT_EQ(device().snapshot().streamErrors(), 0u);
    EXPECT_EQ(a.client.stats().m_nLostBlocks + b.client.stats().m_nLostBlocks, 0u);
    device().registerKSClient(0);
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryWireFormat, ::testing::ValuesIn(kWireFormats),
                         [](const ::testing::TestParamInfo<WireFormat>& i) {
                             return std::string(i.param.name);
                         });

// The input is decoded once for all clients: a second client, which plays nothing, reads the first
// one's ramp back frame for frame on all four channels, as the first one does.
TEST_F(Exchange, EveryClientReadsTheSameInput) {
    bringUp();
    Device devA, devB;
    RampClient a(devA), b(devB);
    b.bWrite = false;
    ASSERT_NO_FATAL_FAILURE(start(devA, a, process()));
    ASSERT_NO_FATAL_FAILURE(start(devB, b, process32()));
    Poller poller;
    poller.entries.push_back({&a.client, a.function(), &process()});
    poller.entries.push_back({&b.client, b.function(), &process32()});
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 500 * kMillisecond));
    uint64_t nMismatches = 0;
    EXPECT_GT(a.loopbackDelay(&nMismatches), 0);
    EXPECT_EQ(nMismatches, 0u);

    ASSERT_NO_FATAL_FAILURE(expectSameInput(a, b));
}

// Beside a second client, whose output mask silences every channel while it writes a ramp of its
// own into its blocks, a client's audio comes back bit-exact at small and large buffer sizes and
// transfer lengths: the blocks taken are played in order, each as its mask was when it was taken,
// and none is played after the application was free to write it again.
TEST_F(Exchange, AMixedClientComesBackBitExactAtEveryBufferSize) {
    struct Case {
        LONG preset;  // 32, 64 and 256 frames at 48 kHz
        ULONG transferMS;
    };
    bringUp();
    for (const Case& c : {Case{0, 1}, Case{2, 2}, Case{6, 4}}) {
        SCOPED_TRACE(testing::Message() << "preset " << c.preset << ", " << c.transferMS << " ms");
        Device devA, devB;
        RampClient a(devA), b(devB, 77);
        {
            kmachine::ProcessScope scope(&process());
            ASSERT_TRUE(devA.open().ok());
            tBufferSizePreset preset{};
            ASSERT_TRUE(devA.getBufferSize(preset).ok());
            preset.m_nPresetIndex = c.preset;
            preset.m_nUSBBufferMS = c.transferMS;
            ASSERT_TRUE(devA.setBufferSize(preset).ok());
            ASSERT_TRUE(a.client.registerClient().ok());
            ASSERT_TRUE(a.client.attach().ok());
        }
        ASSERT_NO_FATAL_FAILURE(start(devB, b, process32(), ~0u, 0u));
        Poller poller;
        poller.entries.push_back({&a.client, a.function(), &process()});
        poller.entries.push_back({&b.client, b.function(), &process32()});
        ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 400 * kMillisecond));
        EXPECT_EQ(a.client.stats().m_nLostBlocks, 0u);
        uint64_t nMismatches = 0;
        EXPECT_GT(a.loopbackDelay(&nMismatches), 0);
        EXPECT_EQ(nMismatches, 0u);
        EXPECT_GT(a.input[0].size(), 100u * 32);
        EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);
        EXPECT_EQ(device().snapshot().m_nOutputErrors, 0u);
        kmachine::ProcessScope scope(&process32());
        ASSERT_TRUE(b.client.detach().ok());
        kmachine::ProcessScope scopeA(&process());
        ASSERT_TRUE(a.client.detach().ok());
    }
}

// A client whose ring has no room for the input decodes it on its own, so its overrun is found and
// reported, and the pass fails as it always did, while the client before it had the input decoded
// for both.
TEST_F(Exchange, AClientWithoutRoomForTheInputStillOverruns) {
    bringUp();
    Device dev;
    RampClient rc(dev);
    ASSERT_NO_FATAL_FAILURE(start(dev, rc, process()));
    g_world.bKSTakesInput = false;
    device().registerKSClient(48000);  // after the application's client in the list
    g_nDebugLevel = 1;
    Poller poller;
    poller.entries.push_back({&rc.client, rc.function(), &process()});
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 200 * kMillisecond));
    g_nDebugLevel = 0;
    EXPECT_GT(device().snapshot().m_nInputDataErrors, 0u);
    EXPECT_NE(kdebug::text().find("QV::DRV::USBAudioFormat::decodeKorva2: sample buffer overrun!"),
              std::string::npos);
}

// A client that stops taking its blocks for a while is counted late once per late pass, the
// engine plays on, and once the client is back its audio comes back bit-exact again.
TEST_F(Exchange, ALateClientIsCountedAndCatchesUp) {
    bringUp();
    Device dev;
    RampClient rc(dev);
    ASSERT_NO_FATAL_FAILURE(start(dev, rc, process()));
    Poller poller;
    poller.entries.push_back({&rc.client, rc.function(), &process()});
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 200 * kMillisecond));
    EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);

    poller.entries[0].enabled = false;
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 30 * kMillisecond));
    const ULONG nLate = device().snapshot().m_nClientUnderruns;
    EXPECT_GT(nLate, 0u);
    EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);

    poller.entries[0].enabled = true;
    const size_t nResumedAt = rc.input[0].size();
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 300 * kMillisecond));
    EXPECT_GT(rc.client.stats().m_nLostBlocks, 0u);
    // Within a few blocks the engine takes the client's own blocks again, on time.
    uint64_t nMismatches = 0;
    EXPECT_GT(rc.loopbackDelay(&nMismatches, nResumedAt + 20 * kFrames), 0);
    EXPECT_EQ(nMismatches, 0u);
    EXPECT_LE(device().snapshot().m_nClientUnderruns, nLate + 2);
}

// Late by the smallest amount: a client that takes no blocks for a while, short enough to lose no
// input block. Within the output's slack (4 ms) nothing is counted; long enough for one of its
// output blocks to be missing when the engine needs it (12 ms), exactly one underrun is counted,
// and within a few blocks the client's audio is bit-exact again.
TEST_F(Exchange, AClientLateByOneBlockIsCountedExactlyOnce) {
    bringUp();
    Device dev;
    RampClient rc(dev);
    ASSERT_NO_FATAL_FAILURE(start(dev, rc, process()));
    Poller poller;
    poller.entries.push_back({&rc.client, rc.function(), &process()});
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 200 * kMillisecond));
    struct Case {
        kmachine::Time pause;
        ULONG nUnderruns;
    };
    for (const Case& c :
         {Case{4 * kMillisecond, 0}, Case{12 * kMillisecond, 1}, Case{12 * kMillisecond, 1}}) {
        SCOPED_TRACE(testing::Message() << c.pause / kMillisecond << " ms");
        const ULONG nBefore = device().snapshot().m_nClientUnderruns;
        poller.entries[0].enabled = false;
        ASSERT_NO_FATAL_FAILURE(poller.run(machine(), c.pause));
        poller.entries[0].enabled = true;
        const size_t nResumedAt = rc.input[0].size();
        ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 300 * kMillisecond));
        EXPECT_EQ(device().snapshot().m_nClientUnderruns - nBefore, c.nUnderruns);
        uint64_t nMismatches = 0;
        EXPECT_GT(rc.loopbackDelay(&nMismatches, nResumedAt + 20 * kFrames), 0);
        EXPECT_EQ(nMismatches, 0u);
    }
    EXPECT_EQ(rc.client.stats().m_nLostBlocks, 0u);
    EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
}

// Output counters the application sets anywhere: 0xFFFFFFFF, far behind, far ahead. The pass stays
// bounded, the stream goes on, and another client's audio stays bit-exact throughout.
TEST_F(Exchange, HostileOutputCountersLeaveOtherClientsIntact) {
    bringUp();
    Device devGood, devBad;
    RampClient good(devGood), bad(devBad);
    ASSERT_NO_FATAL_FAILURE(start(devGood, good, process()));
    ASSERT_NO_FATAL_FAILURE(start(devBad, bad, process()));
    Poller poller;
    poller.entries.push_back({&good.client, good.function(), &process()});
    tSharedAreaHeader* h = bad.client.area();
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 300 * kMillisecond));  // streaming, both served
    const uint32_t values[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0u, 5000u, 1u};
    for (uint32_t v : values) {
        __atomic_store_n(&h->m_nOutputBlockCounter, v, __ATOMIC_RELAXED);
        ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 40 * kMillisecond));
        // Wherever it was set, the engine leaves the counter at most one past the block it takes next.
        const QV::DRV::tAudioDeviceSnapshot probe = device().snapshot();
        const QV::DRV::tClientSnapshot& bad = probe.m_arrClients[probe.m_nClientRecords - 1];
        const uint32_t nNow = __atomic_load_n(&h->m_nOutputBlockCounter, __ATOMIC_RELAXED);
        EXPECT_LE(uint32_t(nNow - bad.m_nNextOutputBlock + 1), 2u) << "set to " << v;
    }
    EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    uint64_t nMismatches = 0;
    EXPECT_GT(good.loopbackDelay(&nMismatches), 0);
    EXPECT_EQ(nMismatches, 0u);
}

// A second application thread writes random values over the whole header of one area while the
// stream runs: nothing outside the area is touched (ASan), nothing crashes, the other client's
// audio stays bit-exact.
TEST_F(Exchange, RandomHeaderWritesFromAnotherThreadChangeNothingElse) {
    bringUp();
    Device devGood, devBad;
    RampClient good(devGood), bad(devBad);
    ASSERT_NO_FATAL_FAILURE(start(devGood, good, process()));
    ASSERT_NO_FATAL_FAILURE(start(devBad, bad, process()));
    Poller poller;
    poller.entries.push_back({&good.client, good.function(), &process()});

    std::atomic<bool> stop{false};
    auto* words = reinterpret_cast<uint32_t*>(bad.client.area());
    std::thread scribbler([&] {
        kmachine::Random random(7);
        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t r = random.next();
            __atomic_store_n(&words[r % 10], uint32_t(r >> 32), __ATOMIC_RELAXED);
        }
    });
    poller.run(machine(), 500 * kMillisecond);
    stop = true;
    scribbler.join();

    EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    uint64_t nMismatches = 0;
    EXPECT_GT(good.loopbackDelay(&nMismatches), 0);
    EXPECT_EQ(nMismatches, 0u);
    EXPECT_EQ(device().snapshot().m_nInputDataErrors, 0u);
}

// An audio driver that stops reading its input: the first client of the list can no longer take a
// packet, so the pass gives up at once, counts an input data error and halts the stream with the
// client lock released (the verifier sees every later acquisition). Recovery restarts the stream
// again and again until the audio driver reads once more; then the application client next to it
// streams bit-exact again.
TEST_F(Exchange, AClientThatCannotTakeItsInputHaltsThePassAndRecoveryBringsItBack) {
    bringUp();
    device().registerKSClient(48000);  // first in the list
    Device dev;
    RampClient rc(dev);
    ASSERT_NO_FATAL_FAILURE(start(dev, rc, process()));
    ASSERT_EQ(device().snapshot().m_arrClients[0].m_type, QV::DRV::eClientKS);
    Poller poller;
    poller.entries.push_back({&rc.client, rc.function(), &process()});
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 200 * kMillisecond));
    ASSERT_EQ(device().snapshot().m_nInputDataErrors, 0u);

    g_world.bKSTakesInput = false;
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 300 * kMillisecond));
    EXPECT_GT(device().snapshot().m_nInputDataErrors, 0u);
    // The client lock is free: a control that needs it is answered.
    tStreamingStatus status = {};
    ASSERT_TRUE(dev.getStatus(status).ok());
    EXPECT_EQ(status.m_nInputDataErrors, device().snapshot().m_nInputDataErrors);

    g_world.bKSTakesInput = true;
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 200 * kMillisecond));  // the last recovery
    const ULONG nErrors = device().snapshot().m_nInputDataErrors;
    const size_t nFrom = rc.input[0].size();
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 300 * kMillisecond));
    EXPECT_EQ(device().snapshot().m_nInputDataErrors, nErrors);
    EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    uint64_t nMismatches = 0;
    EXPECT_GT(rc.loopbackDelay(&nMismatches, nFrom), 0);
    EXPECT_EQ(nMismatches, 0u);
    device().registerKSClient(0);
}

// The pass takes m_hClientLock inside m_hInputLock, and nothing takes them the other way round:
// after a run with the audio driver's and an application client, with controls that take the
// client lock alone, taking the input lock inside the client lock is the one inversion.
TEST_F(Exchange, TheClientLockIsTakenOnlyInsideTheInputLock) {
    bringUp();
    device().registerKSClient(48000);
    Device dev, other;
    RampClient rc(dev), second(other);
    ASSERT_NO_FATAL_FAILURE(start(dev, rc, process()));
    ASSERT_NO_FATAL_FAILURE(start(other, second, process32()));
    Poller poller;
    poller.entries.push_back({&rc.client, rc.function(), &process()});
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 100 * kMillisecond));
    {
        kmachine::ProcessScope scope(&process32());
        ASSERT_TRUE(second.client.detach().ok());
        ASSERT_TRUE(second.client.attach().ok());
        tStreamingStatus status = {};
        ASSERT_TRUE(other.getStatus(status).ok());
    }
    ASSERT_NO_FATAL_FAILURE(poller.run(machine(), 100 * kMillisecond));
    ASSERT_GT(rc.input[0].size(), 0u);

    testsupport::expectClientLockInsideInputLock(machine().verifier(), device());
    device().registerKSClient(0);
}

// Once the last client is gone while the stream runs on, every output request carries silence,
// although the ring's requests last carried a client's audio.
TEST_F(Exchange, WithoutClientsTheDevicePlaysSilence) {
    bringUp();
    model().audio().setKeepOutput(true);
    g_world.nKSSample = 0x111111;
    device().registerKSClient(48000);
    run(300 * kMillisecond);
    ASSERT_FALSE(model().audio().outputFrames().empty());
    EXPECT_EQ(model().audio().outputFrames().back()[0], 0x111111);
    device().registerKSClient(0);
    ASSERT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    run(5 * kMillisecond);  // what was already on its way
    model().audio().clearOutput();
    run(200 * kMillisecond);
    ASSERT_GT(model().audio().outputFrames().size(), 9000u);
    for (const korvasim::AudioFrame& f : model().audio().outputFrames())
        ASSERT_EQ(f, (korvasim::AudioFrame{0, 0, 0, 0}));
}

}  // namespace
}  // namespace clienttest
