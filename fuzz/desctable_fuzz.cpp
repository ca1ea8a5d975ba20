// Fuzz target: the descriptor table a started image leaves in controller RAM, read the way the
// device model presents its identity after a CPU start. User mode, one thread.
//
// The input lies at the table's address in a RAM image that ends where the input ends (at most a
// kilobyte past the table's room), so a read past the RAM shows. An accepted table yields
// well-formed descriptors.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "container/desctable.h"

using korvafuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t tail = std::min(size, 2 * korvafw::kDescTableMaxSize);
    const size_t ramSize = korvafw::kDescTableAddress + tail;
    std::unique_ptr<uint8_t[]> ram(new uint8_t[ramSize]());
    std::memcpy(ram.get() + korvafw::kDescTableAddress, data, tail);

    std::string why;
    const auto id = korvafw::readDescTable({ram.get(), ramSize}, &why);
    if (!id) {
        check(!why.empty(), "a refusal without a reason");
        return 0;
    }
    check(id->deviceDescriptor.size() == korvafw::kDeviceDescriptorSize, "device descriptor size");
    check(!id->strings.empty(), "no language table");
    for (const auto& s : id->strings)
        check(s.size() >= 2 && s.size() % 2 == 0 && s[0] == s.size() && s[1] == 0x03, "a malformed string");
    check(id->serialIndex() < id->strings.size(), "the serial index names no string");
    for (uint8_t index : {id->deviceDescriptor[14], id->deviceDescriptor[15]})
        check(index < id->strings.size(), "a string index names no string");
    (void)id->vendorId();
    (void)id->productId();
    (void)id->release();
    return 0;
}
