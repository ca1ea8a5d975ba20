// The stream settings and status controls as applications send them: latencies, rate and
// buffer-size changes with their notification, pending change codes, status, counters and gain.
#include "clientfixture.h"

#include <cstring>

#include "control/faults.h"

namespace clienttest {
namespace {

using QV::DRV::eStreamingRunning;
using QV::DRV::eStreamingStopped;

// Each test starts with a started device whose stream is still stopped, and with one open handle
// that has no registered client. Streaming begins only when a test attaches a client or registers
// the audio driver's client, so tests of settings alone run against an idle stream.
class Controls : public ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        bringUp();
        m_h = openDevice();
    }
    // Client handles opened during the test are closed first, then the control handle, and all of
    // them before the base class takes its part down. Tests therefore never close what client()
    // returns.
    void TearDown() override {
        for (HANDLE h : m_handles) closeDevice(h);
        closeDevice(m_h);
        ClientFixture::TearDown();
    }

    // Asks for exactly sizeof(T) bytes, on m_h unless another handle is given. The record is
    // written only on success, so after a refusal it keeps the caller's values. The size check
    // does not end the test, hence the min, which keeps a short answer from being read past its
    // end.
    template <class T>
    NTSTATUS get(ULONG code, T& record, HANDLE h = nullptr) {
        IoResult r = ioctl(h ? h : m_h, code, nullptr, 0, sizeof(T));
        if (r.status == STATUS_SUCCESS) {
            EXPECT_EQ(r.output.size(), sizeof(T));
            memcpy(&record, r.output.data(), std::min(r.output.size(), sizeof(T)));
        }
        return r.status;
    }
    // Passes no output room, so only the status comes back. The same control can also return a
    // latency record, which the latency test asks for itself.
    NTSTATUS setRate(ULONG rate) { return ioctl(m_h, IOCTL_AUDIO_SET_SAMPLE_RATE, &rate, 4, 0).status; }
    // Callers pass size 0 with a preset index, and a size in frames with index -1, which marks a
    // custom size.
    NTSTATUS setBuffer(LONG index, ULONG size, ULONG ms) {
        tBufferSizePreset p = {index, size, ms};
        return ioctl(m_h, IOCTL_AUDIO_SET_BUFFER_SIZE, &p, sizeof p, 0).status;
    }
    tBufferSizePreset buffer() {
        tBufferSizePreset p = {};
        EXPECT_EQ(get(IOCTL_AUDIO_GET_BUFFER_SIZE, p), STATUS_SUCCESS);
        return p;
    }
    // Reading is destructive: the driver clears the handle's pending code when it returns it, so a
    // second call sees only what was posted in between. The starting value matches no code the
    // tests expect, so a read that returns nothing cannot pass for a real answer.
    ULONG changes(HANDLE h) {
        ULONG code = 0xDEAD;
        EXPECT_EQ(get(IOCTL_AUDIO_GET_CHANGES, code, h), STATUS_SUCCESS);
        return code;
    }
    // A registered client on a new handle; its change event in *pChange.
    HANDLE client(HANDLE* pChange, bool bAttach = false) {
        HANDLE h = openDevice();
        m_handles.push_back(h);
        // Event handles mean something only within their process, so both are created as the
        // process from which ioctl() sends the request by default. The second event is not kept
        // because no test here waits on it.
        kmachine::ProcessScope scope(&process());
        *pChange = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        tRegisterClientRequest64 r = {uintptr_t(*pChange),
                                      uintptr_t(CreateEventW(nullptr, FALSE, FALSE, nullptr))};
        EXPECT_EQ(ioctl(h, IOCTL_AUDIO_REGISTER_CLIENT, &r, sizeof r, 0).status, STATUS_SUCCESS);
        // Attaching is what makes the client active and starts the stream. The area is the 40-byte
        // header plus 32768 bytes, which is 8 channels x 256 frames x 4 bytes, four times over.
        // Blocks of 256 frames are the default at 48 kHz, so tests attach before they change the
        // rate or buffer size.
        if (bAttach) {
            auto* a =
                static_cast<tSharedAreaHeader*>(VirtualAlloc(nullptr, 32808, MEM_COMMIT, PAGE_READWRITE));
            *a = {32808, 256, 4, 4, 0xF, 0, 0xF, 0, 0, 0};
            tAttachBuffersRequest64 att = {32808, uintptr_t(a)};
            EXPECT_EQ(ioctl(h, IOCTL_AUDIO_ATTACH_BUFFERS, &att, sizeof att, 0).status, STATUS_SUCCESS);
        }
        return h;
    }
    // Polls without waiting. The events are auto-reset, so a true answer also consumes the signal,
    // and asking again gives false until the next notification.
    bool signalled(HANDLE event) {
        kmachine::ProcessScope scope(&process());
        return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    }
    // Reads a value from the device's driver key in the registry. An empty result never compares
    // equal to a number, so a setting that was not saved fails the comparison.
    std::optional<ULONG> saved(const char16_t* name) {
        return m_pSystem->registry().query(m_pSystem->identity(m_node).instancePath, PLUGPLAY_REGKEY_DRIVER,
                                           name);
    }

