// Fuzz target: the simulated interface's host side. Bulk OUT messages, vendor requests (loader
// writes and CPU starts among them), standard-request state, isochronous packets, spontaneous
// messages and fault knobs, in any order. User mode, one thread (the port's virtual time).
//
// The model must never crash, and what it hands the bus must be what a device may send: bulk IN
// packets of 1..512 bytes, isochronous IN data within the room offered, control IN data within
// wLength, descriptors whose length fields match their bytes.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "check.h"
#include "container/desctable.h"
#include "device/korvadevice.h"
#include "device/virtualclock.h"
#include "device_ops.h"

namespace {

using namespace korvafuzz;

constexpr int kMaxOps = 64;

using korvafuzz::check;

// Virtual time, a schedule and a bulk IN sink that checks every packet.
class Port : public simusb::Port {
  public:
    explicit Port(simusb::Device& device) : m_device(device) {}
    // The packet is checked and then dropped; no host reads it. Bit 0x80 of an endpoint address
    // marks the IN direction, so 0x81 passes and 0x01 aborts.
    void queueBulkIn(uint8_t endpoint, simusb::Bytes packet) override {
        check(endpoint & 0x80, "bulk IN on an OUT endpoint");
        check(!packet.empty() && packet.size() <= korvasim::KorvaDevice::kBulkPacketSize,
              "a bulk IN packet of a size no bulk endpoint sends");
    }
    int64_t now() const override { return m_clock.now(); }
    uint32_t frameNumber() const override { return m_clock.frameNumber(); }
    void schedule(int64_t delay, std::function<void()> fn) override {
        check(delay >= 0, "an event scheduled in the past");
        m_clock.schedule(delay, std::move(fn));
    }
    // The device calls this on itself, so the unplug and the new plug both happen inside its own
    // call, on the same port and with the same running clock.
    void reenumerate() override {
        m_device.unplugged();
        m_device.plugged(*this);
    }
    // A device that keeps scheduling at zero delay would spin here; the bound shows it.
    void run(int64_t duration) { check(m_clock.run(duration, 100000), "events keep scheduling themselves"); }

  private:
    simusb::Device& m_device;
    korvasim::VirtualClock m_clock;
};

// No descriptor at all is a valid answer. One that is present must carry its own size in byte 0
// and the string type 0x03 in byte 1, so it can't exceed 255 bytes.
void checkString(const std::optional<simusb::Bytes>& s) {
    if (!s) return;
    check(s->size() >= 2 && (*s)[0] == s->size() && (*s)[1] == 0x03, "a malformed string descriptor");
}

// Plays the loader: holds the CPU, writes the table into RAM piece by piece through vendor
// requests, then starts the CPU. The fields are read as serial length, serial bytes, chunk, the
// order DeviceScript::loadTable writes them in.
void loadTable(korvasim::KorvaDevice& device, ByteReader& r) {
    korvafw::TableSource source;
    source.vendorId = device.config().vendorId;
    source.productId = device.config().productId;
    source.release = 0x0200;
    source.manufacturer = "Maker";
    source.product = "Product";
    const auto serial = r.bytes(r.u8() % 40u);
    // Masking to 7 bits keeps every serial character in the ASCII range, whatever the input byte.
    for (uint8_t b : serial) source.serial.push_back(static_cast<char>(b & 0x7F));
    // The + 1 gives 1..64; a chunk of 0 would never advance the write loop below.
    const size_t chunk = r.u8() % 64u + 1;
    const auto table = korvafw::buildDescTable(source);
    const uint8_t hold = 1, run = 0;
    simusb::Bytes in;
    // The target address travels in wValue and the byte count in wLength. The request's result is
    // ignored, since the device may be in any state here.
    auto write = [&](uint16_t address, std::span<const uint8_t> bytes) {
        (void)device.controlRequest({0x40, 0xA0, address, 0, static_cast<uint16_t>(bytes.size())}, bytes, in);
    };
    write(0xE600, {&hold, 1});
    if (table) {
        // The last piece is cut to what is left: 150 bytes in chunks of 64 go out as 64, 64 and
        // 22.
        for (size_t at = 0; at < table->size(); at += chunk)
            write(static_cast<uint16_t>(korvafw::kDescTableAddress + at),
                  std::span(*table).subspan(at, std::min(chunk, table->size() - at)));
    }
    // Sent even when no table could be built, so the CPU is not left held by this operation.
    write(0xE600, {&run, 1});
}

}  // namespace

