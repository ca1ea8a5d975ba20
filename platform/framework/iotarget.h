// The seam between the framework's requests and the I/O targets that carry
// them (USB pipes, the USB target device, test targets). Any IRQL <= DISPATCH_LEVEL
// unless noted.
#pragma once

#include <deque>
#include <vector>

#include "object.h"
#include "request.h"

namespace wdfsim {

class Device;

// An I/O target. This base keeps what every target shares: the started/stopped
// state, the requests delivered and not yet completed, the requests accepted
// while stopped, and the exactly-once completion through the machine. A target
// implementation derives from it and overrides deliver() and, if it can end a
// transfer early, cancel().
//
// Life of an asynchronous send (WdfRequestSend without options):
//  1. The framework checks the request (driver-owned, not already sent), asks
//     the "wdf.request.send" fault site, and refuses a deleted/closed target.
//     A refusal returns FALSE with the request's status set; no completion runs.
//  2. If the target is stopped the request is held (accepted, TRUE) and
//     delivered when the target starts again.
//  3. deliver(request) hands it to the implementation. Returning a failure
//     status means "not sent" (FALSE, no completion). Returning success or
//     STATUS_PENDING means the target owns it and will call complete() once.
//  4. complete(request, status, information), from any thread and IRQL,
//     records the result and posts one DISPATCH_LEVEL machine event that runs
//     the completion routine (request, target, &completionParams, context).
//     A second complete() of the same send is a verifier violation and ignored.
// Synchronous sends (WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, and sendSynchronously
// for the *Synchronously DDIs) run the same path but wait with the machine's
// blocking primitive at PASSIVE_LEVEL instead of running the completion routine;
// a time-out cancels the request and waits for the target to give it back.
class IoTarget : public Object {
  public:
    // What a target is, for handle checks that must tell the USB objects apart
    // without a run-time type look-up.
    enum class Kind : uint8_t { Other, UsbDevice, UsbPipe };

    // device: the device the target belongs to (its parent unless attributes
    // name another). A new target is started.
    explicit IoTarget(Device* device, Kind kind = Kind::Other);

    [[nodiscard]] static IoTarget* from(WDFIOTARGET handle, const char* place) {
        return Object::as<IoTarget>(handle, ObjectType::IoTarget, place);
    }
    [[nodiscard]] WDFIOTARGET wdfHandle() const { return handleAs<WDFIOTARGET>(); }
    [[nodiscard]] Device* device() const { return device_; }
    [[nodiscard]] Kind kind() const { return kind_; }

    // --- for implementations ---
    // Takes a formatted request. Success/STATUS_PENDING: complete() follows
    // exactly once. Failure: the request was not sent.
    [[nodiscard]] virtual NTSTATUS deliver(Request& request) = 0;
    // Asks the implementation to end a delivered request soon; it still reports
    // it through complete() (normally STATUS_CANCELLED). The default completes
    // it at once with STATUS_CANCELLED.
    virtual void cancel(Request& request);
    // Told when the target has started (held requests already delivered), when
    // it is about to stop (state already Stopped, nothing cancelled yet) and when
    // the stop has finished (after the action's cancel and wait).
    virtual void onStarted() {}
    virtual void onStopping(WDF_IO_TARGET_SENT_IO_ACTION /*action*/) {}
    virtual void onStopped(WDF_IO_TARGET_SENT_IO_ACTION /*action*/) {}
    // The action a stop asked for becomes this target's (a pipe with a continuous reader always
    // cancels and waits).
    [[nodiscard]] virtual WDF_IO_TARGET_SENT_IO_ACTION stopAction(WDF_IO_TARGET_SENT_IO_ACTION action) const {
        return action;
    }

    // Ends a delivered request; see above. Any thread, any IRQL.
    void complete(Request& request, NTSTATUS status, ULONG_PTR information);
    // The same for a USB target: the request's completion parameters name usb (kept by the
    // target in the request's targetStorage), set in the same step.
    void complete(Request& request, NTSTATUS status, ULONG_PTR information,
                  PWDF_USB_REQUEST_COMPLETION_PARAMS usb);

