// Reads back the bus's usbmon pcap trace of a session: one record per submission and completion,
// with its setup packet and captured data. Test code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace protocoltest {

struct UsbmonRecord {
    char type = 0;         // 'S' submission, 'C' completion
    uint8_t xfer = 0;      // 0 isochronous, 1 interrupt, 2 control, 3 bulk
    uint8_t endpoint = 0;  // with the direction bit
    uint8_t device = 0;    // bus address
    int32_t status = 0;
    bool hasSetup = false;
    std::array<uint8_t, 8> setup{};
    std::vector<uint8_t> data;

    uint8_t bmRequestType() const { return setup[0]; }
    uint8_t bRequest() const { return setup[1]; }
    uint16_t wValue() const { return uint16_t(setup[2] | setup[3] << 8); }
};

// Every record of the file; empty when it cannot be read. A malformed record fails the test.
std::vector<UsbmonRecord> readUsbmonTrace(const std::string& path);

}  // namespace protocoltest