// Each input gets a fresh device, port and clock, so a failure depends on that input alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader r({data, size});
    korvasim::KorvaDevice device;
    Port port(device);
    device.plugged(port);

    // Bounded so one input stays quick: a stop clears the converter FIFO and the loopback history.
    for (int ops = 0; ops < kMaxOps && !r.empty(); ++ops) {
        // The modulo turns any byte into an operation: with 13 of them, byte 14 is kOpControl.
        switch (r.u8() % kOpCount) {
            case kOpBulkOut: {
                // Read into a local first: C++ leaves the evaluation order of function arguments
                // open, and the fields must be consumed in the order the seeds write them.
                const uint8_t endpoint = r.u8();
                device.bulkOut(endpoint, r.bytes(r.u16() % 1024u));
                break;
            }
            case kOpControl: {
                simusb::SetupPacket setup;
                setup.bmRequestType = r.u8();
                setup.bRequest = r.u8();
                setup.wValue = r.u16();
                setup.wIndex = r.u16();
                setup.wLength = r.u16();
                // Only a host-to-device request takes data bytes from the input; for the other
                // direction wLength is just the limit checked below.
                const auto out = setup.deviceToHost() ? std::span<const uint8_t>() : r.bytes(setup.wLength);
                simusb::Bytes in;
                const auto result = device.controlRequest(setup, out, in);
                if (setup.deviceToHost() && result == simusb::ControlResult::Ack)
                    check(in.size() <= setup.wLength, "control IN data longer than wLength");
                break;
            }
            case kOpSetConfiguration:
                device.setConfiguration(r.u8());
                break;
            case kOpSetInterface: {
                const uint8_t interface = r.u8();
                device.setInterface(interface, r.u8());
                break;
            }
            case kOpRun:
                // In 100 ns units: a value of 10 gives 10000 units, or 1 ms, and the largest,
                // 65535, about 6.5 s.
                port.run(int64_t(r.u16()) * 1000);
                break;
            case kOpIsoIn: {
                const uint8_t endpoint = r.u8();
                const uint32_t frame = r.u32();
                const uint8_t microframe = r.u8();
                const size_t room = r.u16() % 2048u;
                // Allocated to the exact room, so a memory checker can see a write past it. With a
                // room of 0 one byte is allocated, but the span passed on is still empty.
                std::unique_ptr<uint8_t[]> buffer(new uint8_t[room == 0 ? 1 : room]);
                const size_t n = device.isoIn(endpoint, frame, microframe, {buffer.get(), room});
                check(n <= room, "isochronous IN wrote more than the room offered");
                break;
            }
            case kOpIsoOut: {
                const uint8_t endpoint = r.u8();
                const uint32_t frame = r.u32();
                const uint8_t microframe = r.u8();
                device.isoOut(endpoint, frame, microframe, r.bytes(r.u16() % 2048u));
                break;
            }
            case kOpDescriptors: {
                const simusb::Bytes dev = device.deviceDescriptor();
                check(dev.size() == 18 && dev[0] == 18 && dev[1] == 0x01, "a malformed device descriptor");
                const simusb::Bytes cfg = device.configurationDescriptor(r.u8());
                // An empty result means no such configuration. Otherwise bytes 2 and 3 hold the
                // total length, low byte first: 0x20, 0x01 is 288.
                if (!cfg.empty())
                    check(cfg.size() >= 9 && size_t(cfg[2] | cfg[3] << 8) == cfg.size(),
                          "a configuration block whose total length is not its size");
                const uint8_t index = r.u8();
                checkString(device.stringDescriptor(index, r.u16()));
                break;
            }
            case kOpLoadTable:
                loadTable(device, r);
                break;
            case kOpInject: {
                const uint8_t kind = r.u8() % 3u;
                const uint8_t code = r.u8();
                const auto bytes = r.bytes(r.u16() % 1024u);
                // A refused injection is a legitimate outcome, so the results are discarded.
                if (kind == 0)
                    (void)device.injectMidiInput(code, bytes);
                else if (kind == 1)
                    (void)device.injectEvent(code, bytes);
                else
                    (void)device.injectRaw(bytes);
                break;
            }
            case kOpPowerCycle:
                device.powerCycle();
                break;
            case kOpReplug:
                // The port object stays the same, so virtual time carries on across the replug.
                device.unplugged();
                device.plugged(port);
                break;
            case kOpFault: {
                const auto fault = static_cast<korvasim::ReplyFault>(r.u8() % 4u);
                device.setReplyFault(fault, r.u8());
                // The cast makes half the range negative: 0xFFFF becomes -1. If such a delay
                // reached Port::schedule unchanged, its check would abort.
                device.setReplyDelay(static_cast<int16_t>(r.u16()));
                break;
            }
        }
    }
    // Another 10 ms, so that events left by the last operations come due while the device is still
    // plugged in.
    port.run(100000);
    // The port is declared after the device and so destroyed first; unplugging here ends the
    // connection while both still exist.
    device.unplugged();
    return 0;
}
