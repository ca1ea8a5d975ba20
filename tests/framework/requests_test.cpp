// Requests: exactly-once completion, buffered I/O controls, the 32-bit flag,
// driver-created requests sent to a target.
#include <cstring>
#include <thread>

#include "fixture.h"

namespace {

using Requests = FrameworkTest;

TEST_F(Requests, ASecondCompletionIsCaughtAndTheApplicationSeesOne) {
    startSampleDevice();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kmachine::Verifier::Capture capture(machine().verifier());
    // The driver completes this request twice, yet the application sees the status of the first
    // completion.
    EXPECT_EQ(ioctl(h, sample::kIoctlTwice, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    // The request is gone after the first completion, so the second is a use of a dead handle.
    EXPECT_EQ(capture.violations().size(), 1u);
    close(h);
}

TEST_F(Requests, ARequestUsedAfterItsCompletionIsCaughtWhileReferencedAndOnceFreed) {
    startSampleDevice();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kmachine::Verifier::Capture capture(machine().verifier());
    EXPECT_EQ(ioctl(h, sample::kIoctlUseCompleted, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    // One report comes from the use while a reference still holds the request, the other from the
    // use after it is freed. Comparing the whole list fixes both their number and their kind.
    EXPECT_EQ(capture.rules(), (std::vector<kmachine::Rule>{kmachine::Rule::UseAfterLastReference,
                                                            kmachine::Rule::UseAfterLastReference}));
    close(h);
}

TEST_F(Requests, ARequestNeverCompletedIsReportedAtShutdown) {
    startSampleDevice();
    HANDLE h = open();
    OVERLAPPED ov{};
    {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlKeep, nullptr, 0, nullptr, 0, &n, &ov));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    // The capture must be in place before the system goes down, because the report is made during
    // that teardown.
    kmachine::Verifier::Capture capture(machine().verifier());
    // Destroys the system while the driver still keeps the request. The fixture has no system
    // after this, so the test does not close the handle through it.
    system_.reset();
    bool reported = false;
    // Other reports may come up during the teardown; one that names the uncompleted request is
    // enough.
    for (const auto& v : capture.violations())
        reported |= v.objects.find("never completed") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);  // the application is not left waiting
}

// Echo copies min(input, output) bytes; the application's buffer beyond what
// the driver reported stays as it was.
struct BufferedCase {
    // Sizes that the application offers, not the sizes of the arrays in the test. expectBytes is
    // the smaller of the two.
    DWORD in, out;
    DWORD expectBytes;
};
class Buffered : public FrameworkTest, public ::testing::WithParamInterface<BufferedCase> {};

TEST_P(Buffered, CopiesInputInAndReportedOutputBack) {
    const BufferedCase c = GetParam();
    startSampleDevice();
    HANDLE h = open();
    // Larger than the largest case: with 16 bytes out, 8 bytes of the array remain behind them to
    // show an overrun.
    unsigned char in[16], out[24];
    // The input runs from 0x10 to 0x1F and so does not contain the filler 0xEE, which keeps copied
    // bytes apart from untouched ones.
    for (int i = 0; i < 16; ++i) in[i] = static_cast<unsigned char>(0x10 + i);
    std::memset(out, 0xEE, sizeof out);
    // 99 is not the result of any case, so an expected 0 proves that the count was written.
    DWORD bytes = 99;
    EXPECT_EQ(ioctl(h, sample::kIoctlEcho, in, c.in, out, c.out, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, c.expectBytes);
    for (DWORD i = 0; i < c.expectBytes; ++i) EXPECT_EQ(out[i], in[i]);
    // For the case of 8 in and 4 out, bytes 0 to 3 must be 0x10 to 0x13 and bytes 4 to 23 still
    // 0xEE, including those the application did not offer.
    for (DWORD i = c.expectBytes; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << i;
    close(h);
}

// Covers output shorter than input, input shorter than output, equal sizes, and an empty buffer on
// either side, where success with 0 bytes is expected.
INSTANTIATE_TEST_SUITE_P(Sizes, Buffered,
                         ::testing::Values(BufferedCase{8, 4, 4}, BufferedCase{4, 8, 4},
                                           BufferedCase{16, 16, 16}, BufferedCase{0, 8, 0},
                                           BufferedCase{8, 0, 0}));

TEST_F(Requests, ReportedBytesBeyondTheOutputAreCaughtAndClamped) {
    startSampleDevice();
    HANDLE h = open();
    // The driver reports as many bytes as this input says: 64, against the 8 bytes of output
    // offered below.
    ULONG claim = 64;
    unsigned char out[12];
    std::memset(out, 0xEE, sizeof out);
    kmachine::Verifier::Capture capture(machine().verifier());
    DWORD bytes = 0;
    EXPECT_EQ(ioctl(h, sample::kIoctlClaim, &claim, sizeof claim, out, 8, &bytes), STATUS_SUCCESS);
    // The application gets the clamped count and a successful status; the mistake shows up only in
    // the verifier's report.
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(out[8], 0xEE);  // nothing written past the 8 bytes the application offered
    EXPECT_EQ(capture.count(kmachine::Rule::InvalidParameter), 1u);
    close(h);
}

TEST_F(Requests, MissingOrShortBuffersAreTooSmall) {
    startSampleDevice();
    HANDLE h = open();
    unsigned char two[2] = {};
    // The claim control needs a 4-byte ULONG as input, so 2 bytes are short and none is missing.
    // The bitness control needs the same room in its output.
    EXPECT_EQ(ioctl(h, sample::kIoctlClaim, two, 2, nullptr, 0, nullptr), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ioctl(h, sample::kIoctlClaim, nullptr, 0, nullptr, 0, nullptr), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ioctl(h, sample::kIoctlBitness, nullptr, 0, two, 2, nullptr), STATUS_BUFFER_TOO_SMALL);
    close(h);
}

TEST_F(Requests, TheIoManagerRefusesWhatTheHandleOrMethodDoesNotAllow) {
    startSampleDevice();
    // The test calls the Win32 functions directly, so one scope has to cover them all, from
    // opening to closing the handle.
    kmachine::ProcessScope scope(&process());
    auto links = EnumerateDeviceInterfaces(sample::kInterface);
    ASSERT_EQ(links.size(), 1u);
    // Opened for reading alone, so that a control whose code demands write access is refused on
    // this handle.
    HANDLE readOnly = CreateFileW(reinterpret_cast<LPCWSTR>(links[0].c_str()), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    size_t before = sample::log().size();
    DWORD n;
    EXPECT_FALSE(DeviceIoControl(readOnly, sample::kIoctlNeedsWrite, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Refused for its transfer method, not for the access rights, hence a different error on the
    // same handle.
    EXPECT_FALSE(DeviceIoControl(readOnly, sample::kIoctlDirect, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    char one = 0;  // a length no system buffer could hold is refused before anything is read
    EXPECT_FALSE(DeviceIoControl(readOnly, sample::kIoctlEcho, &one, 0xFFFFFFFFu, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // The driver's log has not grown, so the refusals above left no trace of having reached the
    // driver.
    EXPECT_EQ(sample::log().size(), before);
    EXPECT_TRUE(CloseHandle(readOnly));
}

TEST_F(Requests, EveryPresentedRequestCarriesAFreshRequestContext) {
    startSampleDevice();
    HANDLE h = open();
    // The second round is the real check: the first request has dirtied its context by then, and a
    // context carried over would not give 1 again.
    for (int i = 0; i < 2; ++i) {
        ULONG seen = 9;
        EXPECT_EQ(ioctl(h, sample::kIoctlContext, nullptr, 0, &seen, sizeof seen, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(seen, 1u);  // present and zeroed, although the previous request dirtied its own
    }
    close(h);
}

TEST_F(Requests, ThirtyTwoBitCallersAreMarked) {
    startSampleDevice();
    // The device and driver are the same for both processes; only the caller differs, so the
    // answer has to come from the request itself.
    kmachine::Process& p32 = machine().createProcess(32);
    for (kmachine::Process* p : {&process(), &p32}) {
        HANDLE h = open(*p);
        ULONG bits = 0;
        // The process is passed along so that the control is issued in the context of the handle's
        // owner.
        EXPECT_EQ(ioctl(h, sample::kIoctlBitness, nullptr, 0, &bits, sizeof bits, nullptr, p),
                  STATUS_SUCCESS);
        EXPECT_EQ(bits, static_cast<ULONG>(p->bits()));
        close(h, p);
    }
}

// A request presented while its sender's call is still in the framework runs in the sender's
// process; one the driver forwards, or one held across a sleep and presented later from a framework
// thread, runs in no user process, where a user-mode handle resolves to nothing: the reference
// fails and the verifier reports it.
TEST_F(Requests, HandlesResolveOnlyInTheSendersContext) {
    wdfsim::NodeId node = startSampleDevice();
    kmachine::Process& other = machine().createProcess(64);
    HANDLE mine = open();
    HANDLE theirs = open(other);
    HANDLE event;
    {
        kmachine::ProcessScope scope(&process());
        // Created inside the sender's scope, so the handle exists in that process alone. Manual
        // reset keeps it signalled until the test resets it.
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
    }
    // The handle travels as a plain 64-bit number in the input buffer, so whether it means
    // anything depends on the process in which the driver resolves it.
    ULONG64 value = reinterpret_cast<uintptr_t>(event);
    // The other process has no such handle.
    EXPECT_EQ(ioctl(theirs, sample::kIoctlSignal, &value, sizeof value, nullptr, 0, nullptr, &other),
              STATUS_INVALID_HANDLE);
    // Presented at once: the sender's own handle.
    EXPECT_EQ(ioctl(mine, sample::kIoctlSignal, &value, sizeof value, nullptr, 0, nullptr), STATUS_SUCCESS);
    {
        kmachine::ProcessScope scope(&process());
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        // Reset so that the final check can tell whether one of the two later requests signalled
        // the event.
        EXPECT_TRUE(ResetEvent(event));
    }
    // Forwarded to another queue: presented outside the sender's process, though on its thread.
    {
        kmachine::Verifier::Capture capture(machine().verifier());
        // The same value that worked a moment ago now fails, and since the mistake lies in the
        // context, the verifier reports it besides the status.
        EXPECT_EQ(ioctl(mine, sample::kIoctlRelaySignal, &value, sizeof value, nullptr, 0, nullptr),
                  STATUS_INVALID_HANDLE);
        ASSERT_EQ(capture.violations().size(), 1u);
        EXPECT_EQ(capture.violations()[0].rule, kmachine::Rule::UserAccessOutsideProcess);
    }
    // Held across a sleep and presented after resume, outside the sender's process.
    ASSERT_EQ(system().sleep(node), STATUS_SUCCESS);
    // The request outlives the call that issues it, so its OVERLAPPED has to live until the resume
    // has completed it.
    OVERLAPPED ov{};
    {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(mine, sample::kIoctlSignal, &value, sizeof value, nullptr, 0, &n, &ov));
    }
    {
        kmachine::Verifier::Capture capture(machine().verifier());
        ASSERT_EQ(system().resume(node), STATUS_SUCCESS);
        // The held request is presented from a framework thread, which gets its turn only when the
        // machine runs.
        machine().runFor(kmachine::kMillisecond);
        ASSERT_EQ(capture.violations().size(), 1u);
        EXPECT_EQ(capture.violations()[0].rule, kmachine::Rule::UserAccessOutsideProcess);
        EXPECT_EQ(capture.violations()[0].place, "ObReferenceObjectByHandle");
    }
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_INVALID_HANDLE);
    {
        kmachine::ProcessScope scope(&process());
        // Still unsignalled, so neither the relayed nor the held request reached the event.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(event));
    }
    close(mine);
    close(theirs, &other);
}

// --- driver-created requests ---

struct Routine {
    // Adds up over completions, while the other fields hold the latest one, so a test can tell a
    // missing or doubled completion from a wrong result.
    int calls = 0;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    KIRQL irql = PASSIVE_LEVEL;
};

// Declaring the function through the WDF role type makes the compiler check the definition against
// the signature the framework expects.
EVT_WDF_REQUEST_COMPLETION_ROUTINE onComplete;
VOID onComplete(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    // The context is the address given to WdfRequestSetCompletionRoutine, here the fixture's
    // routine_, which must outlive every send.
    auto* r = static_cast<Routine*>(context);
    r->calls++;
    r->status = params->IoStatus.Status;
    r->information = params->IoStatus.Information;
    r->irql = kmachine::currentIrql();
}

// SetUp() leaves a request ready to send to a loopback target, and the tests steer the outcome
// through loopback_ (delay, hold, refuse, atOnce) and read it from routine_.
class Sends : public FrameworkTest {
  protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        node_ = startSampleDevice();
        // The target comes first because the request is created for it; the completion routine and
        // the format follow, and only then can the request be sent.
        ASSERT_EQ(wdfsim::createLoopbackTarget(system().functionDevice(node_), &target_, &loopback_),
                  STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target_, &request_), STATUS_SUCCESS);
        WdfRequestSetCompletionRoutine(request_, onComplete, &routine_);
        // The 24 comes back as the information value of a successful completion, which the tests
        // check.
        wdfsim::formatForLoopback(request_, 24);
    }
    void TearDown() override {
        // The test created the request and deletes it itself, while the system it belongs to still
        // exists.
        WdfObjectDelete(request_);
        FrameworkTest::TearDown();
    }
    wdfsim::NodeId node_ = 0;
    WDFIOTARGET target_ = nullptr;
    wdfsim::Loopback* loopback_ = nullptr;
    WDFREQUEST request_ = nullptr;
    Routine routine_;
};

TEST_F(Sends, AnAcceptedSendCompletesOnceAtDispatchLevel) {
    loopback_->delay = kmachine::kMillisecond;
    ASSERT_TRUE(WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS));
    EXPECT_EQ(routine_.calls, 0);  // asynchronous: nothing before the machine runs
    machine().runFor(10 * kmachine::kMillisecond);
    EXPECT_EQ(routine_.calls, 1);
    EXPECT_EQ(routine_.status, STATUS_SUCCESS);
    EXPECT_EQ(routine_.information, 24u);
    EXPECT_EQ(routine_.irql, DISPATCH_LEVEL);
    EXPECT_EQ(WdfRequestGetStatus(request_), STATUS_SUCCESS);
}

// A lower driver that completes in its dispatch routine: the completion routine runs inside
// WdfRequestSend, on the sender's thread and at its IRQL (here DISPATCH_LEVEL under a spin lock,
// as the engine sends); deferred, it is a later machine event like every other.
TEST_F(Sends, AnImmediateCompletionRunsInsideTheSendUnlessDeferred) {
    loopback_->atOnce = true;
    // Holding a spin lock raises the thread to DISPATCH_LEVEL, which makes the IRQL of an inline
    // completion visible.
    WDFSPINLOCK lock = sample::contextOf(system().functionDevice(node_))->lock;
    for (auto mode : {wdfsim::ImmediateCompletion::Inline, wdfsim::ImmediateCompletion::Deferred}) {
        SCOPED_TRACE(static_cast<int>(mode));
        wdfsim::setImmediateCompletion(mode);
        // Cleared in each round so that the counts of the two modes do not add up.
        routine_ = Routine{};
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestReuse(request_, &reuse), STATUS_SUCCESS);
        // A reused request has lost its completion routine and its format, so both are set again
        // before the send.
        WdfRequestSetCompletionRoutine(request_, onComplete, &routine_);
        wdfsim::formatForLoopback(request_, 24);
        WdfSpinLockAcquire(lock);
        const bool sent = WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS);
        // Read before the lock is released and before the machine runs, so it counts only
        // completions that ran inside the send.
        const int callsInside = routine_.calls;
        WdfSpinLockRelease(lock);
        EXPECT_TRUE(sent);
        EXPECT_EQ(callsInside, mode == wdfsim::ImmediateCompletion::Inline ? 1 : 0);
        machine().runFor(kmachine::kMillisecond);
        // Both modes end with one call: 1 inside the send and 0 later when inline, 0 and then 1
        // when deferred.
        EXPECT_EQ(routine_.calls, 1);
        EXPECT_EQ(routine_.irql, DISPATCH_LEVEL);
        EXPECT_EQ(routine_.information, 24u);
    }
    // The loop leaves the mode at Deferred; putting Inline back keeps that from carrying over to
    // later tests.
    wdfsim::setImmediateCompletion(wdfsim::ImmediateCompletion::Inline);
}

TEST_F(Sends, ARefusedSendNeverCompletes) {
    // The target refuses it, then the framework's own fault site does.
    for (NTSTATUS expected : {STATUS_INVALID_DEVICE_REQUEST, STATUS_INSUFFICIENT_RESOURCES}) {
        SCOPED_TRACE(expected);
        // Each round uses one source of refusal, and the differing statuses show which of them
        // answered.
        if (expected == STATUS_INVALID_DEVICE_REQUEST)
            loopback_->refuse = expected;
        else
            machine().faults().failNth("wdf.request.send", 1);
        EXPECT_FALSE(WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS));
        EXPECT_EQ(WdfRequestGetStatus(request_), expected);
        // A full second of machine time gives a wrongly queued completion the chance to show up.
        machine().runFor(kmachine::kSecond);
        EXPECT_EQ(routine_.calls, 0);
        // Lifted here so that in the second round the failure can come only from the injected
        // fault.
        loopback_->refuse = STATUS_SUCCESS;
    }
    // After the refusals the same request is still usable.
    ASSERT_TRUE(WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS));
    machine().runFor(kmachine::kSecond);
    EXPECT_EQ(routine_.calls, 1);
}

TEST_F(Sends, AReusedRequestIsSentAgain) {
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS));
        machine().runFor(kmachine::kMillisecond);
        // The count is not cleared between rounds, so it equals the round number if each send
        // completed exactly once.
        EXPECT_EQ(routine_.calls, round);
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestReuse(request_, &reuse), STATUS_SUCCESS);
        WdfRequestSetCompletionRoutine(request_, onComplete, &routine_);
        wdfsim::formatForLoopback(request_, 24);
    }
    // Reusing or resending while it is out is a driver bug, refused.
    loopback_->hold = true;
    ASSERT_TRUE(WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS));
    kmachine::Verifier::Capture capture(machine().verifier());
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestReuse(request_, &reuse), STATUS_INVALID_DEVICE_STATE);
    EXPECT_FALSE(WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS));
    // One report for the reuse and one for the second send.
    EXPECT_EQ(capture.count(kmachine::Rule::InvalidParameter), 2u);
    loopback_->finishHeld(STATUS_SUCCESS);
    machine().runFor(kmachine::kMillisecond);
    // Three rounds and the held send make 4; the refused send added no completion and did not
    // disturb the one under way.
    EXPECT_EQ(routine_.calls, 4);
}

