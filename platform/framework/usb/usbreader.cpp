// The continuous reader of a bulk or interrupt IN pipe: a fixed set of reads kept on the bus
// while the pipe's target is started, each completed read handed to the driver and re-sent.
// Completions at DISPATCH_LEVEL; configuration and failure recovery at PASSIVE_LEVEL.
#include "control/machine.h"
#include "control/verifier.h"
#include "usbtarget.h"

namespace wdfsim {

struct UsbPipe::Reader {
    struct Slot {
        Request* request = nullptr;  // the framework's, reused for every read
        WDFMEMORY memory = nullptr;  // child of request: header + transfer + trailer bytes
        uint8_t* buffer = nullptr;
    };
    WDF_USB_CONTINUOUS_READER_CONFIG config{};
    std::vector<Slot> slots;
    size_t pending = 0;    // reads on the bus; machine thread
    bool running = false;  // started by WdfIoTargetStart since configured, and not stopped since
    bool failed = false;   // a read failed while started; recovery once the rest are back
    NTSTATUS failStatus = STATUS_SUCCESS;
    USBD_STATUS failUsbd = USBD_STATUS_SUCCESS;
};

namespace {

constexpr ULONG kReaderTag = 0x52627355;  // "UsbR" in memory order

void release(UsbPipe::Reader& reader) {
    for (auto& slot : reader.slots)
        if (slot.request != nullptr) slot.request->deleteByFramework();  // its memory goes with it
    reader.slots.clear();
}

}  // namespace

NTSTATUS UsbPipe::configureReader(const WDF_USB_CONTINUOUS_READER_CONFIG& config) {
    if (config.Size != sizeof(config) || config.EvtUsbTargetPipeReadComplete == nullptr ||
        config.TransferLength == 0)
        return STATUS_INVALID_PARAMETER;
    // Every read must end on a packet boundary, or a short final packet would end it early.
    const ULONG maxPacket = endpoint.bytesPerInterval();
    if (maxPacket != 0 && config.TransferLength % maxPacket != 0) {
        kmachine::verify(kmachine::Rule::InvalidParameter, "WdfUsbTargetPipeConfigContinuousReader",
                         "the transfer length is not a multiple of the pipe's maximum packet size");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (reader != nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (!endpoint.in() || endpoint.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return STATUS_INVALID_DEVICE_REQUEST;
    const size_t total = config.HeaderLength + config.TransferLength + config.TrailerLength;
    if (total < config.TransferLength || total > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;

    auto r = std::make_unique<Reader>();
    r->config = config;
    const size_t count = config.NumPendingReads != 0 ? config.NumPendingReads
                                                     : WDF_USB_CONTINUOUS_READER_DEFAULT_PENDING_READS;
    for (size_t i = 0; i < count; ++i) {
        NTSTATUS status;
        Reader::Slot slot;
        slot.request = IoTarget::makeInternalRequest(&status);
        if (slot.request == nullptr) {
            release(*r);
            return status;
        }
        WDF_OBJECT_ATTRIBUTES attributes;
        if (config.BufferAttributes != nullptr)
            attributes = *config.BufferAttributes;
        else
            WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = slot.request->handle();
        void* buffer = nullptr;
        status = WdfMemoryCreate(&attributes, NonPagedPool, kReaderTag, total, &slot.memory, &buffer);
        if (!NT_SUCCESS(status)) {
            slot.request->deleteByFramework();
            release(*r);
            return status;
        }
        slot.buffer = static_cast<uint8_t*>(buffer);
        r->slots.push_back(slot);
    }
    reader = r.release();
    return STATUS_SUCCESS;
}

namespace {

void sendRead(UsbPipe& pipe, UsbPipe::Reader& reader, UsbPipe::Reader::Slot& slot,
              PFN_WDF_REQUEST_COMPLETION_ROUTINE routine) {
    {
        std::lock_guard g(frameworkLock());
        RequestFormat& f = slot.request->format;
        f = RequestFormat{};
        f.type = WdfRequestTypeUsb;
        f.target = &pipe;
        f.memory = slot.memory;
        f.buffer = slot.buffer + reader.config.HeaderLength;
        f.length = reader.config.TransferLength;
        f.targetData[0] = static_cast<uintptr_t>(UsbSendKind::PipeRead);
        f.targetData[2] = reader.config.HeaderLength;
        slot.request->completionRoutine = routine;
        slot.request->completionContext = &pipe;
    }
    ++reader.pending;
    if (!pipe.send(*slot.request, nullptr, "continuous reader")) --reader.pending;
}

}  // namespace

static VOID readerCompletion(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                             WDFCONTEXT context);

static void sendAll(UsbPipe& pipe) {
    UsbPipe::Reader& r = *pipe.reader;
    for (auto& slot : r.slots) sendRead(pipe, r, slot, &readerCompletion);
}

// PASSIVE_LEVEL, once every read of a failed reader is back: ask the driver, then reset the
// pipe and start over unless it declines.
static void recoverReader(void* context) {
    auto* pipe = static_cast<UsbPipe*>(context);
    UsbPipe::Reader& r = *pipe->reader;
    if (!pipe->deleted() && pipe->state() == WdfIoTargetStarted && r.failed && r.pending == 0) {
        BOOLEAN restart = TRUE;
        if (r.config.EvtUsbTargetPipeReadersFailed != nullptr) {
            kmachine::ReturnLevelCheck check("EvtUsbTargetPipeReadersFailed");
            restart = r.config.EvtUsbTargetPipeReadersFailed(pipe->usbHandle(), r.failStatus, r.failUsbd);
        }
        r.failed = false;
        if (restart) {
            (void)WdfUsbTargetPipeResetSynchronously(pipe->usbHandle(), nullptr, nullptr);
            if (pipe->state() == WdfIoTargetStarted) sendAll(*pipe);
        }
    }
    pipe->dereference();  // taken when the recovery was posted
}

static VOID readerCompletion(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                             WDFCONTEXT context) {
    auto* pipe = static_cast<UsbPipe*>(context);
    UsbPipe::Reader& r = *pipe->reader;
    UsbPipe::Reader::Slot* slot = nullptr;
    for (auto& s : r.slots)
        if (s.request->wdfHandle() == request) slot = &s;
    if (slot == nullptr) return;
    --r.pending;
    const NTSTATUS status = params->IoStatus.Status;
    const bool started = pipe->state() == WdfIoTargetStarted && !pipe->deleted();
    if (NT_SUCCESS(status)) {
        // The buffer is the framework's again as soon as the callback returns.
        {
            kmachine::ReturnLevelCheck check("EvtUsbTargetPipeReadComplete");
            r.config.EvtUsbTargetPipeReadComplete(pipe->usbHandle(), slot->memory,
                                                  params->IoStatus.Information,
                                                  r.config.EvtUsbTargetPipeReadCompleteContext);
        }
        if (started && !r.failed && pipe->state() == WdfIoTargetStarted)
            sendRead(*pipe, r, *slot, &readerCompletion);
        return;
    }
    if (!started) return;  // cancelled by a stop: the reader rests until the next start
    // A read cancelled while the pipe runs (not by a stop) ends that read's slot for good, as the
    // framework's reader does: no retry, no failure callback.
    if (status == STATUS_CANCELLED) return;
    const auto* usb = params->Parameters.Usb.Completion;
    if (!r.failed) {
        r.failed = true;
        r.failStatus = status;
        r.failUsbd = usb != nullptr ? usb->UsbdStatus : USBD_STATUS_SUCCESS;
    }
    // A device that is gone fails every read at once; restarting would only spin.
    simusb::HostController* bus = simusb::HostController::current();
    if (bus == nullptr || !bus->connected(pipe->usb().port)) return;
    if (r.pending == 0) {
        pipe->reference();
        kmachine::Machine::current().post(kmachine::Machine::current().now(), PASSIVE_LEVEL,
                                          "continuous reader recovery", &recoverReader, pipe);
    }
}

void UsbPipe::onStarted() {
    if (reader == nullptr) return;
    reader->running = true;
    if (reader->pending == 0 && !reader->failed) sendAll(*this);
}

void UsbPipe::onStopped(WDF_IO_TARGET_SENT_IO_ACTION) {
    if (reader == nullptr) return;
    reader->failed = false;
    reader->running = false;
}

bool UsbPipe::readerRunning() const {
    return reader != nullptr && reader->running && state() == WdfIoTargetStarted;
}

UsbPipe::~UsbPipe() {
    delete reader;
}

void UsbPipe::onDelete() {
    IoTarget::onDelete();  // every read comes back cancelled first
    if (reader != nullptr) release(*reader);
}

}  // namespace wdfsim
