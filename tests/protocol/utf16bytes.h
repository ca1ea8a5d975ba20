// Text as the device and the firmware records carry it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace protocoltest {

// Each character as one UTF-16LE unit, its byte widened; no terminator.
inline std::vector<uint8_t> utf16(const std::string& s) {
    std::vector<uint8_t> b;
    for (char ch : s) {
        b.push_back(uint8_t(ch));
        b.push_back(0);
    }
    return b;
}

}  // namespace protocoltest
