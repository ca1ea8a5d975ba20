// Edits of a configuration block for tests and fuzz targets of devices that describe themselves
// wrongly. Plain functions; nothing is read outside the block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace descedit {

using Bytes = std::vector<uint8_t>;

// The block without the endpoint descriptors of the given addresses (and the class-specific
// descriptors that follow them), each counted out of its interface descriptor and of wTotalLength.
// A block too short to hold a header comes back as it was.
inline Bytes withoutEndpoints(const Bytes& bytes, std::initializer_list<uint8_t> addresses) {
    if (bytes.size() < 4) return bytes;
    Bytes out;
    size_t nInterface = SIZE_MAX;
    bool bSkipping = false;
    for (size_t i = 0; i + 1 < bytes.size() && bytes[i] >= 2 && i + bytes[i] <= bytes.size(); i += bytes[i]) {
        const uint8_t nType = bytes[i + 1];
        if (nType == 0x05)
            bSkipping = bytes[i] >= 3 &&
                        std::find(addresses.begin(), addresses.end(), bytes[i + 2]) != addresses.end();
        else if (nType == 0x04)
            bSkipping = false;
        if (bSkipping) {
            if (nType == 0x05 && nInterface != SIZE_MAX && out[nInterface + 4] > 0) --out[nInterface + 4];
            continue;
        }
        if (nType == 0x04 && bytes[i] >= 5) nInterface = out.size();
        out.insert(out.end(), bytes.begin() + ptrdiff_t(i), bytes.begin() + ptrdiff_t(i + bytes[i]));
    }
    if (out.size() < 4) return bytes;
    out[2] = uint8_t(out.size());
    out[3] = uint8_t(out.size() >> 8);
    return out;
}

}  // namespace descedit
