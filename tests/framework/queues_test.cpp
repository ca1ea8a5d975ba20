// Queues: manual find/retrieve against cancellation, purge, cancellation by
// the application, power-managed holding of the default queue.
#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"

namespace {

// The fixture starts one device and takes the handle of its manual queue, so a test can play both
// sides: the application through pend() and CancelIo, the driver through direct WDF calls on
// pending_.
class Queues : public FrameworkTest {
  protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        node_ = startSampleDevice();
        // The queue belongs to the device started just above, so this has to follow
        // startSampleDevice().
        pending_ = sample::contextOf(system().functionDevice(node_))->pending;
    }
    // Issues a kIoctlPend on h that stays in the manual queue.
    void pend(HANDLE h, OVERLAPPED* ov) {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlPend, nullptr, 0, nullptr, 0, &n, ov));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    NTSTATUS statusOf(const OVERLAPPED& ov) { return static_cast<NTSTATUS>(static_cast<ULONG>(ov.Internal)); }
    wdfsim::NodeId node_ = 0;
    WDFQUEUE pending_ = nullptr;
};

TEST_F(Queues, FindAndRetrieveSurviveACancellationInBetween) {
    // One handle per request, because CancelIo works on a whole handle and only the first request
    // is to be cancelled.
    HANDLE h[3];
    OVERLAPPED ov[3] = {};
    for (int i = 0; i < 3; ++i) {
        h[i] = open();
        pend(h[i], &ov[i]);
    }
    WDFREQUEST first;
    // A find leaves the request in the queue and adds a reference to it. Requests are found in
    // order of arrival, so this is the one behind ov[0].
    ASSERT_EQ(WdfIoQueueFindRequest(pending_, nullptr, nullptr, nullptr, &first), STATUS_SUCCESS);
    {
        kmachine::ProcessScope scope(&process());
        EXPECT_TRUE(CancelIo(h[0]));
    }
    EXPECT_EQ(statusOf(ov[0]), STATUS_CANCELLED);
    // The found request left the queue: it can be neither retrieved nor walked from.
    WDFREQUEST got;
    EXPECT_EQ(WdfIoQueueRetrieveFoundRequest(pending_, first, &got), STATUS_NOT_FOUND);
    EXPECT_EQ(WdfIoQueueFindRequest(pending_, first, nullptr, nullptr, &got), STATUS_NOT_FOUND);
    // The reference from the find kept the handle usable after the cancellation; it must be
    // dropped even though the retrieval failed.
    WdfObjectDereference(first);

    WDFREQUEST second, third, none;
    ASSERT_EQ(WdfIoQueueFindRequest(pending_, nullptr, nullptr, nullptr, &second), STATUS_SUCCESS);
    // The search goes on behind the given request, so this yields the one of ov[2]. The reference
    // on second is needed until this call is done with it as a starting point.
    ASSERT_EQ(WdfIoQueueFindRequest(pending_, second, nullptr, nullptr, &third), STATUS_SUCCESS);
    WdfObjectDereference(second);
    // STATUS_NO_MORE_ENTRIES means that the walk reached the end, unlike the STATUS_NOT_FOUND
    // above, which means that its starting point had left the queue.
    EXPECT_EQ(WdfIoQueueFindRequest(pending_, third, nullptr, nullptr, &none), STATUS_NO_MORE_ENTRIES);
    // Retrieving makes the driver the owner, who must complete the request. That is apart from the
    // find's reference, which is dropped on its own. Taking the last request first leaves ov[1]
    // waiting.
    ASSERT_EQ(WdfIoQueueRetrieveFoundRequest(pending_, third, &got), STATUS_SUCCESS);
    WdfObjectDereference(third);
    WdfRequestComplete(got, STATUS_SUCCESS);
    EXPECT_EQ(statusOf(ov[2]), STATUS_SUCCESS);
    EXPECT_EQ(statusOf(ov[1]), STATUS_PENDING);

    for (HANDLE x : h) close(x);
    EXPECT_EQ(statusOf(ov[1]), STATUS_CANCELLED);  // closing the handle cancelled what waited
    WDFREQUEST left;
    EXPECT_EQ(WdfIoQueueFindRequest(pending_, nullptr, nullptr, nullptr, &left), STATUS_NO_MORE_ENTRIES);
}

