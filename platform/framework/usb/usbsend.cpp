// How a request formatted for a USB target becomes a bus transfer and comes back: send records,
// results written into the URB, completion parameters, cancellation (the URB checks are in
// urbcheck.cpp). Machine thread; deliver and cancel at IRQL <= DISPATCH_LEVEL.
#include <algorithm>
#include <cstring>

#include "control/machine.h"
#include "control/verifier.h"
#include "nt/mm.h"
#include "usbtarget.h"

// The send record's steps, called from a few places in this file: inlined so that a request does
// not pay a call frame for each.
#define KORVA_USB_HOT inline __attribute__((always_inline))

namespace wdfsim {

// Carries a formatted request to the simulated bus and back. deliver copies the format into a
// pooled UsbSend record, lists it as active and submits its transfer, directly on the machine
// thread or through a posted event; finish then writes the results and completes the request.
// Requests that cannot reach the bus end in completeAtOnce instead. Records are reused, so
// cancellation and posted submission identify a send by its pointer, its serial and its place in
// active_, all under sendLock_. The completion parameters live in the request's targetStorage,
// hence the size check here.
static_assert(sizeof(WDF_USB_REQUEST_COMPLETION_PARAMS) <= sizeof(Request::targetStorage));

// Codes without a case of their own fall back on USBD_SUCCESS, so other success codes still map to
// STATUS_SUCCESS and unlisted errors become STATUS_UNSUCCESSFUL.
NTSTATUS statusFromUsbd(USBD_STATUS usbd) {
    switch (usbd) {
        case USBD_STATUS_SUCCESS:
            return STATUS_SUCCESS;
        case USBD_STATUS_CANCELED:
            return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE:
            return STATUS_NO_SUCH_DEVICE;
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_INVALID_URB_FUNCTION:
            return STATUS_INVALID_PARAMETER;
        default:
            return USBD_SUCCESS(usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

// Turns the three kinds of memory descriptor into one pointer and length. The outputs count only
// when it returns true, since some failing paths have already written one of them.
bool resolveMemory(const WDF_MEMORY_DESCRIPTOR* d, void** buffer, ULONG* length) {
    *buffer = nullptr;
    *length = 0;
    // No descriptor is valid and means a transfer without data.
    if (d == nullptr) return true;
    switch (d->Type) {
        case WdfMemoryDescriptorTypeBuffer:
            *buffer = d->u.BufferType.Buffer;
            *length = d->u.BufferType.Length;
            // A null buffer is accepted only together with length 0.
            return *length == 0 || *buffer != nullptr;
        case WdfMemoryDescriptorTypeMdl: {
            PMDL mdl = d->u.MdlType.Mdl;
            // BufferLength may be shorter than the MDL but not longer. The mapping can fail as
            // well, which shows up as a null address.
            if (mdl == nullptr || d->u.MdlType.BufferLength > MmGetMdlByteCount(mdl)) return false;
            *buffer = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
            *length = d->u.MdlType.BufferLength;
            return *buffer != nullptr;
        }
        case WdfMemoryDescriptorTypeHandle: {
            if (d->u.HandleType.Memory == nullptr) return false;
            size_t size = 0;
            auto* base = static_cast<uint8_t*>(WdfMemoryGetBuffer(d->u.HandleType.Memory, &size));
            if (base == nullptr) return false;
            size_t offset = 0, count = size;
            if (const WDFMEMORY_OFFSET* o = d->u.HandleType.Offsets) {
                offset = o->BufferOffset;
                if (offset > size) return false;
                // The same rule as when formatting a pipe request: length 0 takes the rest, so 100
                // bytes of memory with an offset of 60 give 40.
                count = o->BufferLength != 0 ? o->BufferLength : size - offset;
                if (count > size - offset) return false;
            }
            // The length is returned as a ULONG, so a larger count is refused rather than
            // truncated.
            if (count > 0xFFFFFFFFu) return false;
            *buffer = base + offset;
            *length = static_cast<ULONG>(count);
            return true;
        }
        default:
            return false;
    }
}

KORVA_USB_HOT UsbSend* UsbTargetBase::takeSend(bool onMachineThread) {
    std::lock_guard g(frameworkLock());
    if (free_.empty()) {
        sends_.push_back(std::make_unique<UsbSend>());
        free_.push_back(sends_.back().get());
    }
    UsbSend* s = free_.back();
    free_.pop_back();
    s->serial = ++nextSerial_;
    s->onBus = onMachineThread;
    s->cancelled = false;
    active_.push_back(s);
    return s;
}

KORVA_USB_HOT void UsbTargetBase::unregisterSend(UsbSend* send) {
    auto it = std::find(active_.begin(), active_.end(), send);
    if (it != active_.end()) {
        *it = active_.back();  // the order of the active records means nothing
        active_.pop_back();
    }
    send->request = nullptr;
    send->memory = nullptr;
    send->memoryObject = nullptr;
    free_.push_back(send);
}

void UsbTargetBase::releaseSend(UsbSend* send) {
    // The URB or data memory stays alive while the bus may write into it, even when the driver
    // or a removal deletes its request meanwhile.
    Object* memory = send->memoryObject;
    {
        std::lock_guard g(frameworkLock());
        unregisterSend(send);
    }
    if (memory != nullptr) memory->dereference();
}

NTSTATUS UsbTargetBase::deliver(Request& request) {
    // The request is marked sent, so no format DDI or reuse changes its format until it is back:
    // it is read in place.
    const RequestFormat& format = request.format;
    kmachine::Machine& machine = kmachine::Machine::current();
    const bool bHere = machine.onMachineThread();
    UsbSend* s = takeSend(bHere);
    s->request = &request;
    s->target = this;
    s->kind = static_cast<UsbSendKind>(format.targetData[0]);
    s->memory = nullptr;
    s->memoryObject = nullptr;
    if (format.memory != nullptr)
        if (Object* memory = Object::from(format.memory, "USB request send")) {
            memory->reference();
            s->memory = format.memory;
            s->memoryObject = memory;
        }
    s->offset = static_cast<size_t>(format.targetData[2]);
    s->urb = nullptr;
    simusb::Transfer& t = s->transfer;
    t = simusb::Transfer{};
    t.done = &UsbTargetBase::onTransferDone;
    t.context = s;

    simusb::HostController* bus = simusb::HostController::current();
    if (bus == nullptr) {
        endUnsent(s, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE, true);
        return STATUS_PENDING;
    }
    // The hub driver fails a request for a device that is gone at once, inside the send. (The
    // bus is the machine thread's; a send from elsewhere learns it on the bus.)
    if (bHere && !bus->connected(usb().port)) {
        endUnsent(s, USBD_STATUS_DEVICE_GONE, statusFromUsbd(USBD_STATUS_DEVICE_GONE), true);
        return STATUS_PENDING;
    }
    UsbPipe* pipe = asPipe();
    switch (s->kind) {
        case UsbSendKind::PipeUrb:
            if (!startPipeUrb(s, format)) return STATUS_PENDING;
            break;
        case UsbSendKind::DeviceUrb:
            if (!startDeviceUrb(s, format)) return STATUS_PENDING;
            break;
        case UsbSendKind::PipeWrite:
        case UsbSendKind::PipeRead: {
            const bool in = s->kind == UsbSendKind::PipeRead;
            if (pipe == nullptr || pipe->endpoint.in() != in ||
                pipe->endpoint.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS || format.length > 0xFFFFFFFFu) {
                endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_DEVICE_REQUEST, true);
                return STATUS_PENDING;
            }
            t.type = simusb::Transfer::Type::Bulk;
            t.endpoint = pipe->endpoint.address;
            t.buffer = static_cast<uint8_t*>(format.buffer);
            t.length = static_cast<uint32_t>(format.length);
            break;
        }
        case UsbSendKind::PipeReset:
            if (pipe == nullptr) {
                endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_DEVICE_REQUEST, true);
                return STATUS_PENDING;
            }
            if (pipe->endpoint.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
                // Isochronous endpoints never halt: only the host's state is reset.
                pipe->asapValid = false;
                endUnsent(s, bus->connected(usb().port) ? USBD_STATUS_SUCCESS : USBD_STATUS_DEVICE_GONE,
                          bus->connected(usb().port) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE, true);
                return STATUS_PENDING;
            }
            t.type = simusb::Transfer::Type::Control;
            t.setup = {0x02, USB_REQUEST_CLEAR_FEATURE, 0, pipe->endpoint.address, 0};
            break;
        case UsbSendKind::Control: {
            uint8_t raw[8];
            std::memcpy(raw, &format.targetData[1], 8);
            std::memcpy(&s->setup, raw, 8);
            if (format.length > 0xFFFF) {
                endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
                return STATUS_PENDING;
            }
            t.type = simusb::Transfer::Type::Control;
            t.setup = {raw[0], raw[1], static_cast<uint16_t>(raw[2] | (raw[3] << 8)),
                       static_cast<uint16_t>(raw[4] | (raw[5] << 8)), static_cast<uint16_t>(format.length)};
            t.buffer = static_cast<uint8_t*>(format.buffer);
            t.length = static_cast<uint32_t>(format.length);
            break;
        }
        default:
            endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_DEVICE_REQUEST, true);
            return STATUS_PENDING;
    }
    // The bus is the machine thread's: a send from any other thread (an application's I/O control
    // writing to a pipe) reaches it through an event on that thread, in the order of the sends.
    if (bHere) {
        bus->submit(usb().port, t);
    } else {
        reference();
        const uint64_t serial = s->serial;  // written by takeSend on this thread
        machine.post(machine.now(), PASSIVE_LEVEL, "USB submit", [this, s, serial] {
            submitOnBus(s, serial);
            dereference();
        });
    }
    return STATUS_PENDING;
}

void UsbTargetBase::submitOnBus(UsbSend* send, uint64_t serial) {
    bool bCancelled;
    {
        std::lock_guard g(frameworkLock());
        if (send->serial != serial || std::find(active_.begin(), active_.end(), send) == active_.end())
            return;
        bCancelled = send->cancelled;
        send->onBus = !bCancelled;
    }
    simusb::HostController* bus = simusb::HostController::current();
    if (bCancelled || bus == nullptr) {
        endUnsent(send, bCancelled ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE,
                  bCancelled ? STATUS_CANCELLED : STATUS_NO_SUCH_DEVICE, false);
        return;
    }
    bus->submit(usb().port, send->transfer);
}

void UsbTargetBase::endUnsent(UsbSend* s, USBD_STATUS usbd, NTSTATUS status, bool fromDeliver) {
    s->transfer.status = usbd;
    s->transfer.actual = 0;
    if (s->urb != nullptr) s->urb->UrbHeader.Status = usbd;
    Request& request = *s->request;
    auto* params = reinterpret_cast<WDF_USB_REQUEST_COMPLETION_PARAMS*>(request.targetStorage);
    std::memset(params, 0, sizeof(*params));
    params->UsbdStatus = usbd;
    releaseSend(s);
    if (fromDeliver)
        completeAtOnce(request, status, 0, params);
    else
        complete(request, status, 0, params);
}

void UsbTargetBase::onTransferDone(simusb::Transfer&, void* context) {
    auto* s = static_cast<UsbSend*>(context);
    s->target->finish(s);
}

void UsbTargetBase::finish(UsbSend* s) {
    simusb::Transfer& t = s->transfer;
    Request& request = *s->request;
    const NTSTATUS status = statusFromUsbd(t.status);
    if (s->urb != nullptr) {
        s->urb->UrbHeader.Status = t.status;
        if (s->kind == UsbSendKind::PipeUrb && s->urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            s->urb->UrbIsochronousTransfer.ErrorCount = t.errorCount;
            s->urb->UrbIsochronousTransfer.TransferBufferLength = t.actual;
        } else if (s->kind == UsbSendKind::PipeUrb) {
            s->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t.actual;
        } else {
            // Both control URB layouts keep TransferBufferLength at the same place.
            static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) ==
                          offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength));
            s->urb->UrbControlVendorClassRequest.TransferBufferLength = t.actual;
        }
    }
    if (s->kind == UsbSendKind::PipeReset && t.status == USBD_STATUS_SUCCESS) {
        if (simusb::HostController* bus = simusb::HostController::current())
            bus->resetEndpoint(usb().port, asPipe()->endpoint.address);
    }
    auto* params = reinterpret_cast<WDF_USB_REQUEST_COMPLETION_PARAMS*>(request.targetStorage);
    std::memset(params, 0, sizeof(*params));
    params->UsbdStatus = t.status;
    switch (s->kind) {
        case UsbSendKind::PipeWrite:
            params->Type = WdfUsbRequestTypePipeWrite;
            params->Parameters.PipeWrite = {s->memory, t.actual, s->offset};
            break;
        case UsbSendKind::PipeRead:
            params->Type = WdfUsbRequestTypePipeRead;
            params->Parameters.PipeRead = {s->memory, t.actual, s->offset};
            break;
        case UsbSendKind::PipeUrb:
            params->Type = WdfUsbRequestTypePipeUrb;
            params->Parameters.PipeUrb.Buffer = s->memory;
            break;
        case UsbSendKind::DeviceUrb:
            params->Type = WdfUsbRequestTypeDeviceUrb;
            params->Parameters.DeviceUrb.Buffer = s->memory;
            break;
        case UsbSendKind::Control:
            params->Type = WdfUsbRequestTypeDeviceControlTransfer;
            params->Parameters.DeviceControlTransfer.SetupPacket = s->setup;
            params->Parameters.DeviceControlTransfer.Length = t.actual;
            break;
        case UsbSendKind::PipeReset:
            params->Type = WdfUsbRequestTypePipeReset;
            break;
        default:
            break;
    }
    const ULONG_PTR information = t.actual;
    // The record goes back and the completion is recorded in one step; the memory's reference
    // is dropped before the completion is posted, as a separate release would.
    Object* memory = s->memoryObject;
    bool recorded;
    {
        std::lock_guard g(frameworkLock());
        unregisterSend(s);
        recorded = recordUsbCompletion(request, status, information, params);
    }
    if (memory != nullptr) memory->dereference();
    if (recorded) postCompletion(request);
}