    // The same, from inside deliver() on the sender's thread, for a request the target ends at
    // once: with immediateCompletion() Inline the completion routine runs now, before the send
    // returns; Deferred posts it like complete().
    void completeAtOnce(Request& request, NTSTATUS status, ULONG_PTR information,
                        PWDF_USB_REQUEST_COMPLETION_PARAMS usb = nullptr);

    // --- framework operations, also used by the USB DDIs ---
    // WdfRequestSend.
    BOOLEAN send(Request& request, const WDF_REQUEST_SEND_OPTIONS* options, const char* place);
    // Sends and waits (PASSIVE_LEVEL); returns the request's final status.
    // timeout in 100 ns units (negative relative, 0 = none). With
    // ignoreTargetState the request is delivered even while stopped.
    [[nodiscard]] NTSTATUS sendSynchronously(Request& request, LONGLONG timeout, bool ignoreTargetState,
                                             const char* place);
    // A framework-owned request for a synchronous DDI called without one; the
    // caller deletes it with deleteByFramework() after use.
    [[nodiscard]] static Request* makeInternalRequest(NTSTATUS* status);

    [[nodiscard]] NTSTATUS start();
    // PASSIVE_LEVEL when the action waits.
    void stop(WDF_IO_TARGET_SENT_IO_ACTION action);
    [[nodiscard]] WDF_IO_TARGET_STATE state() const;
    // Requests delivered and not yet completed back.
    [[nodiscard]] size_t outstanding() const;
    // WdfRequestCancelSentRequest.
    bool cancelSent(Request& request);
    // Cancels every delivered request and waits (PASSIVE_LEVEL) until all are back; held ones
    // stay held.
    void cancelSentIo(const char* what);

  protected:
    void onDelete() override;

  private:
    // complete() with the framework lock held: false when the request is not this target's to
    // complete (reported).
    bool recordCompletion(Request& request, NTSTATUS status, ULONG_PTR information);
    static void runCompletion(void* request);
    static void runTimeout(void* request);
    void finishCompletion(Request& request);
    // Checks and marks the request sent; synchronous and forget are its send's mode. With
    // registerNow the request is also held or counted delivered in the same step (see
    // deliverOrHold), and *held tells which.
    NTSTATUS prepare(Request& request, const char* place, bool synchronous, bool forget,
                     bool registerNow = false, bool ignoreTargetState = false, bool* held = nullptr);
    NTSTATUS deliverOrHold(Request& request, bool ignoreTargetState);
    // The framework lock held: holds the request while the target is stopped (true), or counts it
    // delivered (false).
    bool holdOrRegister(Request& request, bool ignoreTargetState);
    // Hands a registered request to deliver(); undoes the send when it is refused.
    NTSTATUS deliverRegistered(Request& request);
    void failUndelivered(Request& request, NTSTATUS status);
    void cancelEverything();
    void waitIdle(const char* what);

    Device* const device_;
    const Kind kind_;
    WDF_IO_TARGET_STATE state_ = WdfIoTargetStarted;  // frameworkLock
    std::vector<Request*> delivered_;                 // frameworkLock; referenced while here
    std::deque<Request*> held_;                       // frameworkLock; accepted while stopped
};

// A target of the platform's own for tests and samples: completes every
// request after a fixed virtual delay with a fixed status and the request's
// formatted length as information; can hold requests until told to finish them.
class LoopbackTarget final : public IoTarget, public Loopback {
  public:
    explicit LoopbackTarget(Device* device) : IoTarget(device) {}
    NTSTATUS deliver(Request& request) override;
    void cancel(Request& request) override;
    void finishHeld(NTSTATUS status) override;

    std::vector<Request*> pending;  // held requests; frameworkLock
};

}  // namespace wdfsim
