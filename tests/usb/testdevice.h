// A small USB device for the bus and host-stack tests (not the product): one interface whose
// setting 1 has bulk 0x01/0x81 and isochronous 0x82/0x06, strings in one language, vendor
// requests that answer, stall or never answer, and recorders for everything it is sent.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/usbdevice.h"

namespace usbtest {

using simusb::Bytes;

struct IsoSeen {
    uint8_t endpoint;
    uint32_t frame;
    uint8_t microframe;
    Bytes data;
};

class TestDevice : public simusb::Device {
  public:
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    uint16_t isoInMax = 1024;   // wMaxPacketSize of 0x82
    uint16_t isoOutMax = 1024;  // of 0x06
    uint16_t bulkMax = 512;
    std::u16string serial = u"SN0001";
    size_t isoInBytes = 24;  // bytes produced per microframe
    // When set, a setting 2 with only 0x82, of this wMaxPacketSize.
    std::optional<uint16_t> isoInMaxSetting2;
    std::optional<Bytes> rawSerial;  // sent as string 3 exactly as given, when set

    simusb::Port* port = nullptr;
    int plugs = 0;
    int unplugs = 0;
    std::vector<uint8_t> configurations;                  // SET_CONFIGURATION values seen
    std::vector<std::pair<uint8_t, uint8_t>> interfaces;  // SET_INTERFACE seen
    std::vector<simusb::SetupPacket> controls;            // vendor/class requests seen
    std::vector<Bytes> controlData;                       // their OUT data
    std::vector<Bytes> bulkOuts;
    std::vector<IsoSeen> isoIns;  // what the device produced, with its time slot
    std::vector<IsoSeen> isoOuts;

    void plugged(simusb::Port& p) override {
        port = &p;
        ++plugs;
    }
    void unplugged() override {
        port = nullptr;
        ++unplugs;
    }

    Bytes deviceDescriptor() override {
        return {
            18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, lo(vendorId), hi(vendorId), lo(productId), hi(productId),
            0x01, 0x00, 1,    2,    3,    1};
    }

    Bytes configurationDescriptor(uint8_t index) override {
        if (index != 0) return {};
        Bytes d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
        append(d, {9, 4, 0, 0, 0, 0xFF, 0, 0, 0});  // setting 0: no endpoints
        append(d, {9, 4, 0, 1, 4, 0xFF, 0, 0, 0});  // setting 1
        append(d, {7, 5, 0x01, 0x02, lo(bulkMax), hi(bulkMax), 0});
        append(d, {7, 5, 0x81, 0x02, lo(bulkMax), hi(bulkMax), 0});
        append(d, {7, 5, 0x82, 0x01, lo(isoInMax), hi(isoInMax), 1});
        append(d, {7, 5, 0x06, 0x01, lo(isoOutMax), hi(isoOutMax), 1});
        if (isoInMaxSetting2) {
            const uint16_t max = *isoInMaxSetting2;
            append(d, {9, 4, 0, 2, 1, 0xFF, 0, 0, 0});
            append(d, {7, 5, 0x82, 0x01, lo(max), hi(max), 1});
        }
        d[2] = lo(static_cast<uint16_t>(d.size()));
        d[3] = hi(static_cast<uint16_t>(d.size()));
        return d;
    }

    std::optional<Bytes> stringDescriptor(uint8_t index, uint16_t languageId) override {
        if (index == 0) return Bytes{4, 3, 0x09, 0x04};
        if (languageId != 0x0409) return std::nullopt;
        if (index == 3 && rawSerial) return rawSerial;
        const std::map<uint8_t, std::u16string> texts = {
            {1, u"Test Maker"}, {2, u"Test Device"}, {3, serial}};
        auto it = texts.find(index);
        if (it == texts.end()) return std::nullopt;
        Bytes d = {static_cast<uint8_t>(2 + 2 * it->second.size()), 3};
        for (char16_t c : it->second) append(d, {lo(c), hi(c)});
        return d;
    }

    void setConfiguration(uint8_t value) override { configurations.push_back(value); }
    void setInterface(uint8_t number, uint8_t alt) override { interfaces.push_back({number, alt}); }

    // 0x10 IN: answers with bytes 0..n-1 (n = wValue); 0x11 stalls; 0x12 never answers;
    // anything else is acknowledged.
    simusb::ControlResult controlRequest(const simusb::SetupPacket& setup, std::span<const uint8_t> dataOut,
                                         Bytes& dataIn) override {
        controls.push_back(setup);
        controlData.emplace_back(dataOut.begin(), dataOut.end());
        if (setup.bRequest == 0x11) return simusb::ControlResult::Stall;
        if (setup.bRequest == 0x12) return simusb::ControlResult::NoAnswer;
        if (setup.bRequest == 0x10)
            for (uint16_t i = 0; i < setup.wValue; ++i) dataIn.push_back(static_cast<uint8_t>(i));
        return simusb::ControlResult::Ack;
    }

    void bulkOut(uint8_t, std::span<const uint8_t> data) override {
        bulkOuts.emplace_back(data.begin(), data.end());
    }

    // Fills each packet with the low byte of the frame number and the microframe.
    size_t isoIn(uint8_t endpoint, uint32_t frame, uint8_t uf, std::span<uint8_t> out) override {
        const size_t n = std::min(isoInBytes, out.size());
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 2 == 0 ? frame : uf);
        isoIns.push_back(
            {endpoint, frame, uf, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n))});
        return n;
    }
    void isoOut(uint8_t endpoint, uint32_t frame, uint8_t uf, std::span<const uint8_t> data) override {
        isoOuts.push_back({endpoint, frame, uf, Bytes(data.begin(), data.end())});
    }

  private:
    static uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v); }
    static uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
    static void append(Bytes& d, std::initializer_list<uint8_t> b) { d.insert(d.end(), b); }
};

}  // namespace usbtest
