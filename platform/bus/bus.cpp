// The simulated bus: ports, plug and removal, frame counter, submission and cancellation of
// transfers, trace records and fault knobs. Machine thread only.
#include <algorithm>
#include <cstdio>

#include "busstate.h"

namespace simusb {

// --- the port a device sees ------------------------------------------------------------------

void DevicePort::queueBulkIn(uint8_t endpoint, Bytes packet) {
    m_bus.queueBulkIn(m_id, endpoint, std::move(packet));
}
int64_t DevicePort::now() const {
    return m_bus.sched.now();
}
uint32_t DevicePort::frameNumber() const {
    return m_bus.bus.frameNumber();
}
void DevicePort::schedule(int64_t delay, std::function<void()> fn) {
    // A negative delay counts as zero, so a timer is not posted into the past.
    m_bus.sched.post(m_bus.sched.now() + std::max<int64_t>(delay, 0), "usb device timer", std::move(fn));
}
void DevicePort::stallEndpoint(uint8_t endpoint) {
    m_bus.stallEndpoint(m_id, endpoint);
}

void DevicePort::reenumerate() {
    // The lambda keeps the bus and the id instead of this, so it does not depend on the port
    // object when it runs.
    Bus& bus = m_bus.bus;
    const PortId id = m_id;
    // Not inside the device's own call: the port object goes away with the unplug.
    m_bus.sched.post(m_bus.sched.now(), "usb re-enumerate", [&bus, id] { bus.reenumerate(id); });
}

// --- bus -------------------------------------------------------------------------------------

namespace {
Bus* g_current = nullptr;  // the machine's bus; machine thread
}  // namespace

Bus::Bus(Scheduler& scheduler) : m_scheduler(scheduler), m_state(std::make_unique<State>(*this, scheduler)) {
    // The newest bus becomes the current one. The destructor clears the pointer only if it still
    // names the bus being destroyed, so an older bus going away does not unset a newer one.
    g_current = this;
}

Bus* Bus::current() {
    return g_current;
}

Bus::~Bus() {
    if (g_current == this) g_current = nullptr;
    // The bus going away is the machine powering off: no removal is reported and no device is
    // called (it may be gone already). Its owner lets everything on the bus finish first.
    if (m_state->isoTickEvent != 0) m_scheduler.cancel(m_state->isoTickEvent);
}

PortId Bus::plug(Device& device) {
    State& s = *m_state;
    s.dropUnpluggedPorts();
    auto p = std::make_unique<PortState>();
    p->id = static_cast<PortId>(s.firstPort + PortId(s.ports.size()));
    p->device = &device;
    std::string why;
    p->deviceDescriptor = device.deviceDescriptor();
    if (!host::checkDeviceDescriptor(p->deviceDescriptor, why)) {
        std::fprintf(stderr, "usb bus: device refused at plug: %s\n", why.c_str());
        return 0;
    }
    p->deviceDescriptor.resize(18);
    if (!host::parseConfiguration(device.configurationDescriptor(0), p->config, why)) {
        std::fprintf(stderr, "usb bus: device refused at plug: %s\n", why.c_str());
        return 0;
    }
    p->address = s.nextAddress;
    s.nextAddress = static_cast<uint8_t>(s.nextAddress == 127 ? 1 : s.nextAddress + 1);
    p->connected = true;
    p->port = std::make_unique<DevicePort>(s, p->id);
    const PortId id = p->id;
    PortState& ref = *p;
    s.ports.push_back(std::move(p));
    device.plugged(*ref.port);

    const uint16_t vid = static_cast<uint16_t>(ref.deviceDescriptor[8] | (ref.deviceDescriptor[9] << 8));
    const uint16_t pid = static_cast<uint16_t>(ref.deviceDescriptor[10] | (ref.deviceDescriptor[11] << 8));
    char text[32];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", vid, pid);
    std::u16string hardwareId(text, text + std::char_traits<char>::length(text));
    if (onArrival) onArrival(id, hardwareId);
    return id;
}

void Bus::unplug(PortId id) {
    State& s = *m_state;
    PortState* p = s.port(id);
    if (p == nullptr || !p->connected) return;
    p->connected = false;
    // Every transfer still on the bus for this device ends now; copy first, finish() edits the list.
    std::vector<Transfer*> pending(p->inFlight.begin(), p->inFlight.end());
    for (Transfer* t : pending) s.finish(*t, USBD_STATUS_DEVICE_GONE);
    for (auto& [address, ep] : p->endpoints) {
        ep.bulkIn.clear();
        ep.waitingIn.clear();
    }
    p->device->unplugged();
    // What the device's configuration held goes with it; the port keeps its id and address.
    p->endpoints = {};
    p->altSetting = {};
    p->config = {};
    p->deviceDescriptor = {};
    ++p->endpointsGeneration;
    if (onRemoval) onRemoval(id);
}

void Bus::State::dropUnpluggedPorts() {
    for (auto& p : ports)
        if (p != nullptr && !p->connected && p->inFlight.empty()) p.reset();
    auto live = std::find_if(ports.begin(), ports.end(), [](const auto& p) { return p != nullptr; });
    firstPort += PortId(live - ports.begin());
    ports.erase(ports.begin(), live);
}

// Returns the id of the new port, or 0 if the port is unknown or the device is refused this time.
// The old id stays valid for lookups but is no longer connected. A port that was already unplugged
// is simply plugged again.
PortId Bus::reenumerate(PortId id) {
    PortState* p = m_state->port(id);
    if (p == nullptr) return 0;
    Device* device = p->device;
    unplug(id);
    return plug(*device);
}

bool Bus::connected(PortId id) const {
    const PortState* p = m_state->port(id);
    return p != nullptr && p->connected;
}

// Still answers after an unplug; use connected() to learn whether the device is on the bus.
Device* Bus::device(PortId id) const {
    const PortState* p = m_state->port(id);
    return p != nullptr ? p->device : nullptr;
}

uint32_t Bus::frameNumber() const {
    return m_state->frameNumberAt(m_state->absMicroframe(m_scheduler.now()));
}

uint8_t Bus::microframe() const {
    // Eight microframes make one frame, so the remainder is the position within the frame.
    return static_cast<uint8_t>(m_state->absMicroframe(m_scheduler.now()) % 8);
}

int64_t Bus::timeOf(uint32_t frame, uint8_t uf) const {
    const State& s = *m_state;
    const uint64_t nowMicro = s.absMicroframe(m_scheduler.now());
    // The unsigned difference read as signed survives the counter's wrap: with the present frame
    // at 0xFFFFFFFE, frame 1 is 3 ahead, and an earlier frame comes out negative. Frames must lie
    // within 2^31 of the present.
    const int64_t distance = static_cast<int32_t>(frame - s.frameNumberAt(nowMicro));
    // From here on frames are counted since the epoch, independent of frameBase. With 1000 frames
    // elapsed and a distance of 3, microframe 2 lies 1003 * 8 + 2 = 8026 microframes after the
    // epoch.
    const int64_t absFrame = static_cast<int64_t>(nowMicro / 8) + distance;
    return s.epoch + (absFrame * 8 + (uf & 7)) * kMicroframeTime;
}

void Bus::setFrameBase(uint32_t base) {
    // Keep the present frame continuous with the new base: only the counter's value changes.
    State& s = *m_state;
    const uint64_t nowFrames = s.absMicroframe(m_scheduler.now()) / 8;
    // After 500 elapsed frames a base of 10000 stores 9500, which plus the 500 reads 10000 now.
    // Unsigned arithmetic lets a base below the elapsed count wrap correctly.
    s.frameBase = base - static_cast<uint32_t>(nowFrames);
}

size_t Bus::inFlight() const {
    size_t n = 0;
    for (const auto& p : m_state->ports)
        if (p != nullptr) n += p->inFlight.size();
    return n;
}

size_t Bus::portsHeld() const {
    return size_t(std::count_if(m_state->ports.begin(), m_state->ports.end(),
                                [](const auto& p) { return p != nullptr; }));
}

// --- transfers -------------------------------------------------------------------------------

void Bus::submit(PortId id, Transfer& t) {
    // The bus keeps the address of t, so the caller must keep the transfer alive and in place
    // until done is called. Failures also arrive through done, by way of the scheduler, and not
    // from inside this call.
    State& s = *m_state;
    PortState* p = s.port(id);
    // Wipes what an earlier run left behind, so a completed transfer can be submitted again.
    t.internal = Transfer::Internal{};
    t.internal.port = id;
    // cancel() takes an id of 0 as never submitted. The id also ties the two trace records of a
    // transfer together.
    t.internal.id = s.nextUrbId++;
    t.status = USBD_STATUS_PENDING;
    t.actual = 0;
    t.errorCount = 0;
    // This transfer is in no port's list and leaves no trace record. Marking it as completing
    // makes cancel() refuse it.
    if (p == nullptr) {
        // No port at all: still completes, like a request to a device that is gone.
        t.internal.completing = true;
        t.status = USBD_STATUS_DEVICE_GONE;
        s.sched.post(s.sched.now(), "usb completion", [&t] {
            if (t.done) t.done(t, t.context);
        });
        return;
    }
    // Listed and traced before the connected check, so a transfer to an unplugged device also goes
    // through finish() and gets both a submission and a completion record.
    p->inFlight.push_back(&t);
    s.traceSubmit(t, *p);
    if (!p->connected) {
        s.finish(t, USBD_STATUS_DEVICE_GONE);
        return;
    }
    // Control transfers are counted under endpoint 0 in either direction. The count is per
    // endpoint address, not per device, and a transfer picked here does not reach the device.
    if (auto injected = s.takeInjectedFailure(t.type == Transfer::Type::Control ? 0 : t.endpoint)) {
        const USBD_STATUS status = *injected;
        t.internal.event = s.sched.post(s.nextMicroframeStart(), "usb injected failure", [&s, &t, status] {
            // This event is the one now running; zeroing its id keeps finish() from cancelling it.
            t.internal.event = 0;
            if (t.packets != nullptr) {
                // An isochronous transfer reports per packet as well, so the failure is copied to
                // each packet and all of them count as errors.
                for (uint32_t i = 0; i < t.numPackets; ++i) {
                    t.packets[i].Status = status;
                    if (t.endpoint & 0x80) t.packets[i].Length = 0;
                }
                t.errorCount = t.numPackets;
            }
            s.finish(t, status);
        });
        return;
    }
    switch (t.type) {
        case Transfer::Type::Control:
            s.startControl(*p, t);
            break;
        case Transfer::Type::Bulk:
            s.startBulk(*p, t);
            break;
        case Transfer::Type::Iso:
            s.startIso(*p, t);
            break;
    }
}

// True means the transfer was still on the bus and its done callback will follow with
// USBD_STATUS_CANCELED. False means it was not submitted or is already completing, and the cancel
// changes nothing.
bool Bus::cancel(Transfer& t) {
    State& s = *m_state;
    if (t.internal.completing || t.internal.id == 0) return false;
    PortState* p = s.port(t.internal.port);
    if (p == nullptr) return false;
    if (std::find(p->inFlight.begin(), p->inFlight.end(), &t) == p->inFlight.end()) return false;
    // Packets before nextPacket keep their results. With 8 packets and nextPacket at 5, packets 5
    // to 7 become cancelled and errorCount grows by 3.
    if (t.type == Transfer::Type::Iso) {
        // Packets that never reached the bus carry no data.
        for (uint32_t i = t.internal.nextPacket; i < t.numPackets; ++i) {
            t.packets[i].Status = USBD_STATUS_CANCELED;
            if (t.endpoint & 0x80) t.packets[i].Length = 0;
            ++t.errorCount;
        }
    }
    s.finish(t, USBD_STATUS_CANCELED);
    return true;
}

void Bus::resetEndpoint(PortId id, uint8_t endpoint) {
    PortState* p = m_state->port(id);
    if (p == nullptr) return;
    auto it = p->endpoints.find(endpoint);
    if (it == p->endpoints.end()) return;
    // Only the halt is cleared. Packets and reads queued on the endpoint stay where they are.
    it->second.halted = false;
    if (endpoint & 0x80) m_state->matchBulkIn(*p, endpoint);  // packets queued while it was halted
}

void Bus::State::finish(Transfer& t, USBD_STATUS status) {
    Transfer::Internal& in = t.internal;
    PortState* p = port(in.port);
    if (in.event != 0) {
        sched.cancel(in.event);
        in.event = 0;
    }
    if (t.type == Transfer::Type::Iso) dropIso(t);
    if (t.type == Transfer::Type::Bulk && p != nullptr) {
        auto ep = p->endpoints.find(t.endpoint);
        if (ep != p->endpoints.end()) std::erase(ep->second.waitingIn, &t);
    }
    if (p != nullptr) std::erase(p->inFlight, &t);
    std::erase(heldOut, &t);
    in.completing = true;
    t.status = status;
    if (p != nullptr) traceComplete(t, *p);
    sched.post(sched.now() + completionDelay, "usb completion", &Bus::State::deliverDone, &t);
}

void Bus::State::deliverDone(void* transfer) {
    Transfer& t = *static_cast<Transfer*>(transfer);
    // Nothing touches the transfer after this, so the callback may free it or submit it again.
    if (t.done) t.done(t, t.context);
}

// Each transfer lowers all countdowns of its endpoint. With entries for the 1st and the 3rd, the
// first transfer takes the first status and leaves the other at 2, the second passes, the third
// fails. If two reach zero together, the one added first wins and both are removed.
std::optional<USBD_STATUS> Bus::State::takeInjectedFailure(uint8_t endpoint) {
    auto it = failNth.find(endpoint);
    if (it == failNth.end()) return std::nullopt;
    std::optional<USBD_STATUS> result;
    auto& list = it->second;
    for (auto& [countdown, status] : list) {
        if (--countdown == 0 && !result) result = status;
    }
    std::erase_if(list, [](const auto& e) { return e.first == 0; });
    return result;
}

// --- traces ----------------------------------------------------------------------------------

namespace {

// Interrupt transfers are submitted as Bulk, so only the endpoint's descriptor tells them apart.
// An endpoint that is not configured is recorded as bulk.
host::UsbmonXfer xferOf(const Transfer& t, const PortState& p) {
    if (t.type == Transfer::Type::Control) return host::UsbmonXfer::Control;
    if (t.type == Transfer::Type::Iso) return host::UsbmonXfer::Iso;
    auto ep = p.endpoints.find(t.endpoint);
    if (ep != p.endpoints.end() && ep->second.info.type() == USB_ENDPOINT_TYPE_INTERRUPT)
        return host::UsbmonXfer::Interrupt;
    return host::UsbmonXfer::Bulk;
}

// Control transfers go IN only when they have a data stage to the host, as Linux counts them.
bool isIn(const Transfer& t) {
    return t.type == Transfer::Type::Control ? t.setup.deviceToHost() && t.setup.wLength != 0
                                             : (t.endpoint & 0x80) != 0;
}

int32_t errnoOf(USBD_STATUS status) {
    switch (status) {
        case USBD_STATUS_SUCCESS:
            return 0;
        case USBD_STATUS_STALL_PID:
        case USBD_STATUS_ENDPOINT_HALTED:
            return host::kUsbmonStall;
        case USBD_STATUS_CANCELED:
            return host::kUsbmonUnlinked;
        case USBD_STATUS_DEVICE_GONE:
            return host::kUsbmonShutdown;
        case USBD_STATUS_BABBLE_DETECTED:
        case USBD_STATUS_BUFFER_OVERRUN:
        case USBD_STATUS_DATA_OVERRUN:
            return host::kUsbmonOverflow;
        case USBD_STATUS_CRC:
            return host::kUsbmonCrc;
        case USBD_STATUS_ISOCH_REQUEST_FAILED:
        case USBD_STATUS_PENDING:  // a packet never put on the bus
        case USBD_STATUS_ISO_NOT_ACCESSED_BY_HW:
        case USBD_STATUS_ISO_NA_LATE_USBPORT:
        case USBD_STATUS_ISO_NOT_ACCESSED_LATE:
            return host::kUsbmonPartialIso;
        case USBD_STATUS_BAD_START_FRAME:
            return host::kUsbmonTooBig;
        default:
            return host::kUsbmonProtocol;
    }
}

// The status of a completed URB. An isochronous URB reports its packets' failures in their
// descriptors and the error count only: the URB itself succeeded unless it was cancelled, its
// device went or it could not be scheduled at all.
int32_t urbStatusOf(const Transfer& t) {
    if (t.type == Transfer::Type::Iso && t.status == USBD_STATUS_ISOCH_REQUEST_FAILED) return 0;
    return errnoOf(t.status);
}

// The fields a submission and its completion share.
host::UsbmonEvent eventFor(const Transfer& t, const PortState& p, char type, int64_t now) {
    host::UsbmonEvent e;
    e.id = t.internal.id;
    e.type = type;
    e.xfer = xferOf(t, p);
    e.endpoint = t.type == Transfer::Type::Control ? (isIn(t) ? 0x80 : 0x00) : t.endpoint;
    e.device = p.address;
    e.time100ns = now;
    e.xferFlags = isIn(t) ? host::kUsbmonDirIn : 0;
    if (t.type == Transfer::Type::Iso && t.packets != nullptr) {
        e.startFrame = static_cast<int32_t>(t.startFrame);
        e.numPackets = t.numPackets;
        e.interval = 1;  // every microframe (bInterval 1 at high speed)
    }
    return e;
}

// Bytes of packet i: packets lie by their offsets, the last one runs to the buffer's end.
uint32_t isoPacketSpace(const Transfer& t, uint32_t i) {
    const uint32_t end = i + 1 < t.numPackets ? t.packets[i + 1].Offset : t.length;
    return end >= t.packets[i].Offset ? end - t.packets[i].Offset : 0;
}

}  // namespace

void Bus::State::traceSubmit(const Transfer& t, const PortState& p) {
    if (!trace.isOpen()) return;
    host::UsbmonEvent e = eventFor(t, p, 'S', sched.now());
    e.status = host::kUsbmonInProgress;
    e.length = t.length;
    uint8_t setup[8];
    if (t.type == Transfer::Type::Control) {
        setup[0] = t.setup.bmRequestType;
        setup[1] = t.setup.bRequest;
        setup[2] = static_cast<uint8_t>(t.setup.wValue);
        setup[3] = static_cast<uint8_t>(t.setup.wValue >> 8);
        setup[4] = static_cast<uint8_t>(t.setup.wIndex);
        setup[5] = static_cast<uint8_t>(t.setup.wIndex >> 8);
        setup[6] = static_cast<uint8_t>(t.setup.wLength);
        setup[7] = static_cast<uint8_t>(t.setup.wLength >> 8);
        e.setup = setup;
    }
    // Submitted packets: not done yet (-EXDEV), each with the length asked for.
    std::vector<host::UsbmonIsoDesc> iso;
    if (e.numPackets != 0) {
        for (uint32_t i = 0; i < std::min(t.numPackets, host::kUsbmonMaxIsoDesc); ++i)
            iso.push_back({host::kUsbmonPartialIso, t.packets[i].Offset, isoPacketSpace(t, i)});
        e.iso = iso;
    }
    // The data going out is captured at submission; an IN submission has none yet.
    if (isIn(t))
        e.dataFlag = '<';
    else if (t.buffer != nullptr)
        e.data = {t.buffer, t.length};
    trace.write(e);
}

void Bus::State::traceComplete(const Transfer& t, const PortState& p) {
    if (!trace.isOpen()) return;
    host::UsbmonEvent e = eventFor(t, p, 'C', sched.now());
    e.status = urbStatusOf(t);
    e.length = t.actual;
    uint32_t captured = std::min(t.actual, t.length);
    std::vector<host::UsbmonIsoDesc> iso;
    if (e.numPackets != 0) {
        e.errorCount = static_cast<int32_t>(t.errorCount);
        // Each packet's outcome and the bytes it really moved; an IN URB's data is captured from
        // the buffer's start to the end of the last packet that brought any.
        uint32_t end = 0;
        for (uint32_t i = 0; i < std::min(t.numPackets, host::kUsbmonMaxIsoDesc); ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& d = t.packets[i];
            const bool ok = d.Status == USBD_STATUS_SUCCESS;
            const uint32_t moved = !ok       ? 0
                                   : isIn(t) ? std::min(d.Length, isoPacketSpace(t, i))
                                             : isoPacketSpace(t, i);
            iso.push_back({errnoOf(d.Status), d.Offset, moved});
            if (moved != 0) end = std::max(end, d.Offset + moved);
        }
        e.iso = iso;
        captured = std::min(end, t.length);
    }
    // Data comes back with an IN completion; an OUT completion carries none.
    if (!isIn(t))
        e.dataFlag = '>';
    else if (t.buffer != nullptr)
        e.data = {t.buffer, captured};
    trace.write(e);
}

// A transfer already on the bus when the trace starts leaves a completion record without a
// submission.
bool Bus::startTrace(const std::string& path, std::string& why) {
    return m_state->trace.open(path, why);
}

void Bus::stopTrace() {
    m_state->trace.close();
}

// --- faults ----------------------------------------------------------------------------------

void Bus::failTransfer(uint8_t endpoint, uint32_t nth, USBD_STATUS status) {
    // Counting starts at 1, which fails the next transfer. Zero could not match, as the countdown
    // is lowered before it is compared.
    if (nth == 0) return;
    // Entries add up: several may wait on one endpoint, each with its own countdown. Use endpoint
    // 0 for control transfers and the full address, direction bit included, for others.
    m_state->failNth[endpoint].push_back({nth, status});
}

void Bus::setIsoPacketFault(uint8_t endpoint, std::function<USBD_STATUS(uint32_t, uint8_t)> pick) {
    if (pick)
        m_state->isoFault[endpoint] = std::move(pick);
    else
        m_state->isoFault.erase(endpoint);
}

void Bus::setBulkInSilent(uint8_t endpoint, bool silent) {
    m_state->bulkSilent[endpoint] = silent;
    if (!silent) {
        for (auto& p : m_state->ports)
            if (p != nullptr && p->connected) m_state->matchBulkIn(*p, endpoint);
    }
}

void Bus::setBulkOutHeld(uint8_t endpoint, bool held) {
    m_state->bulkOutHeld[endpoint] = held;
    if (held) return;
    // The waiting transfers go on the bus again, in the order they came.
    std::vector<Transfer*> released;
    std::erase_if(m_state->heldOut, [&](Transfer* t) {
        if (t->endpoint != endpoint) return false;
        released.push_back(t);
        return true;
    });
    for (Transfer* t : released)
        if (PortState* p = m_state->port(t->internal.port); p != nullptr && p->connected)
            m_state->startBulk(*p, *t);
}

void Bus::setControlStall(std::function<bool(const SetupPacket&)> pick) {
    // An empty function switches the fault off, because runControl() tests it before calling.
    m_state->controlStall = std::move(pick);
}

void Bus::setCompletionDelay(int64_t delay) {
    m_state->completionDelay = std::max<int64_t>(delay, 0);
}

void Bus::clearFaults() {
    m_state->failNth.clear();
    m_state->isoFault.clear();
    m_state->bulkSilent.clear();
    for (auto& [endpoint, held] : std::map<uint8_t, bool>(m_state->bulkOutHeld))
        if (held) setBulkOutHeld(endpoint, false);
    m_state->bulkOutHeld.clear();
    m_state->controlStall = nullptr;
    m_state->completionDelay = 0;
}

}  // namespace simusb
