// The URB checks: what an URB sent on a pipe or on the control endpoint must hold before it goes
// on the bus (function, lengths against the URB's memory, pipe handle, buffer), and the transfer it
// becomes. A URB that fails them completes at once with the host stack's status. Machine thread,
// IRQL <= DISPATCH_LEVEL.
#include "nt/mm.h"
#include "usbtarget.h"

namespace wdfsim {

namespace {

// A non-null mdl takes precedence over transferBuffer. Only the MDL path can check length; a plain
// pointer comes back as given, null included, so each caller decides whether a null buffer is an
// error.
void* urbBuffer(PVOID transferBuffer, PMDL mdl, ULONG length) {
    if (mdl != nullptr) {
        // A length above the byte count is at least 1, so this null also fails the callers that
        // accept a null buffer for a zero-length transfer.
        if (length > MmGetMdlByteCount(mdl)) return nullptr;
        return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    }
    return transferBuffer;
}

}  // namespace

// Returns true with s->transfer filled in and ready for the bus. False means endUnsent has already
// been called for s, so the caller has nothing left to send.
bool UsbTargetBase::startPipeUrb(UsbSend* s, const RequestFormat& format) {
    UsbPipe* pipe = asPipe();
    auto* urb = static_cast<PURB>(format.urb);
    const size_t room = format.length;  // bytes of URB memory from the URB's start
    // Function sits in the header, so the header must fit in the memory before it can be read.
    // s->urb is still unset on this path.
    if (pipe == nullptr || urb == nullptr || room < sizeof(_URB_HEADER)) {
        endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
        return false;
    }
    s->urb = urb;
    simusb::Transfer& t = s->transfer;
    const USHORT function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_ISOCH_TRANSFER) {
        auto& iso = urb->UrbIsochronousTransfer;
        // This covers just the fixed fields ahead of the packet array, which is enough to read
        // NumberOfPackets. The array's own size can be checked only once that count is known.
        if (room < offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) {
            s->urb = nullptr;  // too short to take the results either
            endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
            return false;
        }
        const ULONG n = iso.NumberOfPackets;
        // The packet array must lie inside both the URB's stated length and its memory.
        const size_t need = sizeof(_URB_ISOCH_TRANSFER) + (n - 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
        // The structure already holds one packet descriptor, so need adds n - 1 more: 10 packets
        // add 9. With n == 0 the subtraction wraps, but that case is refused whatever need came
        // to. The 1024 limit also keeps the product small.
        if (n == 0 || n > 1024 || need > room || need > iso.Hdr.Length) {
            endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
            return false;
        }
        if (iso.PipeHandle != pipe->pipeHandle()) {
            endUnsent(s, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER, true);
            return false;
        }
        void* buffer = urbBuffer(iso.TransferBuffer, iso.TransferBufferMDL, iso.TransferBufferLength);
        // Unlike the bulk path below, a null buffer is refused here even when the length is zero.
        if (buffer == nullptr) {
            endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
            return false;
        }
        simusb::HostController& bus = *simusb::HostController::current();
        // With the ASAP flag the transfer is queued right behind the previous one if that one's
        // end is still ahead: nextAsapFrame 108 at frame 100 starts at 108. Once the bus has
        // reached 108, the difference is 0 and the start is 109. The signed difference keeps this
        // right when the frame counter wraps: 2 against 0xFFFFFFFE gives 4. Without the flag the
        // driver's StartFrame stands.
        if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
            const uint32_t now = bus.frameNumber();
            const bool follows = pipe->asapValid && static_cast<int32_t>(pipe->nextAsapFrame - now) > 0;
            // The chosen frame is written into the driver's URB, where line-up with later
            // transfers can be read back.
            iso.StartFrame = follows ? pipe->nextAsapFrame : now + 1;
        }
        // Eight packets count as one frame, rounded up: 8 packets take 1 frame, 9 take 2. This is
        // updated for an explicit StartFrame too, so a later ASAP transfer follows that one as
        // well.
        pipe->nextAsapFrame = iso.StartFrame + (n + 7) / 8;
        pipe->asapValid = true;
        iso.ErrorCount = 0;
        t.type = simusb::Transfer::Type::Iso;
        t.endpoint = pipe->endpoint.address;
        t.buffer = static_cast<uint8_t*>(buffer);
        t.length = iso.TransferBufferLength;
        t.startFrame = iso.StartFrame;
        // This points at the array inside the driver's URB and is not a copy, so the URB memory
        // must outlive the transfer's use of it.
        t.packets = iso.IsoPacket;
        t.numPackets = n;
        return true;
    }
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        auto& bulk = urb->UrbBulkOrInterruptTransfer;
        if (room < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
            s->urb = nullptr;
            endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
            return false;
        }
        if (bulk.PipeHandle != pipe->pipeHandle()) {
            endUnsent(s, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER, true);
            return false;
        }
        void* buffer = urbBuffer(bulk.TransferBuffer, bulk.TransferBufferMDL, bulk.TransferBufferLength);
        // A zero-length transfer needs no memory, so a null buffer is an error only when there are
        // bytes to move.
        if (buffer == nullptr && bulk.TransferBufferLength != 0) {
            endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
            return false;
        }
        // Interrupt pipes share this path; the URB function does not tell the two apart.
        t.type = simusb::Transfer::Type::Bulk;
        t.endpoint = pipe->endpoint.address;
        t.buffer = static_cast<uint8_t*>(buffer);
        t.length = bulk.TransferBufferLength;
        return true;
    }
    endUnsent(s, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER, true);
    return false;
}

