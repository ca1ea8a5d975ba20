// The I/O manager: create through the PnP manager's device interfaces, buffered device controls
// made into framework requests for the default queue, cancellation of the ones still queued.
// PASSIVE_LEVEL callers; completions arrive at the completing IRQL.
#include "control/iomanager.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "control/object.h"
#include "control/process.h"
#include "control/system.h"
#include "callercontext.h"
#include "device.h"
#include "fileobject.h"
#include "queue.h"
#include "request.h"

namespace wdfsim::io {
namespace {

// A device control in flight. The file is referenced until the request completes.
struct InFlight {
    Request* request = nullptr;
    KernelFile* file = nullptr;
    const kmachine::Process* process = nullptr;
    DeviceControl control;
};

// Guards the list alone. cancel releases it before taking frameworkLock, so the two are not nested
// there.
std::mutex g_inFlightLock;
std::vector<InFlight*> g_inFlight;  // g_inFlightLock

// Runs once the request is complete. The entry leaves the list before it is freed, so cancel
// cannot find a dead one.
void completed(Request& request, void* context) {
    auto* f = static_cast<InFlight*>(context);
    {
        std::lock_guard g(g_inFlightLock);
        g_inFlight.erase(std::remove(g_inFlight.begin(), g_inFlight.end(), f), g_inFlight.end());
    }
    // The caller gets a pointer to the request's own buffer, not a copy of the output.
    f->control.completed(f->control.context, request.status, request.information,
                         request.systemBuffer.data());
    kmachine::dereferenceObject(f->file, "DeviceIoControl");
    delete f;
}

}  // namespace

POBJECT_TYPE fileType() {
    return fileObjectType();
}

NTSTATUS create(const std::u16string& path, kmachine::Process& process, void** file) {
    *file = nullptr;
    System* s = System::current();
    std::u16string below;
    WDFDEVICE handle = s != nullptr ? s->deviceForPath(path, &below) : nullptr;
    if (handle == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The handle's value is the address of the Object base, so the cast has to pass through Object
    // to reach Device.
    auto* device = static_cast<Device*>(static_cast<Object*>(static_cast<WDFOBJECT>(handle)));
    KernelFile* k = nullptr;
    NTSTATUS status = openFile(*device, below, &process, &k);
    if (NT_SUCCESS(status)) *file = k;
    return status;
}

NTSTATUS deviceControl(void* file, const DeviceControl& control) {
    auto* k = static_cast<KernelFile*>(file);
    FileObject* fileObject = k->file;
    Device* device = fileObject->device;
    Queue* queue = nullptr;
    bool gone;
    {
        std::lock_guard g(frameworkLock());
        gone = device->deleted() || device->power == DevicePower::Removed || device->deleteWhenClosed ||
               fileObject->cleanedUp;
        if (!gone) {
            queue = device->defaultQueue;
            if (queue != nullptr) queue->reference();
        }
    }
    if (gone) return STATUS_DEVICE_REMOVED;
    if (queue == nullptr) return STATUS_INVALID_DEVICE_REQUEST;

    NTSTATUS status;
    // The device's request attributes give every presented request its context.
    WDF_OBJECT_ATTRIBUTES attributes;
    const bool typed = device->settings.hasRequestAttributes;
    if (typed) {
        attributes = device->settings.requestAttributes;
        attributes.ParentObject = nullptr;
    }
    Request* request = createObject<Request>(&status, nullptr, typed ? &attributes : nullptr, nullptr,
                                             "DeviceIoControl", Request::Origin::Io, nullptr);
    if (request == nullptr) {
        queue->dereference();
        return status;
    }
    request->type = WdfRequestTypeDeviceControl;
    request->ioControlCode = control.code;
    request->inputLength = control.inputLength;
    request->outputLength = control.outputLength;
    request->systemBuffer.assign(std::max<size_t>(control.inputLength, control.outputLength), 0);
    if (control.inputLength != 0)
        std::memcpy(request->systemBuffer.data(), control.input, control.inputLength);
    request->file = fileObject;
    request->process = control.process;
    request->from32BitProcess = control.process != nullptr && control.process->is32Bit();
    request->requestorMode = UserMode;

    auto* f = new InFlight{request, k, control.process, control};
    kmachine::referenceObject(k, "DeviceIoControl");
    request->onIoCompleted = &completed;
    request->onIoCompletedContext = f;
    {
        std::lock_guard g(g_inFlightLock);
        g_inFlight.push_back(f);
    }
    // The request is in its sender's context until this call returns (callercontext.h).
    SenderThread sender(*request);
    if (deliverInCallerContext(*device, *request)) {
        queue->dereference();
        return STATUS_PENDING;
    }
    status = queue->enqueue(*request, false);
    queue->dereference();
    if (!NT_SUCCESS(status)) {
        // The queue refused it: the framework completes it at once.
        request->state = Request::State::Owned;
        completeIoRequest(*request, status, 0, "DeviceIoControl");
    }
    return STATUS_PENDING;
}

// Works in two passes: it gathers this process's requests on this file under the list lock, then
// cancels them without it, since a cancelled request's completion takes that same lock to remove
// its entry.
void cancel(void* file, const kmachine::Process& process) {
    std::vector<Request*> mine;
    {
        std::lock_guard g(g_inFlightLock);
        for (InFlight* f : g_inFlight)
            if (f->file == file && f->process == &process) {
                // An entry still listed has not been through completed yet, so its request is
                // alive to be referenced. The reference keeps it valid if it completes before the
                // second pass.
                f->request->reference();
                mine.push_back(f->request);
            }
    }
    for (Request* r : mine) {
        Queue* q;
        {
            std::lock_guard g(frameworkLock());
            // A request the driver already holds is left alone and finishes when the driver
            // completes it.
            q = r->state == Request::State::Queued ? r->queue : nullptr;
            if (q != nullptr) q->reference();
        }
        if (q != nullptr) {
            q->cancelWaiting(*r);
            q->dereference();
        }
        r->dereference();
    }
}

}  // namespace wdfsim::io
