// The interface and pipe DDIs: alternate settings, configured pipes, pipe information, and the
// formatting and synchronous sending of pipe requests. IRQL as each declaration says.
#include <cstring>

#include "control/machine.h"
#include "control/faults.h"
#include "control/verifier.h"
#include "usbtarget.h"

namespace wdfsim {

// Object::as checks the handle against the expected object type. The DDIs below test the result
// for null before using it.
UsbInterface* UsbInterface::from(WDFUSBINTERFACE handle, const char* place) {
    return Object::as<UsbInterface>(reinterpret_cast<WDFOBJECT>(handle), ObjectType::UsbInterface, place);
}

// The result is null in every case, so a caller can return it directly. The rule is reported only
// when there is a target and it is of the wrong kind; a null target adds no report here.
UsbPipe* UsbPipe::notAPipe(IoTarget* target, const char* place) {
    if (target != nullptr)
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "the handle is not a WDFUSBPIPE");
    return nullptr;
}

// Stops and deletes every pipe of the current setting. The list is swapped out first, so the
// interface already shows no pipes while the old ones are being stopped and deleted.
void UsbInterface::dropPipes() {
    std::vector<UsbPipe*> old;
    old.swap(pipes);
    for (UsbPipe* p : old) {
        // The framework does not stop a continuous reader for its driver: a pipe removed with its
        // reader running is the driver's fault.
        if (p->readerRunning())
            kmachine::verify(kmachine::Rule::InvalidParameter, "WDFUSBPIPE removal",
                             "a continuous reader is still started on the pipe being removed");
        // Sent requests are cancelled before the pipe is deleted, since they were sent to the
        // object that is about to go.
        p->stop(WdfIoTargetCancelSentIo);
        p->deleteByFramework();
    }
}

// Creates one pipe per endpoint of the setting, or none: a failure drops those already made. New
// pipes are appended, so the old ones must be dropped first, and setting must be a valid index
// because it is not checked here.
NTSTATUS UsbInterface::makePipes(uint8_t setting, const WDF_OBJECT_ATTRIBUTES* attributes,
                                 const char* place) {
    WDF_OBJECT_ATTRIBUTES local;
    if (attributes != nullptr) {
        // The caller's attributes are const and may be used again, so the parent is changed in a
        // copy. The same copy serves each pipe.
        local = *attributes;
        local.ParentObject = nullptr;  // pipes always belong to their interface
        attributes = &local;
    }
    for (const auto& ep : info().settings[setting].endpoints) {
        NTSTATUS status;
        UsbPipe* pipe = createObject<UsbPipe>(&status, "wdf.usbpipe.create", attributes, this, place,
                                              usb->device(), usb, this, ep, setting);
        if (pipe == nullptr) {
            dropPipes();
            return status;
        }
        // Pipes keep the order of the setting's endpoints, and this position is the PipeIndex that
        // WdfUsbInterfaceGetConfiguredPipe takes.
        pipes.push_back(pipe);
    }
    // Set only after the last pipe exists. On failure the old index stays while the pipe list is
    // empty.
    settingIndex = setting;
    return STATUS_SUCCESS;
}

WDF_USB_PIPE_TYPE UsbPipe::pipeType() const {
    switch (endpoint.type()) {
        case USB_ENDPOINT_TYPE_ISOCHRONOUS:
            return WdfUsbPipeTypeIsochronous;
        case USB_ENDPOINT_TYPE_BULK:
            return WdfUsbPipeTypeBulk;
        case USB_ENDPOINT_TYPE_INTERRUPT:
            return WdfUsbPipeTypeInterrupt;
        default:
            return WdfUsbPipeTypeControl;
    }
}

// The INIT call clears the structure and sets its size, so it must come before the fields are
// filled in.
void UsbPipe::information(WDF_USB_PIPE_INFORMATION* info) const {
    WDF_USB_PIPE_INFORMATION_INIT(info);
    info->MaximumPacketSize = endpoint.bytesPerInterval();
    info->EndpointAddress = endpoint.address;
    info->Interval = endpoint.interval;
    info->SettingIndex = settingIndex;
    info->PipeType = pipeType();
    // A high-bandwidth packet is up to 3 * 1024 = 3072 bytes, so 1024 of them take 3145728 bytes,
    // below the 4194304 given here.
    info->MaximumTransferSize = 0x400000;  // bytes; 1024 high-bandwidth packets fit
}

namespace {

// A request that is sent, queued or completed is not in the driver's hands, and formatting it
// would overwrite a format it no longer controls. The state is read under the framework lock, and
// a refusal is also reported to the verifier.
bool formattable(Request& request, const char* place) {
    std::lock_guard g(frameworkLock());
    if (request.state == Request::State::Sent || request.state == Request::State::Queued ||
        request.state == Request::State::Completed) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         "the request is not the driver's to format");
        return false;
    }
    return true;
}

