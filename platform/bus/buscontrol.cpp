// Control transfers on the simulated bus: standard requests answered from the device's
// descriptors, vendor and class requests passed to the device. Machine thread only.
#include <algorithm>
#include <cstring>

#include "busstate.h"

namespace simusb {

namespace {

// Value of the two type bits, 5 and 6, of bmRequestType for a standard request.
constexpr uint8_t kTypeStandard = 0;

// Endpoints of the settings now in effect; endpoints that stay keep their queued state,
// transfers on endpoints that go away are cancelled.
void rebuildEndpoints(Bus::State& s, PortState& p) {
    // Built beside the old map, which is still needed below to carry state over and to finish
    // orphaned transfers.
    std::map<uint8_t, EndpointState> next;
    // Configuration 0 leaves the map empty, so all transfers except control ones are cancelled.
    if (p.configuration != 0) {
        for (const auto& iface : p.config.interfaces) {
            const uint8_t alt = p.altSetting.count(iface.number) ? p.altSetting[iface.number] : 0;
            for (const auto& setting : iface.settings) {
                if (setting.alternateSetting != alt) continue;
                for (const auto& ep : setting.endpoints) {
                    auto old = p.endpoints.find(ep.address);
                    EndpointState state;
                    // State is kept only if address and attributes both match; an address reused
                    // for another transfer type starts afresh.
                    if (old != p.endpoints.end() && old->second.info.attributes == ep.attributes)
                        state = std::move(old->second);
                    // Comes after the move, so a kept endpoint still gets the new setting's
                    // descriptor, such as a different packet size.
                    state.info = ep;
                    next[ep.address] = std::move(state);
                }
                break;
            }
        }
    }
    // Collected first, because finish() erases from inFlight.
    std::vector<Transfer*> orphans;
    for (Transfer* t : p.inFlight)
        if (t->type != Transfer::Type::Control && !next.count(t->endpoint)) orphans.push_back(t);
    // Must run before the new map is installed: finish() looks up the old endpoint to unhook a
    // waiting read and to name the transfer type in the trace.
    for (Transfer* t : orphans) s.finish(*t, USBD_STATUS_CANCELED);
    p.endpoints = std::move(next);
    // References and iterators into the old map are dead now; a changed generation shows that the
    // map was replaced.
    ++p.endpointsGeneration;
}

// Returns false for a request to be answered with a stall. dataIn may be longer than the host
// asked for; runControl() cuts it.
bool handleStandard(Bus::State& s, PortState& p, const SetupPacket& setup, Bytes& dataIn) {
    // The low five bits: 0 is the device, 1 an interface, 2 an endpoint.
    const uint8_t recipient = setup.bmRequestType & 0x1F;
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR: {
            // The high byte of wValue is the descriptor type and the low byte its index: 0x0302
            // asks for string 2.
            const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
            const uint8_t index = static_cast<uint8_t>(setup.wValue);
            if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
                dataIn = p.deviceDescriptor;
            } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
                // Index 0 comes from the copy parsed at plug, so the host sees the same
                // configuration the bus works with.
                dataIn = index == 0 ? p.config.raw : p.device->configurationDescriptor(index);
            } else if (type == USB_STRING_DESCRIPTOR_TYPE) {
                auto text = p.device->stringDescriptor(index, setup.wIndex);
                // Two bytes, length and type, are the least a string descriptor can have; the
                // resize below reads the first of them.
                if (!text || text->size() < 2 || (*text)[1] != USB_STRING_DESCRIPTOR_TYPE) return false;
                // bLength is the device's own claim; never deliver more than it really sent.
                text->resize(std::min<size_t>(text->size(), (*text)[0]));
                dataIn = std::move(*text);
            } else {
                return false;
            }
            return true;
        }
        case USB_REQUEST_GET_STATUS: {
            uint8_t low = 0;
            // Bit 6 of the configuration attributes means self-powered, which GET_STATUS reports
            // in bit 0.
            if (recipient == 0) low = (p.config.attributes & 0x40) ? 1 : 0;
            if (recipient == 2) {
                auto ep = p.endpoints.find(static_cast<uint8_t>(setup.wIndex));
                if (ep == p.endpoints.end()) return false;
                low = ep->second.halted ? 1 : 0;
            }
            dataIn = {low, 0};
            return true;
        }
        case USB_REQUEST_GET_CONFIGURATION:
            dataIn = {p.configuration};
            return true;
        case USB_REQUEST_GET_INTERFACE: {
            const uint8_t iface = static_cast<uint8_t>(setup.wIndex);
            // Without a configuration there is no interface to ask about.
            if (p.configuration == 0) return false;
            dataIn = {p.altSetting.count(iface) ? p.altSetting[iface] : uint8_t{0}};
            return true;
        }
        case USB_REQUEST_SET_CONFIGURATION: {
            const uint8_t value = static_cast<uint8_t>(setup.wValue);
            // Only the configuration parsed at plug can be chosen, or 0 to unconfigure. A refused
            // value leaves the present state untouched.
            if (value != 0 && value != p.config.value) return false;
            p.configuration = value;
            // Choosing a configuration, even the same one again, puts each interface back to the
            // first setting it lists.
            p.altSetting.clear();
            for (const auto& iface : p.config.interfaces)
                if (!iface.settings.empty())
                    p.altSetting[iface.number] = iface.settings.front().alternateSetting;
            // The endpoints must exist before the device hears of the change: packets it queues
            // from within setConfiguration() would otherwise be dropped by queueBulkIn().
            rebuildEndpoints(s, p);
            p.device->setConfiguration(value);
            return true;
        }
        case USB_REQUEST_SET_INTERFACE: {
            if (p.configuration == 0) return false;
            const uint8_t ifaceNumber = static_cast<uint8_t>(setup.wIndex);
            const uint8_t alt = static_cast<uint8_t>(setup.wValue);
            bool found = false;
            for (const auto& iface : p.config.interfaces)
                if (iface.number == ifaceNumber)
                    for (const auto& setting : iface.settings)
                        found = found || setting.alternateSetting == alt;
            // The check comes before any change, so a request for an unknown interface or setting
            // leaves the old endpoints running.
            if (!found) return false;
            p.altSetting[ifaceNumber] = alt;
            // Same order as for a configuration: endpoints first, then the device.
            rebuildEndpoints(s, p);
            p.device->setInterface(ifaceNumber, alt);
            return true;
        }
        case USB_REQUEST_CLEAR_FEATURE:
            // Recipient 2 with feature 0 is the endpoint halt. Clearing any other feature is
            // acknowledged without effect.
            if (recipient == 2 && setup.wValue == 0) {
                auto ep = p.endpoints.find(static_cast<uint8_t>(setup.wIndex));
                if (ep == p.endpoints.end()) return false;
                ep->second.halted = false;
            }
            return true;
        case USB_REQUEST_SET_FEATURE:
        // Acknowledged only: the address was assigned in plug() and does not change here.
        case USB_REQUEST_SET_ADDRESS:
            return true;
        default:
            return false;
    }
}

