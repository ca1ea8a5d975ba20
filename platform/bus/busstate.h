// Inner state of the simulated bus shared by its source files: ports, endpoints, transfers in
// flight, the isochronous schedule and the fault knobs. Machine thread only.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "control/bus.h"
#include "control/usbdescriptors.h"
#include "pcap.h"

namespace simusb {

struct EndpointState {
    host::EndpointInfo info;
    bool halted = false;              // after a stall, until reset
    std::deque<Bytes> bulkIn;         // packets the device queued, oldest first
    std::deque<Transfer*> waitingIn;  // bulk IN transfers waiting for packets, oldest first
    bool matchPosted = false;         // a bulk IN match is scheduled for the next microframe
};

struct PortState;

// The Port a plugged device talks to.
class DevicePort final : public Port {
  public:
    DevicePort(Bus::State& bus, PortId id) : m_bus(bus), m_id(id) {}
    void queueBulkIn(uint8_t endpoint, Bytes packet) override;
    int64_t now() const override;
    uint32_t frameNumber() const override;
    void schedule(int64_t delay, std::function<void()> fn) override;
    void reenumerate() override;
    void stallEndpoint(uint8_t endpoint) override;

  private:
    Bus::State& m_bus;
    PortId m_id;
};

struct PortState {
    PortId id = 0;
    Device* device = nullptr;
    bool connected = false;
    uint8_t address = 0;
    Bytes deviceDescriptor;
    host::ConfigInfo config;
    uint8_t configuration = 0;                   // bConfigurationValue in effect, 0 = unconfigured
    std::map<uint8_t, uint8_t> altSetting;       // interface number -> bAlternateSetting in effect
    std::map<uint8_t, EndpointState> endpoints;  // endpoints of the settings in effect
    uint32_t endpointsGeneration = 1;            // counts the changes of endpoints
    std::vector<Transfer*> inFlight;             // every submitted transfer not yet completing
    std::unique_ptr<DevicePort> port;
};

struct Bus::State {
    explicit State(Bus& owner, Scheduler& s) : bus(owner), sched(s), epoch(s.now()) {}

    Bus& bus;
    Scheduler& sched;
    int64_t epoch;  // time of frame 0 (frameBase)
    uint32_t frameBase = 0;
    uint8_t nextAddress = 1;
    uint64_t nextUrbId = 1;
    // The ports from id firstPort on, index id - firstPort; a port whose device is gone is dropped
    // (null) at the next plug once nothing is in flight on it, and ids are never given twice.
    std::vector<std::unique_ptr<PortState>> ports;
    PortId firstPort = 1;

    // Isochronous schedule: transfers with packets still to put on the bus, in submission order.
    std::vector<Transfer*> isoActive;
    uint64_t isoTickEvent = 0;
    uint64_t isoTickAt = 0;         // absolute microframe the tick event is for
    std::vector<Transfer*> isoDue;  // scratch of isoTick, kept to avoid allocating per microframe
    uint64_t isoEdits = 0;          // counts additions to and removals from isoActive outside isoTick

    host::PcapWriter trace;
    std::map<size_t, PortId> portOfNode;  // PnP node -> port, while the device is present

    // Faults.
    std::map<uint8_t, std::vector<std::pair<uint32_t, USBD_STATUS>>>
        failNth;  // endpoint -> (countdown, status)
    std::map<uint8_t, std::function<USBD_STATUS(uint32_t, uint8_t)>> isoFault;
    std::map<uint8_t, bool> bulkSilent;
    std::map<uint8_t, bool> bulkOutHeld;  // OUT endpoints whose device takes no data (NAKs)
    std::vector<Transfer*> heldOut;       // OUT transfers waiting on such an endpoint
    std::function<bool(const SetupPacket&)> controlStall;
    int64_t completionDelay = 0;

    // --- time ---
    uint64_t absMicroframe(int64_t t) const { return static_cast<uint64_t>((t - epoch) / kMicroframeTime); }
    int64_t microframeStart(uint64_t abs) const {
        return epoch + static_cast<int64_t>(abs) * kMicroframeTime;
    }
    uint32_t frameNumberAt(uint64_t absMicro) const {
        return frameBase + static_cast<uint32_t>(absMicro / 8);
    }
    int64_t nextMicroframeStart() const { return microframeStart(absMicroframe(sched.now()) + 1); }

    PortState* port(PortId id) const {
        if (id < firstPort || static_cast<size_t>(id - firstPort) >= ports.size()) return nullptr;
        return ports[static_cast<size_t>(id - firstPort)].get();
    }

    // Drops the ports whose device is gone and that have nothing in flight (bus.cpp).
    void dropUnpluggedPorts();

    // --- transfer lifecycle (bus.cpp) ---
    // Writes status, removes the transfer from every list and posts its completion.
    void finish(Transfer& t, USBD_STATUS status);
    static void deliverDone(void* transfer);  // the "usb completion" event: tells the host
    // The injected failure for the next transfer on endpoint, if any (counts the transfer).
    std::optional<USBD_STATUS> takeInjectedFailure(uint8_t endpoint);
    void traceSubmit(const Transfer& t, const PortState& p);
    void traceComplete(const Transfer& t, const PortState& p);

    // --- per kind ---
    void startControl(PortState& p, Transfer& t);  // buscontrol.cpp
    void startBulk(PortState& p, Transfer& t);     // busbulk.cpp
    void matchBulkIn(PortState& p, uint8_t endpoint);
    void queueBulkIn(PortId id, uint8_t endpoint, Bytes packet);
    void stallEndpoint(PortId id, uint8_t endpoint);
    void startIso(PortState& p, Transfer& t);  // busiso.cpp
    void isoTick();
    // The packets of microframe isoTickAt. walk: find the transfers due in isoActive (earliest
    // becomes the first packet of the others), else isoDue holds them. next is the earliest
    // microframe with a packet due (max() when none); false when a callback changed the schedule
    // and the next tick is posted already.
    bool isoMicroframe(bool walk, uint64_t& earliest, uint64_t& next);
    void scheduleIsoTick();
    // The same, knowing the earliest microframe with a packet due (max() when none).
    void scheduleIsoTickAt(uint64_t earliest);
    void dropIso(Transfer& t);
    static void isoDone(void* transfer);  // the "usb isoch done" event of a transfer
};

// The NTSTATUS-free outcome of a standard request handled by the bus (buscontrol.cpp).
enum class StandardOutcome { Done, Stall };

}  // namespace simusb