void UsbTargetBase::cancel(Request& request) {
    UsbSend* found = nullptr;
    uint64_t serial = 0;
    {
        std::lock_guard g(frameworkLock());
        for (UsbSend* s : active_)
            if (s->request == &request) {
                found = s;
                serial = s->serial;
            }
    }
    if (found == nullptr) return;  // not on the bus (any more): its completion is on the way
    // The bus runs on the machine's thread and completes transfers there; like a host
    // controller, which takes cancellations under the lock its completions take, it gets a cancel
    // from any other thread (an application's stopping a pipe) on its own thread. The target
    // stays alive until then; the send may have completed and been reused meanwhile.
    kmachine::Machine& machine = kmachine::Machine::current();
    if (machine.onMachineThread()) {
        cancelOnBus(found, serial);
        return;
    }
    reference();
    machine.post(machine.now(), PASSIVE_LEVEL, "USB cancel", [this, found, serial] {
        cancelOnBus(found, serial);
        dereference();
    });
}

void UsbTargetBase::cancelOnBus(UsbSend* send, uint64_t serial) {
    {
        std::lock_guard g(frameworkLock());
        if (send->serial != serial || std::find(active_.begin(), active_.end(), send) == active_.end())
            return;
        if (!send->onBus) {
            send->cancelled = true;  // its submission completes it as cancelled
            return;
        }
    }
    // When the bus has already finished it, its completion is on the way.
    if (simusb::HostController* bus = simusb::HostController::current()) bus->cancel(send->transfer);
}

