// The framework queue behind WDFQUEUE: holds requests, presents them to the
// driver (parallel, sequential) or lets the driver retrieve them (manual),
// power-managed holding, cancellation and purge. Any IRQL <= DISPATCH_LEVEL;
// purge waits at PASSIVE_LEVEL.
#pragma once

#include <deque>
#include <vector>

#include "object.h"
#include "request.h"

namespace wdfsim {

class Device;

class Queue final : public Object {
  public:
    Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config);

    [[nodiscard]] static Queue* from(WDFQUEUE handle, const char* place) {
        return Object::as<Queue>(handle, ObjectType::Queue, place);
    }
    [[nodiscard]] WDFQUEUE wdfHandle() const { return handleAs<WDFQUEUE>(); }

    Device* const device;
    const WDF_IO_QUEUE_CONFIG config;
    const bool powerManaged;  // resolved from the config's tri-state

    // Takes a request in (from an application or WdfRequestForwardToIoQueue).
    // A queue that does not accept refuses: STATUS_INVALID_DEVICE_STATE for an
    // application's request (the I/O manager completes it with that status),
    // STATUS_WDF_BUSY for a forwarded one (the driver keeps it).
    [[nodiscard]] NTSTATUS enqueue(Request& request, bool forwarded);
    // Presents what waits, as far as the queue's state and dispatch type allow.
    void dispatch();

    void start();
    // Stops presenting; stopComplete (optional) runs once the driver holds
    // none of the queue's requests.
    void stop(PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context);
    // Refuses new requests, cancels waiting ones, waits for driver-owned ones.
    void purgeSynchronously();
    // The device is being removed: refuses new requests and cancels the waiting ones (a request
    // held by a power-managed queue would otherwise wait for a D0 entry that never comes).
    void purgeForRemoval();
    [[nodiscard]] WDF_IO_QUEUE_STATE state(ULONG* queued, ULONG* driverOwned) const;
    // The device re-entered D0: a power-managed queue presents again, and the
    // requests the driver acknowledged at the stop get EvtIoResume.
    void powerResume();
    // The device leaves D0 (purge false: power-managed queues hold) or goes
    // away (purge true: the queue refuses new requests and cancels waiting
    // ones). Every request the driver owns from the queue and has not
    // acknowledged gets EvtIoStop. The caller waits for powerIdle().
    void powerStop(bool purge);
    // True once the driver owns none of the queue's requests other than those
    // it acknowledged with WdfRequestStopAcknowledge.
    [[nodiscard]] bool powerIdle() const;
    [[nodiscard]] ULONG unacknowledged() const;  // frameworkLock
    // WdfRequestStopAcknowledge: the driver keeps the request across the stop,
    // or (requeue) gives it back to the front of the queue.
    void acknowledgeStop(Request& request, bool requeue);

    // Manual retrieval.
    [[nodiscard]] NTSTATUS retrieveNext(Request** request);
    [[nodiscard]] NTSTATUS find(Request* previous, WDFFILEOBJECT file, PWDF_REQUEST_PARAMETERS parameters,
                                Request** found);
    [[nodiscard]] NTSTATUS retrieveFound(Request* found, Request** request);

    // A waiting request is cancelled (the application cancelled it or closed
    // its handle). False when it is not waiting here.
    bool cancelWaiting(Request& request);
    // Cancels every waiting request of a file object.
    void cancelFile(FileObject* file);

    // The driver completed (or forwarded away) a request this queue presented.
    void driverReleased(Request& request);

  protected:
    void onDelete() override;

  private:
    void present(Request& request);
    void cancelled(Request& request);

    void took(Request& request);  // frameworkLock: the request is the driver's now

    std::deque<Request*> waiting_;  // frameworkLock; each referenced while here
    std::vector<Request*> owned_;   // presented or retrieved, not completed; frameworkLock
    ULONG acknowledged_ = 0;        // of owned_, acknowledged at a stop; frameworkLock
    bool accepting_ = true;         // frameworkLock
    bool dispatching_ = true;       // frameworkLock
    bool powerHeld_ = false;        // frameworkLock
    PFN_WDF_IO_QUEUE_STATE stopComplete_ =
        nullptr;  // a stop waiting for the driver's requests; frameworkLock
    WDFCONTEXT stopContext_ = nullptr;
};

}  // namespace wdfsim
