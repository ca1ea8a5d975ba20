// Fuzz target: the Intel HEX reader on arbitrary text, as the korva tool reads it from files.
// User mode, one thread.
//
// Text is accepted or refused with a reason and a line that exists. Accepted segments are sorted,
// apart, inside the 16-bit space; written out again they read back the same, and a container
// built from them passes the container checker.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "container/image.h"
#include "container/ihex.h"

namespace {

using korvafuzz::check;

bool sameSegments(const std::vector<korvafw::Segment>& a, const std::vector<korvafw::Segment>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.address == y.address && x.data == y.data;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const korvafw::HexResult hex = korvafw::parseIntelHex(text);
    if (!hex.ok) {
        check(!hex.error.empty(), "a refusal without a reason");
        const size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
        check(hex.errorLine >= 1 && hex.errorLine <= lines, "a refusal names a line the text does not have");
        return 0;
    }
    uint32_t end = 0;
    for (size_t i = 0; i < hex.segments.size(); ++i) {
        const korvafw::Segment& s = hex.segments[i];
        check(!s.data.empty(), "an empty segment");
        check(s.address + s.data.size() <= 0x10000, "a segment beyond the 16-bit space");
        check(i == 0 || s.address > end, "segments out of order, overlapping or not merged");
        end = s.address + uint32_t(s.data.size());
    }

    const korvafw::HexResult again = korvafw::parseIntelHex(korvafw::writeIntelHex(hex.segments));
    check(again.ok && sameSegments(again.segments, hex.segments), "written segments do not read back");

    std::string error;
    const auto image = korvafw::buildImage({0x1234, 0x5678, 0x0100}, hex.segments, error);
    if (!image.empty()) check(korvafw::inspectImage(image).ok, "a built container fails the checker");
    return 0;
}