// The bytes of memory at offset, with the length the offset record asks for.
bool memoryRange(WDFMEMORY memory, PWDFMEMORY_OFFSET offset, uint8_t** buffer, size_t* length,
                 size_t* start) {
    // Without an offset record the range is the whole memory. With one, a BufferLength of 0 means
    // the rest: for 64 bytes and BufferOffset 16 the count is 48. An offset equal to the size
    // passes, with a count of 0. The outputs are written only on success.
    size_t size = 0;
    auto* base = static_cast<uint8_t*>(WdfMemoryGetBuffer(memory, &size));
    if (base == nullptr) return false;
    size_t from = 0, count = size;
    if (offset != nullptr) {
        from = offset->BufferOffset;
        if (from > size) return false;
        count = offset->BufferLength != 0 ? offset->BufferLength : size - from;
        // Comparing with size - from avoids the overflow that from + count could have. The
        // subtraction cannot wrap because from > size was refused above.
        if (count > size - from) return false;
    }
    *buffer = base + from;
    *length = count;
    *start = from;
    return true;
}

// Shared by the three format DDIs. Every check that can fail comes before request->format is
// touched, so a failed call leaves an earlier format as it was.
NTSTATUS formatPipe(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY Memory, PWDFMEMORY_OFFSET Offset,
                    UsbSendKind kind, const char* place) {
    UsbPipe* pipe = UsbPipe::from(Pipe, place);
    wdfsim::Request* request = Request::from(Request, place);
    if (pipe == nullptr || request == nullptr || Memory == nullptr) return STATUS_INVALID_PARAMETER;
    if (!formattable(*request, place)) return STATUS_INVALID_DEVICE_STATE;
    uint8_t* buffer = nullptr;
    size_t length = 0, start = 0;
    if (!memoryRange(Memory, Offset, &buffer, &length, &start)) return STATUS_INVALID_PARAMETER;
    // Only the header is required here. What the URB's function needs beyond that is checked by
    // startPipeUrb, which takes the length stored below as the room from the URB's start.
    if (kind == UsbSendKind::PipeUrb && length < sizeof(_URB_HEADER)) return STATUS_INVALID_PARAMETER;
    // Formatting takes the USB stack's per-request context, which may be short.
    if (kmachine::injectFault("wdf.usbpipe.format", 0, length, place)) return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard g(frameworkLock());
    RequestFormat& f = request->format;
    // Clearing the whole record keeps a reused request from carrying over a urb, buffer or target
    // data from its last format.
    f = RequestFormat{};
    f.type = WdfRequestTypeUsb;
    f.target = pipe;
    f.memory = Memory;
    f.length = length;
    // Just one of urb and buffer is set; the other keeps its default from the reset above.
    if (kind == UsbSendKind::PipeUrb)
        f.urb = buffer;
    else
        f.buffer = buffer;
    // Slot 0 tells the sending side which kind of transfer this is, as it does in transferSync.
    // Slot 2 keeps the offset of the range within the memory object.
    f.targetData[0] = static_cast<uintptr_t>(kind);
    f.targetData[2] = start;
    return STATUS_SUCCESS;
}

// Shared by the synchronous read and write. The format is a local rather than the request's own,
// which works because the send is synchronous and does not outlast this call.
NTSTATUS transferSync(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                      PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG Bytes, UsbSendKind kind,
                      const char* place) {
    // Cleared first, so each early return leaves a count of 0 and not the caller's old value.
    if (Bytes != nullptr) *Bytes = 0;
    UsbPipe* pipe = UsbPipe::from(Pipe, place);
    if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
    void* buffer = nullptr;
    ULONG length = 0;
    if (!resolveMemory(MemoryDescriptor, &buffer, &length)) return STATUS_INVALID_PARAMETER;
    RequestFormat f;
    f.type = WdfRequestTypeUsb;
    f.buffer = buffer;
    f.length = length;
    f.targetData[0] = static_cast<uintptr_t>(kind);
    ULONG_PTR information = 0;
    const NTSTATUS status =
        sendUsbSynchronously(*pipe, Request, RequestOptions, f, false, &information, place);
    // Copied whatever the status is, so a failed transfer reports the count the send gave, or 0 if
    // it gave none.
    if (Bytes != nullptr) *Bytes = static_cast<ULONG>(information);
    return status;
}

}  // namespace
}  // namespace wdfsim

using wdfsim::UsbInterface;
using wdfsim::UsbPipe;

