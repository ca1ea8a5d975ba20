// The operations of one device-model fuzz case: what a host (or a hostile one) can do to the
// simulated interface, one opcode byte and its fields each. Shared by the target and its seeds.
// User mode.
#pragma once

#include <cstdint>
#include <span>

#include "bytereader.h"

namespace korvafuzz {

enum DeviceOp : uint8_t {
    kOpBulkOut = 0,       // endpoint u8, length u16 (mod 1024), bytes
    kOpControl,           // bmRequestType, bRequest u8, wValue, wIndex, wLength u16, OUT data (wLength bytes)
    kOpSetConfiguration,  // value u8
    kOpSetInterface,      // interface u8, setting u8
    kOpRun,               // virtual time u16 x 1000 (100 ns units)
    kOpIsoIn,             // endpoint u8, frame u32, microframe u8, room u16 (mod 2048)
    kOpIsoOut,            // endpoint u8, frame u32, microframe u8, length u16 (mod 2048), bytes
    kOpDescriptors,       // configuration index u8, string index u8, language u16
    kOpLoadTable,         // serial length u8 (mod 40), serial bytes, chunk u8 (mod 64, + 1): a valid table
                          // written into RAM with the CPU held, then the CPU started
    kOpInject,            // kind u8 (mod 3: MIDI, event, raw), port or code u8, length u16 (mod 1024), bytes
    kOpPowerCycle,
    kOpReplug,
    kOpFault,  // fault u8 (mod 4), count u8, reply delay u16 (signed)
    kOpCount,
};

// Seeds: the writing side of the operations above.
struct DeviceScript {
    ByteWriter w;
    DeviceScript& bulkOut(std::span<const uint8_t> m, uint8_t endpoint = 0x01) {
        w.u8(kOpBulkOut).u8(endpoint).u16(static_cast<uint16_t>(m.size())).bytes(m);
        return *this;
    }
    DeviceScript& control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          std::span<const uint8_t> out, uint16_t inLength = 0) {
        w.u8(kOpControl).u8(type).u8(request).u16(value).u16(index);
        w.u16(out.empty() ? inLength : static_cast<uint16_t>(out.size())).bytes(out);
        return *this;
    }
    DeviceScript& configure(uint8_t configuration, uint8_t setting) {
        w.u8(kOpSetConfiguration).u8(configuration).u8(kOpSetInterface).u8(0).u8(setting);
        return *this;
    }
    DeviceScript& run(uint16_t ms) {
        w.u8(kOpRun).u16(ms);
        return *this;
    }
    DeviceScript& isoIn(uint32_t frame, uint8_t microframe, uint16_t room, uint8_t endpoint = 0x82) {
        w.u8(kOpIsoIn).u8(endpoint).u32(frame).u8(microframe).u16(room);
        return *this;
    }
    DeviceScript& isoOut(uint32_t frame, uint8_t microframe, std::span<const uint8_t> data,
                         uint8_t endpoint = 0x06) {
        w.u8(kOpIsoOut)
            .u8(endpoint)
            .u32(frame)
            .u8(microframe)
            .u16(static_cast<uint16_t>(data.size()))
            .bytes(data);
        return *this;
    }
    DeviceScript& descriptors(uint8_t configuration, uint8_t string, uint16_t language) {
        w.u8(kOpDescriptors).u8(configuration).u8(string).u16(language);
        return *this;
    }
    DeviceScript& loadTable(std::span<const uint8_t> serial, uint8_t chunk) {
        w.u8(kOpLoadTable).u8(static_cast<uint8_t>(serial.size())).bytes(serial).u8(chunk);
        return *this;
    }
    DeviceScript& inject(uint8_t kind, uint8_t portOrCode, std::span<const uint8_t> bytes) {
        w.u8(kOpInject).u8(kind).u8(portOrCode).u16(static_cast<uint16_t>(bytes.size())).bytes(bytes);
        return *this;
    }
    DeviceScript& op(DeviceOp o) {
        w.u8(o);
        return *this;
    }
    DeviceScript& fault(uint8_t kind, uint8_t count, int16_t delay) {
        w.u8(kOpFault).u8(kind).u8(count).u16(static_cast<uint16_t>(delay));
        return *this;
    }
};

}  // namespace korvafuzz
