// The framework request behind WDFREQUEST: an I/O control presented from an
// application, or a request the driver created to send to an I/O target.
// Any IRQL <= DISPATCH_LEVEL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object.h"

namespace kmachine {
class Process;
}

namespace wdfsim {

class IoTarget;
class Queue;
class FileObject;

// How a request is formatted for its next send. A target's format functions
// (WdfUsbTargetPipeFormatRequestForUrb, ...) fill it; WdfRequestReuse clears it.
// Plain data so that formatting on the audio path allocates nothing.
struct RequestFormat {
    WDF_REQUEST_TYPE type = WdfRequestTypeNoFormat;
    IoTarget* target = nullptr;  // formatted for this target; null = not formatted
    PVOID urb = nullptr;         // the URB a USB format names
    WDFMEMORY memory = nullptr;  // the data buffer's memory object, if any
    PVOID buffer = nullptr;      // the data buffer (inside memory, or the caller's)
    size_t length = 0;           // bytes of the data buffer
    ULONG ioControlCode = 0;
    uintptr_t targetData[4] = {};  // the target's own per-send values
};

class Request final : public Object {
  public:
    enum class Origin {
        Io,        // presented by the framework (an application's I/O control, an open)
        Driver,    // WdfRequestCreate; the driver deletes it
        Internal,  // made by the framework for its own synchronous sends
    };
    enum class State {
        Idle,       // created, reused or completed back to the driver; may be sent
        Queued,     // waiting in a framework queue
        Owned,      // presented to or retrieved by the driver, not completed yet
        Sent,       // with a target
        Completed,  // a presented request after WdfRequestComplete
    };

    Request(Origin origin, IoTarget* defaultTarget);
    ~Request() override;

    // Request memory comes from a lookaside list, as in the framework itself: the next request
    // takes the memory of the one freed last, so a handle kept past its request's end names the
    // next request (and WdfObjectReference is what keeps an address from being reused).
    static void* operator new(size_t size);
    static void operator delete(void* memory, size_t size);

    [[nodiscard]] Origin origin() const { return origin_; }
    // The request of a handle the driver may use: a presented request that has been completed
    // (alive only through a reference) is reported, as is a freed one, and gives null.
    [[nodiscard]] static Request* from(WDFREQUEST handle, const char* place) {
        Request* r = fromReferenced(handle, place);
        if (r == nullptr || r->origin_ != Origin::Io) return r;
        return notCompleted(r, place);
    }
    // The same, accepting a completed presented request: for the DDIs a driver may call with a
    // handle it holds a reference on (a found request that has left its queue since).
    [[nodiscard]] static Request* fromReferenced(WDFREQUEST handle, const char* place) {
        return Object::as<Request>(handle, ObjectType::Request, place);
    }
    [[nodiscard]] WDFREQUEST wdfHandle() const { return handleAs<WDFREQUEST>(); }

    // --- status (frameworkLock) ---
    State state = State::Idle;
    NTSTATUS status = STATUS_SUCCESS;  // WdfRequestGetStatus
    ULONG_PTR information = 0;         // bytes, as WdfRequestSetInformation / the target report

    // --- presented I/O (fixed before presentation) ---
    WDF_REQUEST_TYPE type = WdfRequestTypeNoFormat;
    ULONG ioControlCode = 0;
    size_t inputLength = 0;             // bytes the application passed in
    size_t outputLength = 0;            // bytes the application can take back
    std::vector<uint8_t> systemBuffer;  // max(input, output) bytes, input copied in
    FileObject* file = nullptr;         // the handle's file object (referenced)
    bool from32BitProcess = false;
    kmachine::Process* process = nullptr;  // the sender; callercontext.h says when code runs in it
    bool inCallerContext = false;          // the driver's from EvtIoInCallerContext, not queued yet
    KPROCESSOR_MODE requestorMode = UserMode;
    Queue* queue = nullptr;  // the queue holding or having presented it; frameworkLock
    bool cancelled = false;  // the application cancelled it; frameworkLock
    // The driver acknowledged its queue's power stop (WdfRequestStopAcknowledge); frameworkLock.
    bool stopAcknowledged = false;
    // Told once when the driver (or the framework) completes a presented request.
    void (*onIoCompleted)(Request& request, void* context) = nullptr;
    void* onIoCompletedContext = nullptr;

    // --- sending (frameworkLock) ---
    IoTarget* const defaultTarget;  // WdfRequestCreate's IoTarget, may be null
    RequestFormat format;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine = nullptr;
    WDFCONTEXT completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completionParams{};  // a target fills Type and Parameters
    IoTarget* sentTo = nullptr;                        // while Sent
    bool synchronous = false;                          // the sender waits; no completion routine runs
    bool forget = false;           // sent with SEND_AND_FORGET: no completion routine runs
    bool syncDone = false;         // machine dispatcher lock
    bool targetCompleted = false;  // the target has reported this send; guards exactly-once
    bool cancelRequested = false;  // WdfRequestCancelSentRequest or a target stop asked to end it
    bool heldByTarget = false;     // accepted while the target was stopped, not delivered yet
    uint64_t sendSequence = 0;     // counts sends, for the target's bookkeeping
    uint64_t timeoutSequence = 0;  // the send a pending time-out belongs to
    // Storage for a target's per-request records (e.g. USB completion params),
    // so completing a request allocates nothing.
    alignas(16) unsigned char targetStorage[128] = {};

  protected:
    void onDelete() override;

  private:
    // from() for a presented request: null (reported) once it has been completed.
    [[gnu::noinline]] static Request* notCompleted(Request* r, const char* place);
    const Origin origin_;
};

// Presented requests that exist now (queued, with the driver, or completed and
// still referenced), for the never-completed check.
std::vector<Request*> liveIoRequests();

// "WDFREQUEST <address>", for messages about one request.
std::string describe(const Request& r);

// Completes a presented request (WdfRequestComplete...): exactly once; a second
// completion or one of a request the driver does not own is reported.
void completeIoRequest(Request& request, NTSTATUS status, ULONG_PTR information, const char* place);

}  // namespace wdfsim
