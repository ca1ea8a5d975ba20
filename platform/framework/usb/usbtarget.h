// The framework's USB objects behind WDFUSBDEVICE, WDFUSBINTERFACE and WDFUSBPIPE: I/O targets
// that turn formatted requests into bus transfers. Any IRQL <= DISPATCH_LEVEL unless noted.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "control/usbhost.h"
#include "control/usbdescriptors.h"
#include "iotarget.h"
#include "wdfusb.h"

namespace wdfsim {

class UsbDevice;
class UsbInterface;
class UsbPipe;

// What a request was formatted for (RequestFormat::targetData[0]).
enum class UsbSendKind : uintptr_t {
    None = 0,
    PipeUrb,    // an isochronous or bulk URB on a pipe
    PipeWrite,  // bulk/interrupt OUT of a buffer
    PipeRead,   // bulk/interrupt IN into a buffer
    PipeReset,  // clear the endpoint's halt
    Control,    // a control transfer; setup packet in targetData[1]
    DeviceUrb,  // a descriptor or vendor-or-class URB on the control endpoint
};

// One request on the bus. Kept by its target from deliver() to completion; records are reused,
// so the steady streaming path allocates nothing.
struct UsbSend {
    simusb::Transfer transfer;
    Request* request = nullptr;
    uint64_t serial = 0;  // of this use of the record: a cancel handed to the machine's thread finds it
    bool onBus = false;   // submitted to the bus (sendLock_); a send from another thread is submitted later
    bool cancelled = false;  // cancelled before it reached the bus (sendLock_)
    class UsbTargetBase* target = nullptr;
    UsbSendKind kind = UsbSendKind::None;
    PURB urb = nullptr;  // PipeUrb / DeviceUrb: where the results go
    WDFMEMORY memory = nullptr;
    Object* memoryObject = nullptr;  // memory, referenced while the send is on the bus
    size_t offset = 0;
    WDF_USB_CONTROL_SETUP_PACKET setup{};
};

// Shared by the device's control endpoint and the pipes: deliver, cancel, completion.
class UsbTargetBase : public IoTarget {
  public:
    UsbTargetBase(Device* device, UsbDevice* usb, Kind kind) : IoTarget(device, kind), usb_(usb) {}
    NTSTATUS deliver(Request& request) override;
    void cancel(Request& request) override;
    [[nodiscard]] UsbDevice& usb() const { return *usb_; }
    [[nodiscard]] virtual UsbPipe* asPipe() { return nullptr; }

  protected:
    UsbDevice* const usb_;

  private:
    UsbSend* takeSend();
    void releaseSend(UsbSend* send);
    // Ends a request that never reached the bus. From deliver() (inside the sender's send) it
    // completes at once (IoTarget::completeAtOnce); later, through the normal completion path.
    void endUnsent(UsbSend* send, USBD_STATUS usbd, NTSTATUS status, bool fromDeliver);
    static void onTransferDone(simusb::Transfer& transfer, void* context);
    void finish(UsbSend* send);
    // Machine thread: cancels the send on the bus if it is still that use of the record.
    void cancelOnBus(UsbSend* send, uint64_t serial);
    // Machine thread: puts a send made on another thread on the bus, unless it was cancelled.
    void submitOnBus(UsbSend* send, uint64_t serial);
    bool startPipeUrb(UsbSend* send, const RequestFormat& format);
    bool startDeviceUrb(UsbSend* send, const RequestFormat& format);

    kmachine::InternalMutex sendLock_;
    std::vector<std::unique_ptr<UsbSend>> sends_;  // sendLock_; all records ever made
    std::vector<UsbSend*> free_;                   // sendLock_
    std::vector<UsbSend*> active_;                 // sendLock_; on the bus
    uint64_t nextSerial_ = 0;                      // sendLock_
};

class UsbDevice final : public UsbTargetBase {
  public:
    UsbDevice(Device* device, simusb::PortId port)
        : UsbTargetBase(device, this, Kind::UsbDevice), port(port) {}
    [[nodiscard]] static UsbDevice* from(WDFUSBDEVICE handle, const char* place);
    [[nodiscard]] WDFUSBDEVICE usbHandle() const { return handleAs<WDFUSBDEVICE>(); }

    const simusb::PortId port;
    USB_DEVICE_DESCRIPTOR deviceDescriptor{};  // read at creation
    simusb::host::ConfigInfo config;           // the first configuration, parsed and checked
    std::vector<UsbInterface*> interfaces;     // children, one per interface of config
    bool configured = false;

