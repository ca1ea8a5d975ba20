// The USB host controller as the framework's USB targets see it: ports, frame numbers and the
// transfers put on the bus. The simulated bus implements it; the framework finds the one that
// exists through current(). Machine thread unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/usbdevice.h"
#include "usb.h"

namespace simusb {

using PortId = int;  // 1-based; 0 = none

// One transfer the host stack puts on the bus. The owner keeps it alive and unchanged from
// submit() until `done` has been called; the bus writes the results into it first.
struct Transfer {
    enum class Type : uint8_t { Control, Bulk, Iso };
    Type type = Type::Bulk;
    uint8_t endpoint = 0;       // with the direction bit; 0 (or 0x80) for the control endpoint
    uint8_t* buffer = nullptr;  // host memory of `length` bytes
    uint32_t length = 0;        // bytes asked for (IN) or to send (OUT)
    SetupPacket setup;          // control transfers
    // Isochronous: packet i goes at microframe i mod 8 of frame startFrame + i / 8. Packet sizes
    // follow from the offsets (the last runs to `length`); the bus writes Length and Status.
    uint32_t startFrame = 0;
    USBD_ISO_PACKET_DESCRIPTOR* packets = nullptr;
    uint32_t numPackets = 0;

    // Results, valid when done runs.
    USBD_STATUS status = USBD_STATUS_PENDING;
    uint32_t actual = 0;      // bytes moved
    uint32_t errorCount = 0;  // isochronous packets with an error

    void (*done)(Transfer& transfer, void* context) = nullptr;  // on the machine's thread
    void* context = nullptr;

    // The bus's bookkeeping while submitted.
    struct Internal {
        PortId port = 0;
        uint64_t id = 0;               // usbmon URB id
        uint64_t firstMicroframe = 0;  // isochronous: absolute microframe of packet 0
        uint32_t nextPacket = 0;       // isochronous: first packet not yet on the bus
        uint64_t event = 0;            // pending machine event for this transfer, 0 = none
        bool completing = false;       // results written, completion posted
        void* bus = nullptr;           // the bus's own state, for its events
        // Isochronous: the endpoint's bytes per microframe, valid while the port's endpoints
        // are those of endpointsGeneration (0 = not looked up).
        uint32_t packetLimit = 0;
        uint32_t endpointsGeneration = 0;
    } internal;
};

class HostController {
  public:
    // The controller that exists now, or null. Any thread.
    static HostController* current();

    [[nodiscard]] virtual bool connected(PortId port) const = 0;
    // The port of a PnP device node (0 when it is on none).
    [[nodiscard]] virtual PortId portOfNode(size_t node) const = 0;
    // The frame in progress (wraps at 32 bits).
    [[nodiscard]] virtual uint32_t frameNumber() const = 0;
    // Always completes later through transfer.done, exactly once.
    virtual void submit(PortId port, Transfer& transfer) = 0;
    // Completes the transfer with USBD_STATUS_CANCELED if it is still on the bus; false when its
    // completion is already under way.
    virtual bool cancel(Transfer& transfer) = 0;
    // Clears the endpoint's halt (after a stall) and forgets its queued state.
    virtual void resetEndpoint(PortId port, uint8_t endpoint) = 0;

    virtual ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

  protected:
    // The controller becomes current while it exists; one exists at a time.
    HostController();
};

}  // namespace simusb