// Another thread cancels while the machine's thread walks and retrieves: every
// request ends exactly once, either retrieved and completed or cancelled.
TEST_F(Queues, FindAndRetrieveRaceWithCancellationFromAnotherThread) {
    constexpr int kHandles = 8, kPerHandle = 25;
    std::vector<HANDLE> handles;
    std::vector<OVERLAPPED> ov(kHandles * kPerHandle);
    for (int i = 0; i < kHandles; ++i) handles.push_back(open());
    // Request i goes to handle i % 8, so the 200 requests are interleaved in the queue and each
    // handle owns 25 of them spread over its length.
    for (int i = 0; i < kHandles * kPerHandle; ++i) pend(handles[i % kHandles], &ov[i]);

    std::atomic<bool> go{false};
    std::thread canceller([&] {
        kmachine::ProcessScope scope(&process());
        while (!go) std::this_thread::yield();
        // Visits handles 7, 5, 3 and 1, so at most 100 of the 200 requests can end as cancelled;
        // the walk has to retrieve the others.
        for (int i = kHandles - 1; i >= 0; i -= 2) {
            EXPECT_TRUE(CancelIo(handles[i]));
            std::this_thread::yield();
        }
    });
    go = true;
    int retrieved = 0;
    // The bound only stops a walk that makes no progress. Each round that goes on has seen one
    // request leave the queue, by retrieval or by cancellation, so 201 rounds are enough for 200
    // requests.
    for (int round = 0; round < 1000; ++round) {
        WDFREQUEST found = nullptr;
        NTSTATUS s = WdfIoQueueFindRequest(pending_, nullptr, nullptr, nullptr, &found);
        if (s == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(s, STATUS_SUCCESS);
        WDFREQUEST got = nullptr;
        s = WdfIoQueueRetrieveFoundRequest(pending_, found, &got);
        // Dropped before the result is looked at, so that the path that lost the race releases its
        // reference too.
        WdfObjectDereference(found);
        if (s == STATUS_NOT_FOUND) continue;  // cancelled in between: walk again
        ASSERT_EQ(s, STATUS_SUCCESS);
        WdfRequestComplete(got, STATUS_SUCCESS);
        ++retrieved;
    }
    // The statuses below may be read only after the join, when the other thread can no longer be
    // cancelling.
    canceller.join();
    int cancelled = 0;
    for (const OVERLAPPED& o : ov) {
        NTSTATUS st = statusOf(o);
        ASSERT_TRUE(st == STATUS_SUCCESS || st == STATUS_CANCELLED) << st;
        // The comparison adds 1 or 0. With 130 retrieved, for example, exactly 70 must be counted
        // here; a lost or doubly ended request would break the sum.
        cancelled += st == STATUS_CANCELLED;
    }
    EXPECT_EQ(retrieved + cancelled, kHandles * kPerHandle);
    for (HANDLE h : handles) close(h);
}

// A control that never becomes a request (the device is gone) fails at once and leaves the
// caller's OVERLAPPED and its event as they were.
TEST_F(Queues, ARefusedOverlappedControlLeavesTheOverlappedAndItsEventAlone) {
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The handle stays open across the removal, so the control below is issued on a valid handle
    // whose device is gone.
    system().surpriseRemove(node_);
    kmachine::ProcessScope scope(&process());
    // Manual-reset and initially signalled: if the refused call reset the event, the zero wait
    // below would time out.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov{};
    // Marker values that a started request would overwrite, Internal with its status and
    // InternalHigh with its byte count.
    ov.Internal = 0x1234;
    ov.InternalHigh = 7;
    ov.hEvent = event;
    DWORD n = 0;
    EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlEcho, nullptr, 0, nullptr, 0, &n, &ov));
    EXPECT_EQ(GetLastNtStatus(), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(ov.Internal, 0x1234u);
    EXPECT_EQ(ov.InternalHigh, 7u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(h));
}