void runControl(Bus::State& s, PortState& p, Transfer& t) {
    const SetupPacket& setup = t.setup;
    // The data stage is bounded by both the request and the buffer: wLength 255 with a 64-byte
    // buffer gives 64. If the device then answers with 18 bytes, actual becomes 18.
    const uint32_t stageLength = std::min<uint32_t>(setup.wLength, t.length);
    // Asked before the device, so a request stalled here changes nothing in the port or the
    // device.
    if (s.controlStall && s.controlStall(setup)) {
        s.finish(t, USBD_STATUS_STALL_PID);
        return;
    }
    Bytes dataIn;
    ControlResult result = ControlResult::Ack;
    if (((setup.bmRequestType >> 5) & 3) == kTypeStandard) {
        result = handleStandard(s, p, setup, dataIn) ? ControlResult::Ack : ControlResult::Stall;
    } else {
        std::span<const uint8_t> dataOut;
        // For a device-to-host request the span stays empty, as the buffer holds no data for the
        // device yet.
        if (!setup.deviceToHost() && t.buffer != nullptr) dataOut = {t.buffer, stageLength};
        result = p.device->controlRequest(setup, dataOut, dataIn);
    }
    // The transfer has already been finished in that case; going on would post its callback a
    // second time.
    if (!p.connected || t.internal.completing) return;  // the device unplugged itself meanwhile
    switch (result) {
        case ControlResult::Stall:
            s.finish(t, USBD_STATUS_STALL_PID);
            return;
        case ControlResult::NoAnswer:
            return;  // stays on the bus until cancelled or unplugged
        case ControlResult::Ack:
            break;
    }
    if (setup.deviceToHost()) {
        // The device may offer more than asked; the data stage carries at most stageLength.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(dataIn.size(), stageLength));
        if (n != 0 && t.buffer != nullptr) std::memcpy(t.buffer, dataIn.data(), n);
        t.actual = n;
    } else {
        // An acknowledged OUT request counts as taken in full.
        t.actual = stageLength;
    }
    s.finish(t, USBD_STATUS_SUCCESS);
}

}  // namespace

void Bus::State::startControl(PortState& p, Transfer& t) {
    const PortId id = p.id;
    // The port is looked up again by id when the event runs. If it is gone by then, unplug() has
    // already finished the transfer, so there is nothing left to do.
    t.internal.event = sched.post(nextMicroframeStart(), "usb control", [this, id, &t] {
        t.internal.event = 0;
        PortState* port = this->port(id);
        if (port != nullptr && port->connected) runControl(*this, *port, t);
    });
}

}  // namespace simusb
