// What the framework enforces on USB pipes and their continuous readers: a reader's pipe is never
// removed while the reader runs, every stop of a reader pipe cancels and waits, a stop that waits is
// called at PASSIVE_LEVEL, a reset cancels what was sent first, a read cancelled while the pipe runs
// ends the reader, and a reader's transfer length is whole packets; a request the host stack refuses
// at once completes inside WdfRequestSend.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/framework.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "usbfixture.h"

namespace usbtest {
namespace {

int g_reads = 0;
int g_failures = 0;

EVT_WDF_USB_READER_COMPLETION_ROUTINE onRead;
VOID onRead(WDFUSBPIPE, WDFMEMORY, size_t, WDFCONTEXT) {
    ++g_reads;
}
EVT_WDF_USB_READERS_FAILED onFailed;
BOOLEAN onFailed(WDFUSBPIPE, NTSTATUS, USBD_STATUS) {
    ++g_failures;
    return TRUE;
}

class PipeRules : public UsbFixture {
  protected:
    void SetUp() override {
        UsbFixture::SetUp();
        g_reads = 0;
        g_failures = 0;
        iface = configure();
        in = pipe(iface, 0x81);
        ASSERT_NE(in, nullptr);
    }
    WDFIOTARGET inTarget() const { return WdfUsbTargetPipeGetIoTarget(in); }
    NTSTATUS configureReader(size_t length) {
        WDF_USB_CONTINUOUS_READER_CONFIG config;
        WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, &onRead, nullptr, length);
        config.EvtUsbTargetPipeReadersFailed = &onFailed;
        config.NumPendingReads = 1;
        return WdfUsbTargetPipeConfigContinuousReader(in, &config);
    }
    void startReader() {
        ASSERT_EQ(configureReader(512), STATUS_SUCCESS);
        ASSERT_EQ(WdfIoTargetStart(inTarget()), STATUS_SUCCESS);
        run(kmachine::kMillisecond);
        ASSERT_EQ(m_bus->inFlight(), 1u);  // the reader's read waits on the device
    }
    NTSTATUS selectSetting(UCHAR index) {
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS setting;
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&setting, index);
        return WdfUsbInterfaceSelectSetting(iface, WDF_NO_OBJECT_ATTRIBUTES, &setting);
    }
    static std::vector<std::string> places(const kmachine::Verifier::Capture& capture) {
        std::vector<std::string> p;
        for (const auto& v : capture.violations()) p.push_back(v.place);
        return p;
    }
    WDFUSBINTERFACE iface = nullptr;
    WDFUSBPIPE in = nullptr;
};

TEST_F(PipeRules, APipeRemovedWhileItsReaderRunsIsReportedAndAStoppedOneIsNot) {
    startReader();
    {
        kmachine::Verifier::Capture capture(machine().verifier());
        ASSERT_EQ(selectSetting(1), STATUS_SUCCESS);
        EXPECT_EQ(places(capture), std::vector<std::string>{"WDFUSBPIPE removal"});
    }
    in = pipe(iface, 0x81);
    startReader();
    WdfIoTargetStop(inTarget(), WdfIoTargetCancelSentIo);
    ASSERT_EQ(selectSetting(1), STATUS_SUCCESS);  // the fixture fails on any report
    // A reader configured but never started is not running either.
    in = pipe(iface, 0x81);
    ASSERT_EQ(configureReader(512), STATUS_SUCCESS);
    ASSERT_EQ(selectSetting(1), STATUS_SUCCESS);
}

TEST_F(PipeRules, EveryStopOfAReaderPipeCancelsAndWaits) {
    for (auto action : {WdfIoTargetLeaveSentIoPending, WdfIoTargetWaitForSentIoToComplete}) {
        SCOPED_TRACE(action);
        if (WdfIoTargetGetState(inTarget()) != WdfIoTargetStarted) {
            ASSERT_EQ(WdfIoTargetStart(inTarget()), STATUS_SUCCESS);
            run(kmachine::kMillisecond);
        } else {
            startReader();
        }
        ASSERT_EQ(m_bus->inFlight(), 1u);
        WdfIoTargetStop(inTarget(), action);  // would wait for ever for a read the device never answers
        EXPECT_EQ(m_bus->inFlight(), 0u);
        EXPECT_EQ(WdfIoTargetGetState(inTarget()), WdfIoTargetStopped);
    }
}