// Follows the same contract as startPipeUrb, but each accepted function becomes a control
// transfer. A case checks its own structure size and builds the setup packet; the buffer and
// length checks they share come after the switch.
bool UsbTargetBase::startDeviceUrb(UsbSend* s, const RequestFormat& format) {
    auto* urb = static_cast<PURB>(format.urb);
    const size_t room = format.length;
    if (urb == nullptr || room < sizeof(_URB_HEADER)) {
        endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
        return false;
    }
    s->urb = urb;
    simusb::Transfer& t = s->transfer;
    t.type = simusb::Transfer::Type::Control;
    const USHORT function = urb->UrbHeader.Function;
    void* buffer = nullptr;
    ULONG length = 0;
    bool tooShort = false;
    switch (function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
            if (room < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)) {
                tooShort = true;
                break;
            }
            auto& d = urb->UrbControlDescriptorRequest;
            const uint8_t recipient = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? 0
                                      : function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? 1
                                                                                               : 2;
            length = d.TransferBufferLength;
            buffer = urbBuffer(d.TransferBuffer, d.TransferBufferMDL, length);
            // Bit 0x80 means device to host, so an interface request gets 0x81. wValue holds the
            // type in the high byte and the index in the low one: type 3, index 2 gives 0x0302.
            // The cast may cut length here, but anything above 0xFFFF is refused after the switch.
            t.setup = {static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                       static_cast<uint16_t>((d.DescriptorType << 8) | d.Index), d.LanguageId,
                       static_cast<uint16_t>(length)};
            break;
        }
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER: {
            if (room < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) {
                tooShort = true;
                break;
            }
            auto& v = urb->UrbControlVendorClassRequest;
            const bool vendor =
                function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
            uint8_t recipient = 0;
            switch (function) {
                case URB_FUNCTION_VENDOR_INTERFACE:
                case URB_FUNCTION_CLASS_INTERFACE:
                    recipient = 1;
                    break;
                case URB_FUNCTION_VENDOR_ENDPOINT:
                case URB_FUNCTION_CLASS_ENDPOINT:
                    recipient = 2;
                    break;
                case URB_FUNCTION_VENDOR_OTHER:
                case URB_FUNCTION_CLASS_OTHER:
                    recipient = 3;
                    break;
                default:
                    break;
            }
            const bool in = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            length = v.TransferBufferLength;
            buffer = urbBuffer(v.TransferBuffer, v.TransferBufferMDL, length);
            // The request type combines direction, kind and recipient: a vendor read from an
            // interface is 0x80 | 0x40 | 1 = 0xC1, a class write to an interface is 0x20 | 1 =
            // 0x21.
            t.setup = {static_cast<uint8_t>((in ? 0x80 : 0) | ((vendor ? 2 : 1) << 5) | recipient), v.Request,
                       v.Value, v.Index, static_cast<uint16_t>(length)};
            break;
        }
        default:
            endUnsent(s, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER, true);
            return false;
    }
    if (tooShort) {
        s->urb = nullptr;  // its result fields lie outside the memory
        endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
        return false;
    }
    // wLength in a setup packet has 16 bits, so a longer transfer cannot be expressed. This must
    // come before the transfer is accepted, since the setup packet already holds the cut value.
    if (length > 0xFFFF || (length != 0 && buffer == nullptr)) {
        endUnsent(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, true);
        return false;
    }
    t.buffer = static_cast<uint8_t*>(buffer);
    t.length = length;
    return true;
}

}  // namespace wdfsim
