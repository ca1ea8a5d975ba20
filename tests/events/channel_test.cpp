// The event channel of the product device as applications see it: which packets of the device
// become events, how waiting reads and per-handle buffers receive them, the record with and without
// header, the queue-size limits, cancelled reads, suspend and restart with handles open, and the
// refusal of every control after a firmware upload.
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "korva_events.h"
#include "korvaclient.h"

#include "iodeadline.h"
#include "productfixture.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;
using Bytes = std::vector<uint8_t>;

Bytes u32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

class EventChannelTest : public ProductFixture {
  protected:
    void SetUp() override {
        ProductFixture::SetUp();
        bringUp();
    }

    std::shared_ptr<PendingIo> read(HANDLE h, bool bWithHeader = false, size_t nCapacity = 64) {
        return ioctlPending(h, bWithHeader ? IOCTL_READ_EVENT_WITH_HEADER : IOCTL_READ_EVENT, {}, nCapacity);
    }
    void inject(const Bytes& packet) {
        ASSERT_TRUE(device().injectRaw(packet));
        run(2 * kMillisecond);
    }
    void setQueueSize(HANDLE h, uint32_t n) {
        ASSERT_EQ(ioctl(h, IOCTL_SET_EVENT_QUEUE_SIZE, u32(n), 0).status, STATUS_SUCCESS);
    }
};

TEST_F(EventChannelTest, OnlyEventCodesReachTheHandles) {
    struct Case {
        Bytes packet;
        bool bDelivered;
    };
    // 2, 3, 4 and 6 are events; 0, 1, 5, 7 to 18 and 20 replies (no command waits: dropped); the
    // rest is ignored.
    const Case cases[] = {
        {{0x02, 0x01, 0x40}, true},  {{0x03, 0x02, 0x01}, true},
        {{0x04, 0x00}, true},        {{0x06, 0x00, 0x01, 0x90}, true},
        {{0x05, 0x01}, false},       {{0x14, 0x01}, false},
        {{0x07, 0x00, 0x00}, false}, {{0x13, 0x01}, false},
        {{0x80, 0x01}, false},       {{0xFF}, false},
    };
    HANDLE h = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packet));
        auto io = read(h);
        inject(c.packet);
        ASSERT_EQ(io->done(), c.bDelivered);
        if (c.bDelivered) {
            EXPECT_EQ(io->status(), STATUS_SUCCESS);
            EXPECT_EQ(io->bytes(), c.packet);
        } else {
            cancel(*io);
            EXPECT_EQ(io->status(), STATUS_CANCELLED);
        }
    }
}

TEST_F(EventChannelTest, EveryWaitingReadOfEveryHandleGetsTheEvent) {
    HANDLE a = open();
    HANDLE b = open();
    auto a1 = read(a);
    auto a2 = read(a, true);
    auto b1 = read(b);
    inject({0x06, 0x00, 0x05, 0x90, 0x40, 0x7F});
    ASSERT_TRUE(a1->done() && a2->done() && b1->done());
    // The MIDI count is not corrected in the record: the handles get the packet as it came.
    EXPECT_EQ(a1->bytes(), (Bytes{0x06, 0x00, 0x05, 0x90, 0x40, 0x7F}));
    EXPECT_EQ(b1->bytes(), (Bytes{0x06, 0x00, 0x05, 0x90, 0x40, 0x7F}));
    EXPECT_EQ(a2->bytes().size(), 16u + 6u);
}

TEST_F(EventChannelTest, AHandleWithoutQueueSizeOnlyGetsEventsWhileAReadWaits) {
    HANDLE h = open();
    inject({0x02, 0x01, 0x01});
    auto io = read(h);
    run(5 * kMillisecond);
    EXPECT_FALSE(io->done()) << "an event that came while no read waited must not be kept";
    inject({0x02, 0x01, 0x02});
    ASSERT_TRUE(io->done());
    EXPECT_EQ(io->bytes(), (Bytes{0x02, 0x01, 0x02}));
}

