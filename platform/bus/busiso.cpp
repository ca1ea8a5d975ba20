// Isochronous scheduling on the simulated bus: each packet at its frame and microframe,
// late and out-of-range start frames failed as the host stack fails them. Machine thread only.
#include <algorithm>
#include <limits>

#include "busstate.h"

namespace simusb {

namespace {

// Bytes of packet i: packets are laid out by their offsets, the last one runs to the end.
uint32_t packetSpace(const Transfer& t, uint32_t i) {
    const uint32_t end = i + 1 < t.numPackets ? t.packets[i + 1].Offset : t.length;
    return end - t.packets[i].Offset;
}

void failPacket(Transfer& t, uint32_t i, USBD_STATUS status) {
    t.packets[i].Status = status;
    if (t.endpoint & 0x80) t.packets[i].Length = 0;
    ++t.errorCount;
}

}  // namespace

void Bus::State::startIso(PortState& p, Transfer& t) {
    auto it = p.endpoints.find(t.endpoint);
    if (it == p.endpoints.end() || it->second.info.type() != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        finish(t, USBD_STATUS_INVALID_PIPE_HANDLE);
        return;
    }
    // A high-speed isochronous request covers whole frames: a multiple of 8 packets, at most
    // 1024, with offsets rising inside the buffer.
    bool valid = t.packets != nullptr && t.buffer != nullptr && t.numPackets != 0 && t.numPackets <= 1024 &&
                 t.numPackets % 8 == 0;
    for (uint32_t i = 0; valid && i < t.numPackets; ++i) {
        const uint32_t end = i + 1 < t.numPackets ? t.packets[i + 1].Offset : t.length;
        valid = t.packets[i].Offset <= end && end <= t.length;
    }
    if (!valid) {
        finish(t, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    for (uint32_t i = 0; i < t.numPackets; ++i) t.packets[i].Status = USBD_STATUS_PENDING;

    const uint64_t nowMicro = absMicroframe(sched.now());
    const int32_t distance = static_cast<int32_t>(t.startFrame - frameNumberAt(nowMicro));
    if (distance > USBD_ISO_START_FRAME_RANGE || distance < -USBD_ISO_START_FRAME_RANGE) {
        for (uint32_t i = 0; i < t.numPackets; ++i) failPacket(t, i, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
        finish(t, USBD_STATUS_BAD_START_FRAME);
        return;
    }
    // Packets whose microframe has already begun cannot be put on the bus any more.
    const int64_t firstMicro = (static_cast<int64_t>(nowMicro / 8) + distance) * 8;
    uint32_t late = 0;
    while (late < t.numPackets && firstMicro + late <= static_cast<int64_t>(nowMicro)) {
        failPacket(t, late, USBD_STATUS_ISO_NA_LATE_USBPORT);
        ++late;
    }
    if (late == t.numPackets) {
        finish(t, USBD_STATUS_ISOCH_REQUEST_FAILED);
        return;
    }
    t.internal.firstMicroframe = static_cast<uint64_t>(firstMicro);
    t.internal.nextPacket = late;
    t.internal.packetLimit = it->second.info.bytesPerInterval();
    t.internal.endpointsGeneration = p.endpointsGeneration;
    isoActive.push_back(&t);
    ++isoEdits;
    scheduleIsoTick();
}

void Bus::State::scheduleIsoTick() {
    uint64_t earliest = std::numeric_limits<uint64_t>::max();
    for (const Transfer* t : isoActive)
        earliest = std::min(earliest, t->internal.firstMicroframe + t->internal.nextPacket);
    scheduleIsoTickAt(earliest);
}

void Bus::State::scheduleIsoTickAt(uint64_t earliest) {
    if (isoTickEvent != 0) {
        if (isoTickAt == earliest) return;
        sched.cancel(isoTickEvent);
        isoTickEvent = 0;
    }
    if (earliest == std::numeric_limits<uint64_t>::max()) return;
    isoTickAt = earliest;
    isoTickEvent = sched.post(
        microframeStart(earliest), "usb microframe",
        [](void* self) { static_cast<Bus::State*>(self)->isoTick(); }, this);
}

void Bus::State::isoTick() {
    isoTickEvent = 0;
    // A run of microframes in this one event while the next tick would be the machine's next event
    // anyway: the packets of each microframe are put on the bus in the order and at the time they
    // would be tick by tick, and while the transfers due stay the same the schedule is not walked
    // again.
    bool walk = true;
    uint64_t earliest = 0;  // of the transfers not due, kept from the walk
    for (;;) {
        uint64_t next = 0;
        if (!isoMicroframe(walk, earliest, next)) return;
        if (next == std::numeric_limits<uint64_t>::max() || isoTickEvent != 0 || !isoFault.empty() ||
            !sched.continueAt(microframeStart(next), "usb microframe")) {
            scheduleIsoTickAt(next);
            return;
        }
        // The same transfers are due at the next microframe when each one due now moved on to it
        // and none of the others has a packet there.
        walk = next != isoTickAt + 1 || earliest <= next;
        if (!walk) {
            size_t kept = 0;
            for (Transfer* t : isoDue) {
                if (t == nullptr) continue;
                if (t->internal.firstMicroframe + t->internal.nextPacket != next) {
                    walk = true;
                    break;
                }
                isoDue[kept++] = t;
            }
            if (!walk) isoDue.resize(kept);
        }
        isoTickAt = next;
    }
}

bool Bus::State::isoMicroframe(bool walk, uint64_t& earliest, uint64_t& next) {
    const uint64_t micro = isoTickAt;
    const uint32_t frame = frameNumberAt(micro);
    const uint8_t uf = static_cast<uint8_t>(micro % 8);
    // Packets of this microframe in submission order; a device callback may unplug the port,
    // which finishes the transfers, so each one is looked at again before its turn. The same
    // walk finds the earliest packet of the transfers not due now, for the next tick.
    std::vector<Transfer*>& due = isoDue;
    if (walk) {
        due.clear();
        earliest = std::numeric_limits<uint64_t>::max();
        for (Transfer* t : isoActive) {
            const uint64_t at = t->internal.firstMicroframe + t->internal.nextPacket;
            if (at == micro)
                due.push_back(t);
            else
                earliest = std::min(earliest, at);
        }
    }
    const uint64_t edits = isoEdits;
    for (size_t k = 0; k < due.size(); ++k) {
        Transfer* tp = due[k];
        Transfer& t = *tp;
        if (t.internal.completing) continue;
        PortState* p = port(t.internal.port);
        if (p == nullptr || !p->connected) continue;
        if (t.internal.endpointsGeneration != p->endpointsGeneration) {
            // The port's settings changed since the limit was taken: look the endpoint up anew.
            auto ep = p->endpoints.find(t.endpoint);
            if (ep == p->endpoints.end()) continue;
            t.internal.packetLimit = ep->second.info.bytesPerInterval();
            t.internal.endpointsGeneration = p->endpointsGeneration;
        }
        const uint32_t i = t.internal.nextPacket++;
        const uint32_t space = packetSpace(t, i);
        const uint32_t limit = t.internal.packetLimit;
        uint8_t* data = t.buffer + t.packets[i].Offset;
        USBD_STATUS fault = USBD_STATUS_SUCCESS;
        if (!isoFault.empty())
            if (auto f = isoFault.find(t.endpoint); f != isoFault.end()) fault = f->second(frame, uf);

        if (t.endpoint & 0x80) {
            const std::span<uint8_t> room(data, std::min(space, limit));
            const size_t n = p->device->isoIn(t.endpoint, frame, uf, room);
            if (!p->connected || t.internal.completing) continue;
            if (USBD_ERROR(fault)) {
                failPacket(t, i, fault);
            } else if (n > room.size()) {
                failPacket(t, i, USBD_STATUS_BABBLE_DETECTED);  // the device claims more than it had room for
            } else {
                t.packets[i].Length = static_cast<ULONG>(n);
                t.packets[i].Status = USBD_STATUS_SUCCESS;
                t.actual += static_cast<uint32_t>(n);
            }
        } else if (space > limit) {
            failPacket(t, i, USBD_STATUS_ISO_TD_ERROR);  // longer than the endpoint can carry
        } else if (USBD_ERROR(fault)) {
            failPacket(t, i, fault);
        } else {
            p->device->isoOut(t.endpoint, frame, uf, {data, space});
            if (!p->connected || t.internal.completing) continue;
            t.packets[i].Status = USBD_STATUS_SUCCESS;
            t.actual += space;
        }

        if (t.internal.nextPacket == t.numPackets) {
            // Done on the bus; the host hears of it when this microframe has passed.
            std::erase(isoActive, &t);
            t.internal.bus = this;
            t.internal.event =
                sched.post(microframeStart(micro + 1), "usb isoch done", &Bus::State::isoDone, &t);
            due[k] = nullptr;  // off the schedule
        }
    }
    if (isoEdits != edits) {
        // A callback added or removed transfers: walk the schedule again.
        scheduleIsoTick();
        return false;
    }
    // Every transfer still due now moved on by a packet or stayed where it was.
    next = earliest;
    for (const Transfer* t : due)
        if (t != nullptr) next = std::min(next, t->internal.firstMicroframe + t->internal.nextPacket);
    return true;
}

void Bus::State::isoDone(void* transfer) {
    Transfer& t = *static_cast<Transfer*>(transfer);
    t.internal.event = 0;
    static_cast<Bus::State*>(t.internal.bus)
        ->finish(t, t.errorCount == t.numPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
}

void Bus::State::dropIso(Transfer& t) {
    const auto before = isoActive.size();
    std::erase(isoActive, &t);
    if (isoActive.size() != before) {
        ++isoEdits;
        scheduleIsoTick();
    }
}

}  // namespace simusb