TEST_F(PipeRules, AStopThatCancelsOrWaitsAbovePassiveLevelIsReported) {
    WDFUSBPIPE out = pipe(iface, 0x01);
    startReader();
    struct Case {
        WDFIOTARGET target;
        WDF_IO_TARGET_SENT_IO_ACTION action;
        bool reported;
    };
    const Case cases[] = {{WdfUsbTargetPipeGetIoTarget(out), WdfIoTargetLeaveSentIoPending, false},
                          {WdfUsbTargetPipeGetIoTarget(out), WdfIoTargetCancelSentIo, true},
                          {WdfUsbTargetPipeGetIoTarget(out), WdfIoTargetWaitForSentIoToComplete, true},
                          {inTarget(), WdfIoTargetLeaveSentIoPending, true}};  // a reader pipe always waits
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        kmachine::Verifier::Capture capture(machine().verifier());
        KIRQL old = kmachine::raiseIrql(DISPATCH_LEVEL, "test");
        WdfIoTargetStop(c.target, c.action);
        kmachine::lowerIrql(old, "test");
        EXPECT_EQ(places(capture),
                  c.reported ? std::vector<std::string>{"WdfIoTargetStop"} : std::vector<std::string>{});
        ASSERT_EQ(WdfIoTargetStart(c.target), STATUS_SUCCESS);
    }
    run(kmachine::kMillisecond);
    WdfIoTargetStop(inTarget(), WdfIoTargetCancelSentIo);
}

TEST_F(PipeRules, AResetCancelsTheReadersReadWhichEndsTheReaderUntilTheNextStart) {
    startReader();
    ASSERT_EQ(WdfUsbTargetPipeResetSynchronously(in, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS), STATUS_SUCCESS);
    run(kmachine::kMillisecond);
    EXPECT_EQ(m_bus->inFlight(), 0u);
    m_dev.port->queueBulkIn(0x81, {0x42});
    run(5 * kmachine::kMillisecond);
    EXPECT_EQ(g_reads, 0);
    EXPECT_EQ(g_failures, 0);  // a cancellation is no failure
    EXPECT_EQ(WdfIoTargetGetState(inTarget()), WdfIoTargetStarted);
    // A stop and start brings it back.
    WdfIoTargetStop(inTarget(), WdfIoTargetCancelSentIo);
    ASSERT_EQ(WdfIoTargetStart(inTarget()), STATUS_SUCCESS);
    run(2 * kmachine::kMillisecond);
    EXPECT_EQ(g_reads, 1);
    WdfIoTargetStop(inTarget(), WdfIoTargetCancelSentIo);
}

TEST_F(PipeRules, AReadersTransferLengthIsWholePackets) {
    {
        kmachine::Verifier::Capture capture(machine().verifier());
        EXPECT_EQ(configureReader(100), STATUS_INVALID_BUFFER_SIZE);
        EXPECT_EQ(configureReader(513), STATUS_INVALID_BUFFER_SIZE);
        EXPECT_EQ(capture.violations().size(), 2u);
    }
    EXPECT_EQ(configureReader(1024), STATUS_SUCCESS);
}

struct Completion {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = USBD_STATUS_PENDING;
};
EVT_WDF_REQUEST_COMPLETION_ROUTINE onCompleted;
VOID onCompleted(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    auto* c = static_cast<Completion*>(context);
    ++c->calls;
    c->status = params->IoStatus.Status;
    if (params->Parameters.Usb.Completion != nullptr) c->usbd = params->Parameters.Usb.Completion->UsbdStatus;
}

// The host stack refuses an URB it cannot take at once: the completion routine has run when
// WdfRequestSend returns; with deferred immediate completions it runs as a later event.
TEST_F(PipeRules, AnImmediateRefusalCompletesInsideWdfRequestSendUnlessDeferred) {
    WDFUSBPIPE out = pipe(iface, 0x01);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = g_driver.driver;
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(out), &request), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    WDFMEMORY memory = nullptr;
    void* buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0x74736554, sizeof(URB), &memory, &buffer),
              STATUS_SUCCESS);
    for (auto mode : {wdfsim::ImmediateCompletion::Inline, wdfsim::ImmediateCompletion::Deferred}) {
        SCOPED_TRACE(static_cast<int>(mode));
        wdfsim::setImmediateCompletion(mode);
        auto* urb = static_cast<PURB>(buffer);
        std::memset(urb, 0, sizeof(URB));
        urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        urb->UrbHeader.Function = 0x7FFF;  // no such function
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
        ASSERT_EQ(WdfUsbTargetPipeFormatRequestForUrb(out, request, memory, nullptr), STATUS_SUCCESS);
        Completion c;
        WdfRequestSetCompletionRoutine(request, &onCompleted, &c);
        EXPECT_TRUE(WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(out), WDF_NO_SEND_OPTIONS));
        EXPECT_EQ(c.calls, mode == wdfsim::ImmediateCompletion::Inline ? 1 : 0);
        run(kmachine::kMillisecond);
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(c.usbd, USBD_STATUS_INVALID_URB_FUNCTION);
    }
    wdfsim::setImmediateCompletion(wdfsim::ImmediateCompletion::Inline);
    WdfObjectDelete(request);
}

}  // namespace
}  // namespace usbtest