// The pattern of a program that keeps a read pending: overlapped with an event,
// the event reset while it waits, set when CancelIo ends it.
TEST_F(Queues, AnOverlappedRequestSignalsItsEventWhenCancelled) {
    HANDLE h = open();
    kmachine::ProcessScope scope(&process());
    // The event starts out signalled, so the timeout below proves that issuing the request reset
    // it.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlPend, nullptr, 0, nullptr, 0, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
    // With FALSE for the wait argument the call returns at once and reports that the request is
    // still out.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_TRUE(CancelIo(h));
    // A zero wait is enough because the event is already set when CancelIo returns.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // Waiting cannot block here, as the request has ended. STATUS_CANCELLED reaches the Win32
    // caller as ERROR_OPERATION_ABORTED.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Queues, PurgeCancelsWhatWaitsAndRefusesUntilStarted) {
    HANDLE h = open();
    OVERLAPPED a{}, b{};
    pend(h, &a);
    pend(h, &b);
    // The call returns when the purge is done, so both statuses can be checked without running the
    // machine.
    WdfIoQueuePurgeSynchronously(pending_);
    EXPECT_EQ(statusOf(a), STATUS_CANCELLED);
    EXPECT_EQ(statusOf(b), STATUS_CANCELLED);
    // Starting from 9 shows that the zeros below were written by WdfIoQueueGetState and were not
    // there before.
    ULONG queued = 9, owned = 9;
    WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(pending_, &queued, &owned);
    EXPECT_TRUE(WDF_IO_QUEUE_PURGED(state));
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(owned, 0u);

    // Forwarding into the purged queue fails busy; the driver completes with that status.
    EXPECT_EQ(ioctl(h, sample::kIoctlPend, nullptr, 0, nullptr, 0, nullptr), STATUS_WDF_BUSY);
    // A purged queue goes on refusing requests until it is started; after this the same forward
    // succeeds again.
    WdfIoQueueStart(pending_);
    EXPECT_TRUE(WDF_IO_QUEUE_READY(WdfIoQueueGetState(pending_, nullptr, nullptr)));
    OVERLAPPED c{};
    pend(h, &c);
    // The release control carries a status as its input, and the driver completes the waiting
    // request with it. An unusual value shows that c was ended by this path and not by a
    // cancellation.
    NTSTATUS result = STATUS_DEVICE_BUSY;
    EXPECT_EQ(ioctl(h, sample::kIoctlRelease, &result, sizeof result, nullptr, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(statusOf(c), STATUS_DEVICE_BUSY);
    close(h);
}

TEST_F(Queues, RetrievalFromAStoppedOrHeldQueueIsPaused) {
    HANDLE h = open();
    OVERLAPPED a{};
    pend(h, &a);
    WDFREQUEST r = nullptr;
    // A stop keeps what is queued, unlike a purge: the request of a survives this stop and the
    // sleep below, and is retrieved at the end.
    WdfIoQueueStop(pending_, nullptr, nullptr);
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(pending_, &r), STATUS_WDF_PAUSED);
    // Started again before the sleep, so that the second STATUS_WDF_PAUSED can come only from the
    // power state.
    WdfIoQueueStart(pending_);
    ASSERT_EQ(system().sleep(node_), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(pending_, &r), STATUS_WDF_PAUSED);
    ASSERT_EQ(system().resume(node_), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(pending_, &r), STATUS_SUCCESS);
    WdfRequestComplete(r, STATUS_SUCCESS);
    EXPECT_EQ(statusOf(a), STATUS_SUCCESS);
    close(h);
}

TEST_F(Queues, FindingInAQueueThatIsNotManualIsReported) {
    // The default queue presents requests to the driver by itself, so walking it by hand is a
    // misuse: the call fails, hands out no request and leaves one report.
    WDFQUEUE queue = WdfDeviceGetDefaultQueue(system().functionDevice(node_));
    kmachine::Verifier::Capture capture(machine().verifier());
    WDFREQUEST found = nullptr;
    EXPECT_EQ(WdfIoQueueFindRequest(queue, nullptr, nullptr, nullptr, &found), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(capture.violations().size(), 1u);
}

TEST_F(Queues, ForwardingIntoItsOwnQueueOrAnotherDevicesIsReportedAndTheDriverKeepsTheRequest) {
    HANDLE h = open();
    // A second device of the same driver, whose manual queue is a valid target in itself but
    // belongs to another device.
    wdfsim::NodeId other = addSampleDevice(u"USB\\VID_1234&PID_0001\\8");
    ASSERT_EQ(system().start(other), STATUS_SUCCESS);
    WDFQUEUE otherPending = sample::contextOf(system().functionDevice(other))->pending;
    OVERLAPPED a{};
    pend(h, &a);
    WDFREQUEST r = nullptr;
    // The request must be owned by the driver before it can be forwarded, and pending_ is the
    // queue it came from, which makes the first forward below one into its own queue.
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(pending_, &r), STATUS_SUCCESS);
    {
        kmachine::Verifier::Capture capture(machine().verifier());
        // A refused forward does not take the request away, which is why r can be tried on a
        // second queue and then still has to be completed.
        EXPECT_EQ(WdfRequestForwardToIoQueue(r, pending_), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(WdfRequestForwardToIoQueue(r, otherPending), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(capture.violations().size(), 2u);
    }
    WdfRequestComplete(r, STATUS_DEVICE_BUSY);
    EXPECT_EQ(statusOf(a), STATUS_DEVICE_BUSY);
    close(h);
}

TEST_F(Queues, ClosingAHandleCancelsItsRequestsThenCleansUpAndCloses) {
    // Two handles on the same device show that closing one leaves the requests of the other
    // waiting.
    HANDLE mine = open();
    HANDLE other = open();
    OVERLAPPED a{}, b{};
    pend(mine, &a);
    pend(other, &b);
    size_t mark = sample::log().size();
    close(mine);
    EXPECT_EQ(statusOf(a), STATUS_CANCELLED);
    EXPECT_EQ(statusOf(b), STATUS_PENDING);
    // Exactly these two entries follow, in this order; the cancellation of a request in the manual
    // queue adds none of its own.
    EXPECT_EQ(logFrom(mark), (std::vector<std::string>{"FileCleanup", "FileClose"}));
    close(other);
}

TEST_F(Queues, TheDefaultQueueHoldsRequestsWhileAsleep) {
    HANDLE h = open();
    WDFQUEUE queue = WdfDeviceGetDefaultQueue(system().functionDevice(node_));
    ASSERT_EQ(system().sleep(node_), STATUS_SUCCESS);
    // The state is a set of bits, so the held flag is tested with a mask and not by equality.
    EXPECT_TRUE(WdfIoQueueGetState(queue, nullptr, nullptr) & WdfIoQueuePnpHeld);

    char in[4] = {'a', 'b', 'c', 'd'}, out[4] = {};
    OVERLAPPED echo{};
    {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlEcho, in, 4, out, 4, &n, &echo));
    }
    // Five seconds of machine time show that the request is held by the power state and not merely
    // late.
    machine().runFor(5 * kmachine::kSecond);
    EXPECT_EQ(statusOf(echo), STATUS_PENDING);
    ASSERT_EQ(system().resume(node_), STATUS_SUCCESS);
    // The machine has to run after the resume so that the held request is presented and completed.
    machine().runFor(kmachine::kMillisecond);
    EXPECT_EQ(statusOf(echo), STATUS_SUCCESS);
    // InternalHigh carries the number of bytes returned: 4 in and 4 out give 4.
    EXPECT_EQ(echo.InternalHigh, 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    close(h);
}

TEST_F(Queues, CancellingAHeldRequestReachesTheDriversCancelCallback) {
    HANDLE h = open();
    ASSERT_EQ(system().sleep(node_), STATUS_SUCCESS);
    OVERLAPPED ov{};
    {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlEcho, nullptr, 0, nullptr, 0, &n, &ov));
        // Taken after the request was issued, so that only what CancelIo causes is compared.
        size_t mark = sample::log().size();
        EXPECT_TRUE(CancelIo(h));
        // The log is read straight after CancelIo, so the driver's callback must have run inside
        // that call.
        EXPECT_EQ(logFrom(mark), std::vector<std::string>{"CanceledOnQueue"});
    }
    EXPECT_EQ(statusOf(ov), STATUS_CANCELLED);
    // Resumed after the cancellation, with nothing left in the queue to present from this test.
    ASSERT_EQ(system().resume(node_), STATUS_SUCCESS);
    close(h);
}