// Drops the old pipes, sends SET_INTERFACE to the device, then builds pipes for the setting it
// ended up with. Pipe handles from before the call are gone once the pipes are dropped, even if
// the request then fails, because the previous setting's pipes are created anew.
NTSTATUS WdfUsbInterfaceSelectSetting(WDFUSBINTERFACE UsbInterface, PWDF_OBJECT_ATTRIBUTES PipesAttributes,
                                      PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS Params) {
    constexpr const char* place = "WdfUsbInterfaceSelectSetting";
    // The parameter has the same name as the class, but a name before :: is looked up only among
    // types and namespaces, so this still finds the class.
    auto* iface = UsbInterface::from(UsbInterface, place);
    if (iface == nullptr || Params == nullptr || Params->Size != sizeof(*Params))
        return STATUS_INVALID_PARAMETER;
    // The control request below is synchronous and waits for the device, which needs
    // PASSIVE_LEVEL.
    if (!kmachine::requireIrql(PASSIVE_LEVEL, place)) return STATUS_INVALID_DEVICE_STATE;
    const auto& settings = iface->info().settings;
    // Starting one past the end stands for "not found": an unknown Type, a null descriptor or a
    // descriptor without a match all fail the range check below.
    size_t index = settings.size();
    if (Params->Type == WdfUsbInterfaceSelectSettingTypeSetting) {
        // This is a position in the settings list, not the descriptor's bAlternateSetting; the
        // setup packet below translates it.
        index = Params->Types.Interface.SettingIndex;
    } else if (Params->Type == WdfUsbInterfaceSelectSettingTypeDescriptor &&
               Params->Types.Descriptor.InterfaceDescriptor != nullptr) {
        const USB_INTERFACE_DESCRIPTOR& d = *Params->Types.Descriptor.InterfaceDescriptor;
        // Both the alternate setting and the interface number must match. The loop does not stop
        // at a match, so with duplicates the last one is used.
        for (size_t i = 0; i < settings.size(); ++i)
            if (settings[i].alternateSetting == d.bAlternateSetting &&
                settings[i].interfaceNumber == d.bInterfaceNumber)
                index = i;
    }
    // This check and the next come before dropPipes, so a refused call leaves the current pipes
    // and their handles working.
    if (index >= settings.size()) return STATUS_INVALID_PARAMETER;
    if (!iface->usb->configured) return STATUS_INVALID_DEVICE_STATE;

    const uint8_t previous = iface->settingIndex;
    // The old pipes go before the device is told to switch, so none of their transfers is still on
    // an endpoint whose setting is changing.
    iface->dropPipes();
    WDF_USB_CONTROL_SETUP_PACKET setup{};
    // 0x01 is a standard host-to-device request to an interface. wValue carries the alternate
    // setting and wIndex the interface: setting 1 of interface 2 is sent as wValue 1, wIndex 2,
    // with no data stage.
    setup.Packet.bm.Byte = 0x01;
    setup.Packet.bRequest = USB_REQUEST_SET_INTERFACE;
    setup.Packet.wValue.Value = settings[index].alternateSetting;
    setup.Packet.wIndex.Value = iface->info().number;
    NTSTATUS status = iface->usb->control(nullptr, nullptr, setup, nullptr, 0, nullptr, place);
    if (!NT_SUCCESS(status)) {
        // The device kept its setting; so does the host.
        (void)iface->makePipes(previous, PipesAttributes, place);
        // The caller gets the control request's status, whether or not the previous pipes could be
        // made again; if they could not, the interface has no pipes.
        return status;
    }
    return iface->makePipes(static_cast<uint8_t>(index), PipesAttributes, place);
}

// A bad handle gives 0, which is also a valid interface number, so the caller cannot tell them
// apart by the result.
BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface) {
    auto* iface = UsbInterface::from(UsbInterface, "WdfUsbInterfaceGetInterfaceNumber");
    return iface == nullptr ? 0 : iface->info().number;
}

BYTE WdfUsbInterfaceGetNumSettings(WDFUSBINTERFACE UsbInterface) {
    auto* iface = UsbInterface::from(UsbInterface, "WdfUsbInterfaceGetNumSettings");
    return iface == nullptr ? 0 : static_cast<BYTE>(iface->info().settings.size());
}

// The value is an index into the settings list and can differ from the bAlternateSetting the
// device uses.
BYTE WdfUsbInterfaceGetConfiguredSettingIndex(WDFUSBINTERFACE UsbInterface) {
    auto* iface = UsbInterface::from(UsbInterface, "WdfUsbInterfaceGetConfiguredSettingIndex");
    return iface == nullptr ? 0 : iface->settingIndex;
}

// Besides a bad handle, 0 is the answer for a setting without endpoints and after a failed attempt
// to create pipes.
BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface) {
    auto* iface = UsbInterface::from(UsbInterface, "WdfUsbInterfaceGetNumConfiguredPipes");
    return iface == nullptr ? 0 : static_cast<BYTE>(iface->pipes.size());
}