TEST_F(EventChannelTest, ABufferOfTwoKeepsTheFirstTwoInOrder) {
    HANDLE h = open();
    setQueueSize(h, 2);
    inject({0x02, 0x00, 0x01});
    inject({0x02, 0x00, 0x02});
    inject({0x02, 0x00, 0x03});
    EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT, {}, 16).output, (Bytes{0x02, 0x00, 0x01}));
    EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT, {}, 16).output, (Bytes{0x02, 0x00, 0x02}));
    auto third = read(h);
    run(5 * kMillisecond);
    EXPECT_FALSE(third->done()) << "the third event had no room and is gone";
    // A new event while the buffer is empty again goes straight to the waiting read.
    inject({0x02, 0x00, 0x04});
    ASSERT_TRUE(third->done());
    EXPECT_EQ(third->bytes(), (Bytes{0x02, 0x00, 0x04}));
}

// The room a full buffer has again after reads: each read gives back one place, and events arriving
// with no read waiting fill exactly those places, the rest dropped; the order stays the arrival order.
TEST_F(EventChannelTest, ReadsFromAFullBufferMakeRoomForAsManyNewEvents) {
    HANDLE h = open();
    setQueueSize(h, 3);
    auto event = [](uint8_t n) { return Bytes{0x02, 0x00, n}; };
    for (uint8_t n = 1; n <= 4; ++n) inject(event(n));  // 4 has no room
    EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT, {}, 16).output, event(1));
    EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT, {}, 16).output, event(2));
    for (uint8_t n = 5; n <= 7; ++n) inject(event(n));  // room for two: 7 is dropped
    for (uint8_t n : {3, 5, 6}) EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT, {}, 16).output, event(n));
    auto next = read(h);
    run(5 * kMillisecond);
    EXPECT_FALSE(next->done()) << "nothing more was kept";
    // Emptied by reads, the buffer holds its whole size again.
    cancel(*next);
    for (uint8_t n = 8; n <= 11; ++n) inject(event(n));
    for (uint8_t n : {8, 9, 10}) EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT, {}, 16).output, event(n));
}

TEST_F(EventChannelTest, AnEventArrivingBehindBufferedOnesDoesNotOvertakeThem) {
    HANDLE a = open();
    HANDLE b = open();
    setQueueSize(a, 10);
    inject({0x02, 0x00, 0x01});  // buffered on a; b has no read and no buffer
    auto bRead = read(b);
    inject({0x02, 0x00, 0x02});
    EXPECT_EQ(bRead->bytes(), (Bytes{0x02, 0x00, 0x02}));
    EXPECT_EQ(ioctl(a, IOCTL_READ_EVENT, {}, 16).output, (Bytes{0x02, 0x00, 0x01}));
    EXPECT_EQ(ioctl(a, IOCTL_READ_EVENT, {}, 16).output, (Bytes{0x02, 0x00, 0x02}));
}

TEST_F(EventChannelTest, RecordWithHeaderAndItsCutForms) {
    HANDLE h = open();
    setQueueSize(h, 10);
    const Bytes packet = {0x06, 0x00, 0x03, 0x90, 0x40, 0x7F};  // 5 payload bytes
    for (int i = 0; i < 4; ++i) inject(packet);

    IoResult whole = ioctl(h, IOCTL_READ_EVENT_WITH_HEADER, {}, 64);
    ASSERT_EQ(whole.output.size(), 22u);
    EXPECT_EQ(Bytes(whole.output.begin(), whole.output.begin() + 8), (Bytes{1, 0, 0, 0, 6, 0, 0, 0}));
    uint64_t nTimestamp = 0;
    memcpy(&nTimestamp, whole.output.data() + 8, 8);
    EXPECT_NE(nTimestamp, 0u);
    EXPECT_EQ(Bytes(whole.output.begin() + 16, whole.output.end()), packet);

    // Fields that do not fit whole are left out; what follows moves up.
    EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT_WITH_HEADER, {}, 8).output, (Bytes{1, 0, 0, 0, 6, 0, 0, 0}));
    EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT_WITH_HEADER, {}, 6).output, (Bytes{1, 0, 0, 0, 0x06, 0x00}));
    EXPECT_EQ(ioctl(h, IOCTL_READ_EVENT, {}, 4).output, (Bytes{0x06, 0x00, 0x03, 0x90}));
}

