// The simulated high-speed USB bus: ports that simulated devices plug into, frame timing,
// transfer scheduling, usbmon trace recording and fault knobs. Runs on the machine's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control/usbdevice.h"
#include "control/usbhost.h"
#include "usb.h"

namespace wdfsim {
class System;
}

namespace simusb {

// Time base the bus runs on: the simulated machine's clock and event queue.
class Scheduler {
  public:
    virtual ~Scheduler() = default;
    virtual int64_t now() const = 0;  // 100 ns units
    // Runs fn at absolute time `at` (not before now) on the machine's thread; returns an id.
    virtual uint64_t post(int64_t at, const char* what, std::function<void()> fn) = 0;
    // The same without allocating, for the bus's per-microframe work.
    virtual uint64_t post(int64_t at, const char* what, void (*routine)(void*), void* context) {
        return post(at, what, [routine, context] { routine(context); });
    }
    virtual void cancel(uint64_t id) = 0;
    // From inside an event of this scheduler: true when the clock moved to `at` and the caller may
    // do there what it would have posted for `at`, because that event would be the next to run.
    virtual bool continueAt(int64_t /*at*/, const char* /*what*/) { return false; }
};

// Time units of the bus, in 100 ns.
inline constexpr int64_t kFrameTime = 10000;      // 1 ms
inline constexpr int64_t kMicroframeTime = 1250;  // 125 us

// The simulated machine's clock and event queue (the machine that exists now). Bus work runs as
// PASSIVE_LEVEL events, so the DPC latency knob delays only the host's completions, which the
// framework delivers at DISPATCH_LEVEL.
Scheduler& machineScheduler();

// Fault knobs. Endpoint addresses carry the direction bit.
struct BusFaults;

class Bus final : public HostController {
  public:
    // The bus of the machine; the host stack finds it through current() while it exists.
    Bus() : Bus(machineScheduler()) {}
    explicit Bus(Scheduler& scheduler);
    // Powers the bus off without reporting removals or calling devices; transfers still on it
    // never complete, so the system's devices are removed first.
    ~Bus() override;
    static Bus* current();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // --- devices -----------------------------------------------------------------------------
    // Connects the device: its descriptors are read and checked, it gets an address, and the
    // arrival handler reports it ("USB\VID_xxxx&PID_xxxx"). 0 when its descriptors are unusable.
    PortId plug(Device& device);
    // Surprise removal: every transfer in flight on the port completes with
    // USBD_STATUS_DEVICE_GONE, the device is told, and the removal handler runs.
    void unplug(PortId port);
    // Unplug followed by a plug of the same device object, whose descriptors are read anew.
    PortId reenumerate(PortId port);
    bool connected(PortId port) const override;
    Device* device(PortId port) const;

    // What the simulated system is told; set by connectSystem or by a test of its own.
    std::function<void(PortId, const std::u16string& hardwareId)> onArrival;
    std::function<void(PortId)> onRemoval;

    // Joins the bus to the simulated PnP manager: a plugged device is reported as
    // "USB\VID_xxxx&PID_xxxx\<port>" (and started when autoStart), an unplugged one is
    // surprise-removed. The host stack finds a framework device's port through its node.
    void connectSystem(wdfsim::System& system, bool autoStart = true);
    PortId portOfNode(size_t node) const override;
    // Binds a node to a port by hand (tests that report devices themselves).
    void bindNode(size_t node, PortId port);

    // --- timing ------------------------------------------------------------------------------
    // The frame in progress: frameBase plus the frames since the bus was created (wraps).
    uint32_t frameNumber() const override;
    uint8_t microframe() const;
    // Start time of microframe `uf` of 32-bit frame `frame`, taking the frame nearest the present.
    int64_t timeOf(uint32_t frame, uint8_t uf) const;
    void setFrameBase(uint32_t base);  // tests: start near the wrap of the 32-bit counter

    // --- host side (the USB target objects) --------------------------------------------------
    // Always completes later through transfer.done, exactly once.
    void submit(PortId port, Transfer& transfer) override;
    // Completes the transfer with USBD_STATUS_CANCELED if it is still on the bus; false when
    // its completion is already under way.
    bool cancel(Transfer& transfer) override;
    // Clears the endpoint's halt (after a stall) and forgets its queued state; in-flight
    // transfers are not touched.
    void resetEndpoint(PortId port, uint8_t endpoint) override;
    Scheduler& scheduler() { return m_scheduler; }

    // --- traces ------------------------------------------------------------------------------
    // Records every submission and completion in usbmon pcap format; false with the reason.
    bool startTrace(const std::string& path, std::string& why);
    void stopTrace();

    // --- faults ------------------------------------------------------------------------------
    // The nth transfer submitted on endpoint from now on (1 = the next; endpoint 0 = the control
    // endpoint) fails with status at the next microframe.
    void failTransfer(uint8_t endpoint, uint32_t nth, USBD_STATUS status);
    // Isochronous packets for which pick returns an error status fail with it (no data).
    void setIsoPacketFault(uint8_t endpoint, std::function<USBD_STATUS(uint32_t frame, uint8_t uf)> pick);
    // Bulk IN reads on endpoint stay pending although the device queued data.
    void setBulkInSilent(uint8_t endpoint, bool silent);
    // Bulk OUT transfers on endpoint wait (the device answers NAK) until released, cancelled or the
    // device goes; released, they reach the device in the order they came.
    void setBulkOutHeld(uint8_t endpoint, bool held);
    // Control requests for which pick returns true are stalled by the bus.
    void setControlStall(std::function<bool(const SetupPacket&)> pick);
    // Every completion reaches the host this much later (100 ns units).
    void setCompletionDelay(int64_t delay);
    void clearFaults();

    // Transfers submitted and not yet completed, over all ports.
    size_t inFlight() const;
    // Port records the bus holds: the connected ports, and those unplugged since the last plug.
    size_t portsHeld() const;

    struct State;

  private:
    Scheduler& m_scheduler;
    std::unique_ptr<State> m_state;
};

}  // namespace simusb