// A request held while the device sleeps, then the device removed with its handle still open: the
// removal cancels it (the device object stays for the handle, and the queue would never present
// it again), before the hardware is released; new requests are refused.
class QueuesAtRemoval : public Queues, public ::testing::WithParamInterface<bool> {};

TEST_P(QueuesAtRemoval, AHeldRequestIsCancelledByTheRemoval) {
    HANDLE h = open();
    ASSERT_EQ(system().sleep(node_), STATUS_SUCCESS);
    OVERLAPPED ov{};
    {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlEcho, nullptr, 0, nullptr, 0, &n, &ov));
    }
    const size_t mark = sample::log().size();
    // The parameter picks the way of removal: true takes the device away by surprise, false
    // removes it in order. The checks after it hold for both.
    if (GetParam())
        system().surpriseRemove(node_);
    else
        system().remove(node_);
    machine().runFor(kmachine::kMillisecond);
    EXPECT_EQ(statusOf(ov), STATUS_CANCELLED);
    const std::vector<std::string> log = logFrom(mark);
    // The order of two entries is checked instead of the full log, so one test serves both
    // sequences of callbacks.
    const auto cancelled = std::find(log.begin(), log.end(), "CanceledOnQueue");
    const auto released = std::find(log.begin(), log.end(), "ReleaseHardware");
    EXPECT_TRUE(cancelled != log.end() && cancelled < released) << ::testing::PrintToString(log);
    // The open handle does not keep the device usable: a new request is refused with the removal
    // status instead of being queued.
    EXPECT_EQ(ioctl(h, sample::kIoctlEcho, nullptr, 0, nullptr, 0, nullptr), STATUS_DEVICE_REMOVED);
    close(h);
}

// Bool() yields false and true, and the generator names the two runs "orderly" and "surprise" in
// the test output.
INSTANTIATE_TEST_SUITE_P(Removal, QueuesAtRemoval, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "surprise" : "orderly");
                         });

}  // namespace