    HANDLE m_h = nullptr;
    std::vector<HANDLE> m_handles;
};

TEST_F(Controls, LatenciesFollowRateBufferSizeAndTransferLength) {
    struct Case {
        ULONG rate;
        LONG preset;
        ULONG ms;
        ULONG buffer;
        ULONG input;
        ULONG output;
    };
    // The first and last rows show what each latency depends on. Going from 1 to 4 ms adds 3 x 48
    // = 144 frames, and output latency rises by just that, 185 to 329, whatever the buffer size.
    // Input latency also takes the 768 extra buffer frames: 351 + 144 + 768 = 1263.
    const Case cases[] = {
        {48000, 6, 1, 256, 351, 185},
        {44100, 6, 1, 256, 343, 170},
        {96000, 6, 1, 512, 688, 356},
        {48000, 10, 4, 1024, 1263, 329},
    };
    for (const Case& c : cases) {
        ULONG rate = c.rate;
        IoResult r = ioctl(m_h, IOCTL_AUDIO_SET_SAMPLE_RATE, &rate, 4, sizeof(tLatencyInfo));
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.output.size(), sizeof(tLatencyInfo)) << "the latency record at the new rate";
        // The rate has to be set first, because a preset is resolved at the current rate: preset 6
        // is 256 frames at 44.1 and 48 kHz but 512 at 96 kHz.
        ASSERT_EQ(setBuffer(c.preset, 0, c.ms), STATUS_SUCCESS);
        tLatencyInfo info = {};
        ASSERT_EQ(get(IOCTL_AUDIO_GET_LATENCY, info), STATUS_SUCCESS);
        EXPECT_EQ(info.m_nSampleRate, c.rate);
        EXPECT_EQ(info.m_nBufferSize, c.buffer);
        EXPECT_EQ(info.m_nInputLatency, c.input)
            << c.rate << " Hz, " << c.buffer << " frames, " << c.ms << " ms";
        EXPECT_EQ(info.m_nOutputLatency, c.output)
            << c.rate << " Hz, " << c.buffer << " frames, " << c.ms << " ms";
    }
}