// A packet of its code byte alone is a record of one byte: reads and a command's reply get it, a
// read with the header gets the header before it, and a read without room gets nothing.
TEST_F(EventChannelTest, AOneBytePacketDeliversItsCodeByte) {
    HANDLE h = open();
    auto plain = read(h);
    auto withHeader = read(h, true);
    auto noBuffer = read(h, false, 0);
    inject({0x04});
    for (PendingIo* io : {plain.get(), withHeader.get(), noBuffer.get()}) {
        ASSERT_TRUE(io->done());
        EXPECT_EQ(io->status(), STATUS_SUCCESS);
    }
    EXPECT_EQ(plain->bytes(), Bytes{0x04});
    const Bytes record = withHeader->bytes();
    EXPECT_EQ(record.size(), 17u);
    if (record.size() == 17) {
        EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
        EXPECT_EQ(record[16], 0x04);
    }
    EXPECT_EQ(noBuffer->overlapped.InternalHigh, 0u);

    // The status command's reply cut to its code byte by the device.
    device().setReplyFault(korvasim::ReplyFault::Truncate, 1);
    const IoResult reply = ioctl(h, IOCTL_SEND_COMMAND, {0x00}, 64);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.output, Bytes{0x00});
}

TEST_F(EventChannelTest, QueueSizeLimits) {
    HANDLE h = open();
    struct Case {
        Bytes input;
        NTSTATUS status;
    };
    const Case cases[] = {
        {u32(1), STATUS_SUCCESS},
        {u32(100), STATUS_SUCCESS},
        {u32(0), STATUS_INVALID_PARAMETER},
        {u32(101), STATUS_INVALID_PARAMETER},
        {u32(0xFFFFFFFF), STATUS_INVALID_PARAMETER},
        {{0x05, 0x00}, STATUS_INVALID_PARAMETER},
        {{}, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(ioctl(h, IOCTL_SET_EVENT_QUEUE_SIZE, c.input, 0).status, c.status);
    }
    // The last accepted size (100) holds: a refused request changed nothing.
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(device().injectRaw(Bytes{0x02, 0x00, uint8_t(i)}));
    run(50 * kMillisecond);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(ioctl(h, IOCTL_READ_EVENT, {}, 8).output, (Bytes{0x02, 0x00, uint8_t(i)}));
    auto io = read(h);
    run(5 * kMillisecond);
    EXPECT_FALSE(io->done());
}

TEST_F(EventChannelTest, CancelEventReadsAffectsOnlyItsHandle) {
    HANDLE a = open();
    HANDLE b = open();
    setQueueSize(a, 5);
    inject({0x02, 0x00, 0x01});
    inject({0x02, 0x00, 0x02});
    // a has two buffered events; reads only wait when none is buffered, so use b's reads and a
    // third handle's to see who is touched.
    HANDLE c = open();
    auto c1 = read(c);
    auto c2 = read(c);
    auto b1 = read(b);
    EXPECT_EQ(ioctl(c, IOCTL_CANCEL_EVENT_READS, {}, 0).status, STATUS_SUCCESS);
    ASSERT_TRUE(c1->done() && c2->done());
    EXPECT_EQ(c1->status(), STATUS_REQUEST_ABORTED);
    EXPECT_EQ(c2->status(), STATUS_REQUEST_ABORTED);
    EXPECT_FALSE(b1->done());

    EXPECT_EQ(ioctl(a, IOCTL_CANCEL_EVENT_READS, {}, 0).status, STATUS_SUCCESS);
    // a's buffer is gone and it buffers nothing any more until a size is set again.
    inject({0x02, 0x00, 0x03});
    EXPECT_EQ(b1->bytes(), (Bytes{0x02, 0x00, 0x03}));
    auto a1 = read(a);
    run(5 * kMillisecond);
    EXPECT_FALSE(a1->done());
    inject({0x02, 0x00, 0x04});
    EXPECT_EQ(a1->bytes(), (Bytes{0x02, 0x00, 0x04}));
}

TEST_F(EventChannelTest, ACancelledReadIsCompletedOnceAndGetsNothing) {
    HANDLE h = open();
    auto io = read(h);
    cancel(*io);
    EXPECT_EQ(io->status(), STATUS_CANCELLED);
    auto next = read(h);
    inject({0x03, 0x01, 0x01});
    EXPECT_EQ(next->bytes(), (Bytes{0x03, 0x01, 0x01}));
}

TEST_F(EventChannelTest, ClosingAHandleWithBufferedEventsAndWaitingReadsLeavesNothing) {
    HANDLE a = open();
    HANDLE b = open();
    setQueueSize(a, 10);
    inject({0x02, 0x00, 0x01});
    auto bRead = read(b);
    close(b);
    ASSERT_TRUE(wait(*bRead));
    EXPECT_EQ(bRead->status(), STATUS_CANCELLED);
    close(a);
    inject({0x02, 0x00, 0x02});  // no handle left: delivered to nobody
    // TearDown checks that no copy is left in the pool.
}

TEST_F(EventChannelTest, SleepWithHandlesOpenCancelsReadsAndForgetsBufferedEvents) {
    HANDLE a = open();
    HANDLE b = open();
    setQueueSize(a, 10);
    inject({0x02, 0x00, 0x01});
    auto bRead = read(b);
    auto bRead2 = read(b, true);

    ASSERT_EQ(system().sleep(node()), STATUS_SUCCESS);
    ASSERT_TRUE(bRead->done() && bRead2->done());
    EXPECT_EQ(bRead->status(), STATUS_CANCELLED);
    EXPECT_EQ(bRead2->status(), STATUS_CANCELLED);

    ASSERT_EQ(system().resume(node()), STATUS_SUCCESS);
    run(10 * kMillisecond);
    // a's event from before the sleep is gone; both handles work again.
    auto aRead = read(a);
    auto bRead3 = read(b);
    run(5 * kMillisecond);
    EXPECT_FALSE(aRead->done());
    inject({0x02, 0x00, 0x03});
    EXPECT_EQ(aRead->bytes(), (Bytes{0x02, 0x00, 0x03}));
    EXPECT_EQ(bRead3->bytes(), (Bytes{0x02, 0x00, 0x03}));
}

// A second application thread keeps a few handles of its own open, each with its queue size set
// and a read waiting, opening a new one and closing the oldest over and over, while the device goes
// to sleep and comes back again and again. The handles held throughout lose their waiting read and
// their buffered event at every sleep; every I/O of the other thread has ended, with an answer its
// moment allows, by the time its handle is closed; nothing is used after it went (ASan) and
// nothing is left in the pool (TearDown).
TEST_F(EventChannelTest, OpensAndClosesRacingSleepsLeaveEveryHandleConsistent) {
    HANDLE a = open();
    HANDLE b = open();
    std::vector<std::u16string> links = korvaclient::findDevices();
    ASSERT_FALSE(links.empty());
    std::atomic<bool> bStop{false}, bDone{false}, bSleeping{false};
    std::atomic<int> nOpens{0}, nDuringSleep{0}, nBadAnswers{0}, nHanging{0};
    std::atomic<NTSTATUS> badAnswer{STATUS_SUCCESS};  // the last one, for the report
    std::thread churner([&] {
        kmachine::ProcessScope scope(m_pProcess);
        struct Handle {
            HANDLE h = nullptr;
            OVERLAPPED size{}, read{};
            Bytes sizeInput = u32(4);
            uint8_t record[64] = {};
        };
        auto close = [&](std::unique_ptr<Handle>& p) {
            if (bSleeping) ++nDuringSleep;
            CloseHandle(p->h);
            for (OVERLAPPED* io : {&p->size, &p->read}) {
                if (WaitForSingleObject(io->hEvent, 2000) != WAIT_OBJECT_0) ++nHanging;
                const NTSTATUS s = NTSTATUS(io->Internal);
                if (s != STATUS_SUCCESS && s != STATUS_CANCELLED && s != STATUS_INVALID_DEVICE_STATE &&
                    s != STATUS_REQUEST_ABORTED && s != STATUS_FILE_CLOSED) {
                    ++nBadAnswers;
                    badAnswer = s;
                }
                CloseHandle(io->hEvent);
            }
        };
        std::deque<std::unique_ptr<Handle>> open;
        while (!bStop.load()) {
            auto p = std::make_unique<Handle>();
            if (bSleeping) ++nDuringSleep;
            p->h = CreateFileW(links.back().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
            if (p->h == INVALID_HANDLE_VALUE) {
                // The system finds no device by the link while the node changes power state.
                const NTSTATUS s = GetLastNtStatus();
                if (s != STATUS_OBJECT_NAME_NOT_FOUND) {
                    ++nBadAnswers;
                    badAnswer = s;
                }
                continue;
            }
            ++nOpens;
            p->size.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            p->read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD n = 0;
            (void)DeviceIoControl(p->h, IOCTL_SET_EVENT_QUEUE_SIZE, p->sizeInput.data(), 4, nullptr, 0, &n,
                                  &p->size);
            (void)DeviceIoControl(p->h, IOCTL_READ_EVENT, nullptr, 0, p->record, sizeof p->record, &n,
                                  &p->read);
            open.push_back(std::move(p));
            if (open.size() > 3) {
                close(open.front());
                open.pop_front();
            }
        }
        for (auto& p : open) close(p);
        bDone = true;
    });

    // On a crowded machine the sixty sleeps can be over before the other thread runs at all: the
    // race starts once it has opened its first handle (within a few seconds of wall time).
    for (int w = 0; w < 5000 && nOpens.load() == 0; ++w) {
        run(kMillisecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 60 && !HasFatalFailure(); ++i) {
        SCOPED_TRACE(i);
        const uint8_t n = uint8_t(i);
        setQueueSize(a, 10);
        inject({0x02, 0x00, n});  // buffered on a
        auto bRead = read(b);
        bSleeping = true;
        ASSERT_EQ(system().sleep(node()), STATUS_SUCCESS);
        bSleeping = false;
        // Cancelled from the handle's queue, or, when the other thread's requests kept the read
        // in the system until the sleep had begun, refused by the inactive handle.
        ASSERT_TRUE(bRead->done());
        EXPECT_TRUE(bRead->status() == STATUS_CANCELLED || bRead->status() == STATUS_INVALID_DEVICE_STATE)
            << std::hex << bRead->status();
        ASSERT_EQ(system().resume(node()), STATUS_SUCCESS);
        run(10 * kMillisecond);
        auto aRead = read(a);
        run(2 * kMillisecond);
        EXPECT_FALSE(aRead->done()) << "an event buffered before the sleep came through";
        inject({0x03, 0x00, n});
        ASSERT_TRUE(aRead->done());
        EXPECT_EQ(aRead->bytes(), (Bytes{0x03, 0x00, n}));
    }
    bStop = true;
    while (!bDone.load()) run(kMillisecond);  // its last waits need the machine to run
    churner.join();
    EXPECT_GT(nOpens.load(), 0);
    EXPECT_EQ(nBadAnswers, 0) << std::hex << badAnswer.load();
    EXPECT_EQ(nHanging, 0);
    RecordProperty("racing_opens", nOpens.load());
    RecordProperty("opens_and_closes_during_a_sleep", nDuringSleep.load());
}

// A read that an application thread answers, after real time, while the machine has nothing else
// to do: the test helpers' deadline counts no virtual time for that wait, however low it is.
TEST_F(EventChannelTest, AReadServedByAnApplicationThreadOutlastsTheIoDeadline) {
    HANDLE h = open();
    testio::ioDeadline() = 10 * kMillisecond;
    struct RestoreDeadline {
        ~RestoreDeadline() { testio::ioDeadline() = testio::kIoDeadline; }
    } restoreDeadline;
    // Counted before the read waits, so that the machine waits for the thread instead of calling
    // the read endless.
    auto outsider = std::make_unique<kmachine::Machine::ExternalThread>(machine());
    std::thread application([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        machine().postAfter(0, PASSIVE_LEVEL, "the application has the device send an event", [this] {
            EXPECT_TRUE(device().injectRaw(Bytes{0x02, 0x00, 0x05}));
        });
    });
    const kmachine::Time before = machine().now();
    const testio::IoResult r = ioctl(h, IOCTL_READ_EVENT, {}, 64);
    application.join();
    outsider.reset();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, (Bytes{0x02, 0x00, 0x05}));
    EXPECT_LT(machine().now() - before, 10 * kMillisecond);
}

TEST_F(EventChannelTest, APacketThatArrivesBeforeTheDeviceIsReadyIsDropped) {
    HANDLE h = open();
    setQueueSize(h, 4);
    ASSERT_EQ(system().sleep(node()), STATUS_SUCCESS);
    // Sent while the host sleeps: it waits in the device and reaches the reader as soon as the
    // next power-up starts it, before the device is ready again.
    ASSERT_TRUE(device().injectRaw(Bytes{0x02, 0x00, 0x01}));
    ASSERT_EQ(system().resume(node()), STATUS_SUCCESS);
    run(10 * kMillisecond);
    auto io = read(h);
    run(5 * kMillisecond);
    EXPECT_FALSE(io->done());
    inject({0x02, 0x00, 0x02});
    EXPECT_EQ(io->bytes(), (Bytes{0x02, 0x00, 0x02}));
}

TEST_F(EventChannelTest, OpensBelowTheDeviceAreRefused) {
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(open(&status, u"below"), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(EventChannelTest, RefusedAndUnknownCodes) {
    HANDLE h = open();
    EXPECT_EQ(ioctl(h, 0x8089201C, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ioctl(h, CTL_CODE(0x8089u, 0x7FF, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, 0).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

class FirmwareUploadTest : public ProductFixture {};

TEST_F(FirmwareUploadTest, EveryControlIsRefusedAfterAnUploadUntilTheObjectIsReleased) {
    loadDriver();
    plug(korvasim::DeviceConfig{});  // boots an older release: the start uploads the image
    ASSERT_EQ(system().start(node()), STATUS_SUCCESS);
    ASSERT_GT(device().loaderCounters().cpuStarts, 0u);
    HANDLE h = open();
    ASSERT_NE(h, nullptr);
    // The channel's codes, the audio controls, the refused and an unknown code alike.
    for (ULONG code : {IOCTL_READ_EVENT, IOCTL_READ_EVENT_WITH_HEADER, IOCTL_SET_EVENT_QUEUE_SIZE,
                       IOCTL_CANCEL_EVENT_READS, IOCTL_SEND_COMMAND, IOCTL_SEND_MIDI, IOCTL_INJECT_MIDI_INPUT,
                       IOCTL_GET_DEVICE_INFO, IOCTL_AUDIO_REGISTER_CLIENT, IOCTL_AUDIO_GET_STATUS,
                       ULONG(0x8089201C), ULONG(0x80892004)}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ioctl(h, code, u32(1), 512).status, STATUS_INVALID_DEVICE_STATE);
    }
    close(h);

    // The device comes back with the loaded release; its new object serves controls again.
    run(20 * kMillisecond);
    ASSERT_TRUE(device().runsLoadedFirmware());
    ASSERT_EQ(system().start(node()), STATUS_SUCCESS);
    run(10 * kMillisecond);
    HANDLE again = open();
    EXPECT_EQ(ioctl(again, IOCTL_GET_DEVICE_INFO, {}, sizeof(tDeviceInfo)).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace producttest