    // PASSIVE_LEVEL. A control transfer on endpoint 0 through an internal request (or the
    // caller's); returns the final status and the bytes moved.
    [[nodiscard]] NTSTATUS control(WDFREQUEST request, const WDF_REQUEST_SEND_OPTIONS* options,
                                   const WDF_USB_CONTROL_SETUP_PACKET& setup, void* buffer, ULONG length,
                                   ULONG* transferred, const char* place);
};

class UsbInterface final : public Object {
  public:
    UsbInterface(UsbDevice* usb, size_t index)
        : Object(ObjectType::UsbInterface, false), usb(usb), index(index) {}
    [[nodiscard]] static UsbInterface* from(WDFUSBINTERFACE handle, const char* place);
    [[nodiscard]] WDFUSBINTERFACE usbHandle() const { return handleAs<WDFUSBINTERFACE>(); }
    [[nodiscard]] const simusb::host::InterfaceInfo& info() const { return usb->config.interfaces[index]; }

    UsbDevice* const usb;
    const size_t index;           // into usb->config.interfaces
    uint8_t settingIndex = 0;     // position of the setting in effect
    std::vector<UsbPipe*> pipes;  // children, in endpoint order; empty when not configured

    // PASSIVE_LEVEL. Stops and deletes the pipes.
    void dropPipes();
    // Makes the pipes of setting `setting` (already selected on the device).
    [[nodiscard]] NTSTATUS makePipes(uint8_t setting, const WDF_OBJECT_ATTRIBUTES* attributes,
                                     const char* place);
};

class UsbPipe final : public UsbTargetBase {
  public:
    UsbPipe(Device* device, UsbDevice* usb, UsbInterface* iface, const simusb::host::EndpointInfo& ep,
            uint8_t settingIndex)
        : UsbTargetBase(device, usb, Kind::UsbPipe), iface(iface), endpoint(ep), settingIndex(settingIndex) {}
    ~UsbPipe() override;
    [[nodiscard]] static UsbPipe* from(WDFUSBPIPE handle, const char* place) {
        IoTarget* t = Object::as<IoTarget>(reinterpret_cast<WDFOBJECT>(handle), ObjectType::IoTarget, place);
        if (t != nullptr && t->kind() == IoTarget::Kind::UsbPipe) return static_cast<UsbPipe*>(t);
        return notAPipe(t, place);
    }
    [[nodiscard]] WDFUSBPIPE usbHandle() const { return handleAs<WDFUSBPIPE>(); }
    // What WdfUsbTargetPipeWdmGetPipeHandle returns, and URBs sent on the pipe carry.
    [[nodiscard]] USBD_PIPE_HANDLE pipeHandle() const { return static_cast<USBD_PIPE_HANDLE>(handle()); }
    UsbPipe* asPipe() override { return this; }
    void information(WDF_USB_PIPE_INFORMATION* info) const;
    [[nodiscard]] WDF_USB_PIPE_TYPE pipeType() const;

    UsbInterface* const iface;
    const simusb::host::EndpointInfo endpoint;
    const uint8_t settingIndex;
    uint32_t nextAsapFrame = 0;  // frame after the last ASAP request; machine thread
    bool asapValid = false;

    // --- continuous reader (usbreader.cpp) ---
    [[nodiscard]] NTSTATUS configureReader(const WDF_USB_CONTINUOUS_READER_CONFIG& config);
    void onStarted() override;
    void onStopped(WDF_IO_TARGET_SENT_IO_ACTION action) override;
    [[nodiscard]] WDF_IO_TARGET_SENT_IO_ACTION stopAction(
        WDF_IO_TARGET_SENT_IO_ACTION action) const override {
        return reader != nullptr ? WdfIoTargetCancelSentIo : action;
    }

    // A continuous reader is configured and was started (WdfIoTargetStart) and not stopped since.
    [[nodiscard]] bool readerRunning() const;

    struct Reader;
    Reader* reader = nullptr;  // owned; null until configured

  protected:
    void onDelete() override;

  private:
    // from() for a handle that is not a live pipe: reports a live target of another kind.
    [[gnu::noinline]] static UsbPipe* notAPipe(IoTarget* target, const char* place);
};

// PASSIVE_LEVEL. Formats `request` (or, when null, a request of the framework's) with `format`
// for target and sends it synchronously; returns its status and the bytes moved.
[[nodiscard]] NTSTATUS sendUsbSynchronously(IoTarget& target, WDFREQUEST request,
                                            const WDF_REQUEST_SEND_OPTIONS* options,
                                            const RequestFormat& format, bool ignoreTargetState,
                                            ULONG_PTR* information, const char* place);

// NTSTATUS the host stack gives a request whose URB ended with `usbd`.
NTSTATUS statusFromUsbd(USBD_STATUS usbd);

// Resolves a memory descriptor to a buffer and its length; false for a malformed one.
bool resolveMemory(const WDF_MEMORY_DESCRIPTOR* descriptor, void** buffer, ULONG* length);

}  // namespace wdfsim