// Records shorter than required are refused with STATUS_BUFFER_TOO_SMALL; input lengths that are
// not the control's are refused with STATUS_INVALID_PARAMETER; nothing changes.
TEST_F(Controls, WrongLengthsAreRefusedAndChangeNothing) {
    struct Case {
        ULONG code;
        size_t in;
        size_t out;
        NTSTATUS expected;
    };
    // The lengths sit just beside the right ones: one byte short of the 16, 32, 12, 28 and 4-byte
    // records for the reads, and both too short and too long for the rate and buffer-size
    // requests. Gain has only a minimum of five bytes, so its short input gets the too-small
    // status instead.
    const Case cases[] = {
        {IOCTL_AUDIO_GET_LATENCY, 0, 15, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_AUDIO_GET_CHANNELS, 0, 31, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_AUDIO_GET_BUFFER_SIZE, 0, 11, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_AUDIO_GET_STATUS, 0, 27, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_AUDIO_GET_CHANGES, 0, 3, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_AUDIO_SET_SAMPLE_RATE, 3, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_AUDIO_SET_SAMPLE_RATE, 8, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_AUDIO_SET_BUFFER_SIZE, 11, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_AUDIO_SET_BUFFER_SIZE, 16, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_AUDIO_RESET_COUNTERS, 2, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_AUDIO_RESET_COUNTERS, 8, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_AUDIO_SET_INPUT_GAIN, 4, 0, STATUS_BUFFER_TOO_SMALL},
        {0x80872478, 0, 0, STATUS_INVALID_DEVICE_REQUEST},  // no such audio control
    };
    // The first four bytes are 0xAC44 in little-endian order, the valid rate 44100. If a rate
    // request of the wrong length were accepted, the rate would move away from 48000 and the last
    // check would catch it.
    const uint8_t input[16] = {0x44, 0xAC, 0, 0};
    const tBufferSizePreset before = buffer();
    for (const Case& c : cases)
        EXPECT_EQ(ioctl(m_h, c.code, input, c.in, c.out).status, c.expected) << std::hex << c.code;
    const tBufferSizePreset after = buffer();
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(device().snapshot().m_streamFormat.m_nSampleRate, 48000u);
}

