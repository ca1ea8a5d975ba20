// Bulk and interrupt transfers on the simulated bus: OUT data handed to the device, IN reads
// matched against the packets the device queued. Machine thread only.
#include <algorithm>
#include <cstring>

#include "busstate.h"

namespace simusb {

void Bus::State::startBulk(PortState& p, Transfer& t) {
    auto it = p.endpoints.find(t.endpoint);
    if (it == p.endpoints.end() || (it->second.info.type() != USB_ENDPOINT_TYPE_BULK &&
                                    it->second.info.type() != USB_ENDPOINT_TYPE_INTERRUPT)) {
        finish(t, USBD_STATUS_INVALID_PIPE_HANDLE);
        return;
    }
    if (it->second.halted) {
        finish(t, USBD_STATUS_ENDPOINT_HALTED);
        return;
    }
    if (t.length != 0 && t.buffer == nullptr) {
        finish(t, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    if (t.endpoint & 0x80) {
        it->second.waitingIn.push_back(&t);
        matchBulkIn(p, t.endpoint);
        return;
    }
    const PortId id = p.id;
    t.internal.event = sched.post(nextMicroframeStart(), "usb bulk out", [this, id, &t] {
        t.internal.event = 0;
        PortState* port = this->port(id);
        if (port == nullptr || !port->connected) return;
        auto ep = port->endpoints.find(t.endpoint);
        if (ep != port->endpoints.end() && ep->second.halted) {
            finish(t, USBD_STATUS_STALL_PID);
            return;
        }
        // A device that takes no data answers every OUT token with NAK: the transfer waits.
        if (bulkOutHeld[t.endpoint]) {
            heldOut.push_back(&t);
            return;
        }
        port->device->bulkOut(t.endpoint, {t.buffer, t.length});
        if (!port->connected || t.internal.completing) return;
        t.actual = t.length;
        finish(t, USBD_STATUS_SUCCESS);
    });
}

void Bus::State::matchBulkIn(PortState& p, uint8_t endpoint) {
    auto it = p.endpoints.find(endpoint);
    // One posted event is enough for any number of new packets and reads, since it works through
    // both queues.
    if (it == p.endpoints.end() || it->second.matchPosted) return;
    it->second.matchPosted = true;
    const PortId id = p.id;
    sched.post(nextMicroframeStart(), "usb bulk in", [this, id, endpoint] {
        PortState* port = this->port(id);
        if (port == nullptr) return;
        auto ep = port->endpoints.find(endpoint);
        if (ep == port->endpoints.end()) return;
        EndpointState& e = ep->second;
        // Cleared before the checks below, so a later call can post again even if this run does
        // nothing.
        e.matchPosted = false;
        if (!port->connected || bulkSilent[endpoint] || e.halted) return;
        // The low 11 bits hold the packet size; the bits above them have other uses: 0x1400 gives
        // 1024.
        const size_t maxPacket = e.info.wMaxPacketSize & 0x7FF;
        // Each round uses up one packet, while a read stays in front until finish() removes it.
        // With 512-byte packets, a 1024-byte read takes 512 and then 100 bytes and ends with 612.
        while (!e.waitingIn.empty() && !e.bulkIn.empty()) {
            Transfer& t = *e.waitingIn.front();
            Bytes packet = std::move(e.bulkIn.front());
            e.bulkIn.pop_front();
            // A packet above the endpoint's size is babble on a real bus: the read fails, the
            // data is lost.
            if (packet.size() > maxPacket) {
                finish(t, USBD_STATUS_BABBLE_DETECTED);
                continue;
            }
            const size_t room = t.length - t.actual;
            const size_t n = std::min(room, packet.size());
            if (n != 0) std::memcpy(t.buffer + t.actual, packet.data(), n);
            t.actual += static_cast<uint32_t>(n);
            // The part that fits is kept: a 512-byte packet for a 100-byte read delivers 100 bytes
            // and loses 412.
            if (packet.size() > room) {
                finish(t, USBD_STATUS_BUFFER_OVERRUN);
            } else if (packet.size() < maxPacket || t.actual == t.length) {
                finish(t, USBD_STATUS_SUCCESS);  // a short packet or a full buffer ends the read
            }
        }
    });
}

void Bus::State::queueBulkIn(PortId id, uint8_t endpoint, Bytes packet) {
    PortState* p = port(id);
    if (p == nullptr || !p->connected) return;
    auto it = p->endpoints.find(endpoint);
    // Data for an endpoint the host has not configured never leaves the device.
    if (it == p->endpoints.end() || !(endpoint & 0x80)) return;
    // Kept even while the endpoint is halted or silent; the match event decides when it goes out.
    it->second.bulkIn.push_back(std::move(packet));
    matchBulkIn(*p, endpoint);
}

void Bus::State::stallEndpoint(PortId id, uint8_t endpoint) {
    PortState* p = port(id);
    if (p == nullptr || !p->connected) return;
    auto it = p->endpoints.find(endpoint);
    if (it == p->endpoints.end() || it->second.info.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS) return;
    it->second.halted = true;
    // A copy, because finish() removes reads from waitingIn. An OUT transfer already scheduled
    // finds the halt in its own event.
    std::vector<Transfer*> waiting(it->second.waitingIn.begin(), it->second.waitingIn.end());
    for (Transfer* t : waiting) finish(*t, USBD_STATUS_STALL_PID);
}

}  // namespace simusb