// Sends one request and waits for it. With a null handle it makes a request of its own and deletes
// it afterwards; a request passed in stays the caller's.
NTSTATUS sendUsbSynchronously(IoTarget& target, WDFREQUEST handle, const WDF_REQUEST_SEND_OPTIONS* options,
                              const RequestFormat& format, bool ignoreTargetState, ULONG_PTR* information,
                              const char* place) {
    if (information != nullptr) *information = 0;
    // Waiting would block the processor at a raised IRQL, so the call is reported and refused
    // before any request is looked up or created.
    if (kmachine::currentIrql() != PASSIVE_LEVEL) {
        kmachine::verify(kmachine::Rule::WaitAtDispatch, place,
                         "synchronous USB request above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    Request* request = nullptr;
    if (handle != nullptr) {
        request = Request::from(handle, place);
        if (request == nullptr) return STATUS_INVALID_PARAMETER;
    } else {
        request = IoTarget::makeInternalRequest(&status);
        if (request == nullptr) return status;
    }
    {
        std::lock_guard g(frameworkLock());
        request->format = format;
        // The target is filled in here, so callers need not set it in the format they pass.
        request->format.target = &target;
    }
    // Without the timeout flag the Timeout field is ignored and 0 is passed on.
    const LONGLONG timeout =
        options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) ? options->Timeout : 0;
    status = target.sendSynchronously(*request, timeout, ignoreTargetState, place);
    // Must come before the deletion below, as the count is stored in the request. Callers with no
    // use for it, such as a pipe reset, pass null.
    if (information != nullptr) {
        std::lock_guard g(frameworkLock());
        *information = request->information;
    }
    if (handle == nullptr) request->deleteByFramework();
    return status;
}

}  // namespace wdfsim