// The rate already in use stops nothing and notifies no one but is still saved; another one stops
// streaming, deactivates the application clients, clears the counters, notifies and saves.
TEST_F(Controls, ARateChangeStopsDeactivatesNotifiesAndSaves) {
    HANDLE eventA, eventB;
    HANDLE a = client(&eventA, true);
    HANDLE b = client(&eventB, true);
    run(200 * kMillisecond);
    ASSERT_EQ(device().streamingState(), eStreamingRunning);
    m_pSystem->registry().remove(m_pSystem->identity(m_node).instancePath, PLUGPLAY_REGKEY_DRIVER,
                                 u"SampleRate");

    // The saved value was removed just before, so finding 48000 afterwards proves that this
    // request wrote it, even though the rate did not change.
    EXPECT_EQ(setRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    EXPECT_EQ(device().snapshot().m_nNumActiveClients, 2u);
    EXPECT_FALSE(signalled(eventA));
    EXPECT_EQ(saved(u"SampleRate"), 48000u);

    EXPECT_EQ(setRate(192000), STATUS_INVALID_PARAMETER) << "stored and loaded, but not offered here";
    EXPECT_EQ(setRate(22050), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);

    const QV::DRV::tAudioDeviceSnapshot before = device().snapshot();
    // Sets only the underrun counter to 3 and writes the others back as they were. Without a known
    // nonzero value, the later check for 0 could pass without anything having been cleared.
    device().presetErrorCounters(before.m_nInputErrors, before.m_nOutputErrors, before.m_nInputDataErrors, 3);
    EXPECT_EQ(setRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    // The clients are deactivated but stay registered, which is why their events are signalled and
    // their handles still have a change code to read.
    EXPECT_EQ(device().snapshot().m_nNumActiveClients, 0u);
    EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);
    EXPECT_TRUE(signalled(eventA));
    EXPECT_TRUE(signalled(eventB));
    EXPECT_EQ(changes(a), ULONG(eChangeAll));
    EXPECT_EQ(changes(a), ULONG(eChangeNone)) << "reading clears it";
    EXPECT_EQ(changes(b), ULONG(eChangeAll));
    EXPECT_EQ(buffer().m_nBufferSize, 512u) << "preset 6 at 96 kHz";
    EXPECT_EQ(saved(u"SampleRate"), 96000u);
    EXPECT_EQ(saved(u"BufferSize"), 512u);
    EXPECT_EQ(changes(m_h), 0u) << "a handle without a client has nothing pending";

    // A custom size stays what it is across a rate change.
    ASSERT_EQ(setRate(48000), STATUS_SUCCESS);
    // 40 frames is allowed at 48 kHz, where the smallest preset is 32. Requested at 96 kHz it
    // would be raised to 64, but a rate change does not apply that minimum to a size already
    // stored.
    ASSERT_EQ(setBuffer(-1, 40, 1), STATUS_SUCCESS);
    ASSERT_EQ(setRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(buffer().m_nBufferSize, 40u);
    EXPECT_EQ(buffer().m_nPresetIndex, -1);
}

// Buffer-size requests: presets resolved at the current rate, a custom size raised to the rate's
// smallest preset, and the limits of the control.
TEST_F(Controls, BufferSizeRequestsResolveAtTheCurrentRate) {
    struct Case {
        ULONG rate;
        tBufferSizePreset request;
        NTSTATUS expected;
        tBufferSizePreset stored;  // when the request succeeds
    };
    // Index 10 is the last requestable preset: 11 and 12 are refused at 48 kHz, while at 192 kHz
    // index 12 is accepted and stored as 10. A custom size must fit in 16 bits. A transfer length
    // of 0 is stored as 1, and 5 is refused. The 192 kHz row comes last because its audio driver
    // client stays registered until the loop ends.
    const Case cases[] = {
        {48000, {12, 0, 1}, STATUS_INVALID_PARAMETER_MIX, {}},
        {48000, {11, 0, 1}, STATUS_INVALID_PARAMETER_MIX, {}},  // the first preset past the requestable
        {48000, {-1, 65536, 1}, STATUS_INVALID_PARAMETER_MIX, {}},
        {48000, {3, 0, 5}, STATUS_INVALID_PARAMETER, {}},
        {48000, {10, 0, 2}, STATUS_SUCCESS, {10, 1024, 2}},
        {48000, {-1, 65535, 0}, STATUS_SUCCESS, {-1, 65535, 1}},
        {96000, {-1, 40, 1}, STATUS_SUCCESS, {-1, 64, 1}},
        {96000, {-7, 0, 3}, STATUS_INVALID_PARAMETER_MIX, {}},  // a negative index means the last preset
        {192000, {12, 0, 1}, STATUS_SUCCESS, {10, 4096, 1}},
    };
    for (const Case& c : cases) {
        if (c.rate == 192000)
            device().registerKSClient(192000);  // only the audio driver's client brings this rate
        else
            ASSERT_EQ(setRate(c.rate), STATUS_SUCCESS);
        // Read after the rate change, which can itself alter the buffer size. A refused request
        // must leave exactly these values.
        const tBufferSizePreset before = buffer();
        EXPECT_EQ(setBuffer(c.request.m_nPresetIndex, c.request.m_nBufferSize, c.request.m_nUSBBufferMS),
                  c.expected)
            << c.rate << " Hz, index " << c.request.m_nPresetIndex;
        const tBufferSizePreset now = buffer();
        const tBufferSizePreset& expected = c.expected == STATUS_SUCCESS ? c.stored : before;
        EXPECT_EQ(now.m_nPresetIndex, expected.m_nPresetIndex) << c.rate << " Hz";
        EXPECT_EQ(now.m_nBufferSize, expected.m_nBufferSize) << c.rate << " Hz";
        EXPECT_EQ(now.m_nUSBBufferMS, expected.m_nUSBBufferMS) << c.rate << " Hz";
    }
    device().registerKSClient(0);
}

// Codes waiting to be read combine: the same code stays, different ones become 255; a request that
// changes nothing posts nothing.
TEST_F(Controls, PendingChangeCodesCombine) {
    HANDLE event;
    HANDLE h = client(&event);
    struct Step {
        LONG preset;
        ULONG ms;
        ULONG rate;  // 0: a buffer-size request
        ULONG pending;
    };
    // The first two steps post the same code, so it stays. The third repeats the current setting
    // and posts nothing. The rate change turns the code into eChangeAll, and the final repeat
    // leaves that alone.
    const Step steps[] = {
        {7, 1, 0, eChangeBufferSize}, {8, 1, 0, eChangeBufferSize}, {8, 1, 0, eChangeBufferSize},
        {0, 0, 44100, eChangeAll},    {8, 1, 0, eChangeAll},
    };
    for (const Step& s : steps) {
        if (s.rate != 0)
            ASSERT_EQ(setRate(s.rate), STATUS_SUCCESS);
        else
            ASSERT_EQ(setBuffer(s.preset, 0, s.ms), STATUS_SUCCESS);
        // Looks at the code through the snapshot because reading it with the control would clear
        // it and end the accumulation.
        EXPECT_EQ(device().snapshot().m_arrClients[0].m_nPendingChange, LONG(s.pending));
    }
    EXPECT_EQ(changes(h), ULONG(eChangeAll));
    EXPECT_EQ(changes(h), ULONG(eChangeNone));
    ASSERT_EQ(setBuffer(8, 0, 2), STATUS_SUCCESS);
    EXPECT_EQ(changes(h), ULONG(eChangeAll)) << "a new transfer length changes everything";
    ASSERT_EQ(setBuffer(8, 0, 2), STATUS_SUCCESS);
    EXPECT_EQ(changes(h), ULONG(eChangeNone)) << "the same setting again";
}

// At most 32 clients are told of a change: the 33rd is neither flagged nor signalled.
TEST_F(Controls, TheThirtyThirdClientIsNotNotified) {
    std::vector<HANDLE> handles, events;
    for (int i = 0; i < 33; ++i) {
        HANDLE e;
        handles.push_back(client(&e));
        events.push_back(e);
    }
    ASSERT_EQ(setBuffer(7, 0, 1), STATUS_SUCCESS);
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(signalled(events[i])) << i;
        EXPECT_EQ(changes(handles[i]), ULONG(eChangeBufferSize)) << i;
    }
    // The last client registered successfully and its read is answered; only the notification
    // passes it by.
    EXPECT_FALSE(signalled(events[32]));
    EXPECT_EQ(changes(handles[32]), ULONG(eChangeNone));
}

// Status: state and client count only while a client is registered; the counters always.
// Reset-counters clears the selected counters; 0x100 restarts a recovery that had given up.
TEST_F(Controls, StatusAndCounterResetWithRecovery) {
    tStreamingStatus s = {};
    device().registerKSClient(48000);
    device().registerKSClient(0);  // streaming runs on without a client
    run(50 * kMillisecond);
    ASSERT_EQ(get(IOCTL_AUDIO_GET_STATUS, s), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    EXPECT_EQ(s.m_nState, ULONG(eStatusStopped));
    EXPECT_EQ(s.m_nNumClients, 0u);
    // Stops the stream left running without clients, so that the client attached next has to start
    // it again.
    ASSERT_TRUE(device().stopAudioStreaming(false) == STATUS_SUCCESS);

    HANDLE event;
    client(&event, true);
    run(200 * kMillisecond);
    ASSERT_EQ(get(IOCTL_AUDIO_GET_STATUS, s), STATUS_SUCCESS);
    EXPECT_EQ(s.m_nState, ULONG(eStatusStreaming));
    EXPECT_EQ(s.m_nNumClients, 1u);

    // An input transfer fails and the recovery's work item cannot be created: halted for good.
    machine().faults().failNth("wdf.workitem.create", 1);
    m_pBus->failTransfer(0x82, 1, USBD_STATUS_CRC);
    run(300 * kMillisecond);
    ASSERT_EQ(get(IOCTL_AUDIO_GET_STATUS, s), STATUS_SUCCESS);
    EXPECT_EQ(s.m_nState, ULONG(eStatusHalted));
    EXPECT_GE(s.m_nInputErrors, 1u);

    struct Case {
        std::optional<ULONG> flags;
        bool input, output, data, underruns;  // which counters are cleared
    };
    // Bits 0x1 and 0x2 together select the input and output error counters, and 0x4 the input data
    // errors. An empty input and an explicit 0 both clear all four, while 0x100 alone clears none.
    const Case cases[] = {
        {0x4, false, false, true, false}, {0x100, false, false, false, false},
        {0x3, true, true, false, false},  {std::nullopt, true, true, true, true},
        {0u, true, true, true, true},
    };
    for (const Case& c : cases) {
        // Every counter is set to 1 again for each row, so a cleared one differs from one left
        // alone. The machine is not run between this and the snapshots, so the stream gets no turn
        // to add counts of its own.
        device().presetErrorCounters(1, 1, 1, 1);
        ULONG flags = c.flags.value_or(0);
        ASSERT_EQ(ioctl(m_h, IOCTL_AUDIO_RESET_COUNTERS, &flags, c.flags ? 4 : 0, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(device().snapshot().m_nInputErrors, c.input ? 0u : 1u);
        EXPECT_EQ(device().snapshot().m_nOutputErrors, c.output ? 0u : 1u);
        EXPECT_EQ(device().snapshot().m_nInputDataErrors, c.data ? 0u : 1u);
        EXPECT_EQ(device().snapshot().m_nClientUnderruns, c.underruns ? 0u : 1u);
        if (c.flags == 0x100u) {
            run(300 * kMillisecond);  // the timer again, the work item this time, a new start
            ASSERT_EQ(get(IOCTL_AUDIO_GET_STATUS, s), STATUS_SUCCESS);
            EXPECT_EQ(s.m_nState, ULONG(eStatusStreaming));
        }
    }
}

TEST_F(Controls, ChannelsAndInputGain) {
    tChannelInfo info;
    // Fills the record with a pattern so that reserved words have to come back as zeros from the
    // driver rather than happen to be zero already.
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(get(IOCTL_AUDIO_GET_CHANNELS, info), STATUS_SUCCESS);
    EXPECT_EQ(info.m_nNumInputChannels, 4u);
    EXPECT_EQ(info.m_nNumOutputChannels, 4u);
    EXPECT_EQ(info.m_nFlags, kChannelInfoSamples24In32);
    for (uint32_t r : info.m_arrReserved) EXPECT_EQ(r, 0u);

    struct Case {
        uint8_t channel;
        uint32_t factor;
        NTSTATUS expected;
        LONG shift;
    };
    // An accepted factor is a power of two and is stored as its exponent, so 8 becomes shift 3.
    // The order matters: the refused factor 3 on channel 3 must leave the shift of 3 set by the
    // first row.
    const Case cases[] = {{3, 8, STATUS_SUCCESS, 3},           {0, 1, STATUS_SUCCESS, 0},
                          {1, 4, STATUS_SUCCESS, 2},           {2, 2, STATUS_SUCCESS, 1},
                          {4, 2, STATUS_INVALID_PARAMETER, 0}, {3, 3, STATUS_INVALID_PARAMETER, 3},
                          {0, 0, STATUS_INVALID_PARAMETER, 0}, {255, 1, STATUS_INVALID_PARAMETER, 0}};
    for (const Case& c : cases) {
        // The request is packed, with the channel in byte 0 and the factor in bytes 1 to 4. The
        // factor is unaligned there, hence the memcpy.
        uint8_t request[6] = {c.channel, 0, 0, 0, 0, 0xEE};  // a longer input is accepted
        memcpy(request + 1, &c.factor, 4);
        EXPECT_EQ(ioctl(m_h, IOCTL_AUDIO_SET_INPUT_GAIN, request, sizeof request, 0).status, c.expected);
        // Channels 4 and 255 have no gain entry of their own, so for them only the status is
        // checked.
        if (c.channel < 4) {
            EXPECT_EQ(device().snapshot().m_arrInputGainShift[c.channel], c.shift);
        }
    }
}

}  // namespace
}  // namespace clienttest