// An index past the last pipe gives null, so a driver can walk the pipes until then. PipeInfo is
// optional and is left untouched when null is returned. The handle holds until another setting is
// selected.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo) {
    auto* iface = UsbInterface::from(UsbInterface, "WdfUsbInterfaceGetConfiguredPipe");
    if (iface == nullptr || PipeIndex >= iface->pipes.size()) return nullptr;
    UsbPipe* pipe = iface->pipes[PipeIndex];
    if (PipeInfo != nullptr) pipe->information(PipeInfo);
    return pipe->usbHandle();
}

// There is no status to return: with a bad handle the caller's structure stays as it was.
VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation) {
    auto* pipe = UsbPipe::from(Pipe, "WdfUsbTargetPipeGetInformation");
    if (pipe != nullptr && PipeInformation != nullptr) pipe->information(PipeInformation);
}

// A driver puts this value in the PipeHandle field of its URBs; startPipeUrb refuses a URB whose
// handle differs from that of the pipe it is sent on.
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE UsbPipe) {
    auto* pipe = UsbPipe::from(UsbPipe, "WdfUsbTargetPipeWdmGetPipeHandle");
    return pipe == nullptr ? nullptr : pipe->pipeHandle();
}

// The result is the same pipe object under its general I/O target handle, not a separate target.
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe) {
    auto* pipe = UsbPipe::from(Pipe, "WdfUsbTargetPipeGetIoTarget");
    return pipe == nullptr ? nullptr : pipe->wdfHandle();
}

// Only the pointers are checked here; the contents of Config are left to configureReader, whose
// status is returned.
NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE Pipe, PWDF_USB_CONTINUOUS_READER_CONFIG Config) {
    auto* pipe = UsbPipe::from(Pipe, "WdfUsbTargetPipeConfigContinuousReader");
    if (pipe == nullptr || Config == nullptr) return STATUS_INVALID_PARAMETER;
    return pipe->configureReader(*Config);
}

// BytesWritten may be null. Otherwise transferSync sets it on every path, failures included.
NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten) {
    return wdfsim::transferSync(Pipe, Request, RequestOptions, MemoryDescriptor, BytesWritten,
                                wdfsim::UsbSendKind::PipeWrite, "WdfUsbTargetPipeWriteSynchronously");
}

NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesRead) {
    return wdfsim::transferSync(Pipe, Request, RequestOptions, MemoryDescriptor, BytesRead,
                                wdfsim::UsbSendKind::PipeRead, "WdfUsbTargetPipeReadSynchronously");
}

// This only records the transfer in the request; nothing goes on the bus until the driver sends
// it.
NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                               PWDFMEMORY_OFFSET WriteOffset) {
    return wdfsim::formatPipe(Pipe, Request, WriteMemory, WriteOffset, wdfsim::UsbSendKind::PipeWrite,
                              "WdfUsbTargetPipeFormatRequestForWrite");
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY ReadMemory,
                                              PWDFMEMORY_OFFSET ReadOffset) {
    return wdfsim::formatPipe(Pipe, Request, ReadMemory, ReadOffset, wdfsim::UsbSendKind::PipeRead,
                              "WdfUsbTargetPipeFormatRequestForRead");
}

// UrbMemoryOffset says where in the memory the URB starts. Its length, or the rest of the memory
// if that is 0, becomes the bound for the URB's structure and packet array.
NTSTATUS WdfUsbTargetPipeFormatRequestForUrb(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY UrbMemory,
                                             PWDFMEMORY_OFFSET UrbMemoryOffset) {
    return wdfsim::formatPipe(Pipe, Request, UrbMemory, UrbMemoryOffset, wdfsim::UsbSendKind::PipeUrb,
                              "WdfUsbTargetPipeFormatRequestForUrb");
}

// The possible shortage is tested before cancelSentIo, so a call that fails for lack of resources
// leaves the pipe's sent requests alone.
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions) {
    constexpr const char* place = "WdfUsbTargetPipeResetSynchronously";
    auto* pipe = UsbPipe::from(Pipe, place);
    if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
    // Without a request of the caller's, the framework creates one of its own for the reset.
    if (Request == nullptr && kmachine::injectFault("wdf.usbpipe.reset", 0, 0, place))
        return STATUS_INSUFFICIENT_RESOURCES;
    // A reset moves no data, so buffer and length keep their defaults and the send below is given
    // no place for a byte count.
    wdfsim::RequestFormat f;
    f.type = WdfRequestTypeUsb;
    f.targetData[0] = static_cast<uintptr_t>(wdfsim::UsbSendKind::PipeReset);
    // The stack refuses to reset an endpoint with transfers on it: what was sent is cancelled and
    // given back first. A reset is what a driver sends after stopping the pipe, so the stopped state
    // does not hold it.
    pipe->cancelSentIo(place);
    return wdfsim::sendUsbSynchronously(*pipe, Request, RequestOptions, f, true, nullptr, place);
}