TEST_F(Sends, AStoppedTargetHoldsSendsAndCancelsThemOnStop) {
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    // A stopped target still accepts the send, so TRUE here does not mean that the request has
    // gone to the device.
    ASSERT_TRUE(WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS));
    machine().runFor(kmachine::kSecond);
    EXPECT_EQ(routine_.calls, 0);  // held while stopped
    ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
    machine().runFor(kmachine::kMillisecond);
    EXPECT_EQ(routine_.calls, 1);

    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestReuse(request_, &reuse), STATUS_SUCCESS);
    WdfRequestSetCompletionRoutine(request_, onComplete, &routine_);
    // Keeps the request at the target, so that it is the stop that ends it and not a normal
    // completion.
    loopback_->hold = true;
    ASSERT_TRUE(WdfRequestSend(request_, target_, WDF_NO_SEND_OPTIONS));
    WdfIoTargetStop(target_, WdfIoTargetCancelSentIo);  // returns once the request is back
    // Checked without running the machine, because the completion routine has run by the time the
    // stop returns.
    EXPECT_EQ(routine_.calls, 2);
    EXPECT_EQ(routine_.status, STATUS_CANCELLED);
}

TEST_F(Sends, ASynchronousSendTimesOut) {
    // The target does not answer, which leaves the timeout as the only way for the send to end.
    loopback_->hold = true;
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(20));
    kmachine::Time start = machine().now();
    // TRUE says that the request was sent, not that it succeeded; the timeout shows only in the
    // request's status.
    EXPECT_TRUE(WdfRequestSend(request_, target_, &options));
    EXPECT_EQ(WdfRequestGetStatus(request_), STATUS_IO_TIMEOUT);
    EXPECT_GE(machine().now() - start, 20 * kmachine::kMillisecond);
    EXPECT_EQ(routine_.calls, 0);  // synchronous sends run no completion routine

    // A refused synchronous send reports FALSE, also after an earlier send that went through.
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestReuse(request_, &reuse), STATUS_SUCCESS);
    // The earlier timed-out send returned TRUE, so this checks that the result of a synchronous
    // send belongs to the current attempt.
    machine().faults().failNth("wdf.request.send", 1);
    EXPECT_FALSE(WdfRequestSend(request_, target_, &options));
    EXPECT_EQ(WdfRequestGetStatus(request_), STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
