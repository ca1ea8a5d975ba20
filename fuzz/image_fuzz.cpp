// Fuzz target: the firmware container checker on arbitrary bytes, as the korva tool and the driver's
// loader meet them in files. User mode, one thread.
//
// A container is accepted or refused with a reason and an offset inside it; what an accepted one
// reports (records, end record, serial placeholder) lies inside the bytes it was given.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "check.h"
#include "container/image.h"
#include "korva_firmware.h"

using korvafuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> container(data, size);
    const korvafw::ImageInfo info = korvafw::inspectImage(container);
    if (!info.ok) {
        check(!info.error.empty(), "a refusal without a reason");
        check(info.errorOffset <= size, "a refusal's offset beyond the container");
        return 0;
    }
    check(size >= kFirmwareHeaderSize && info.dataSize == size - kFirmwareHeaderSize,
          "data size does not match the bytes");
    for (const korvafw::LoadRecord& r : info.records) {
        check(r.offset + kFirmwareRecordHeaderSize + r.length <= size, "a record beyond the container");
        check(uint32_t(r.address) + r.length <= 0x10000, "a record beyond the 16-bit space");
        const auto bytes = korvafw::recordData(container, r);
        check(bytes.size() == r.length && bytes.data() >= data && bytes.data() + bytes.size() <= data + size,
              "record data outside the container");
    }
    check(info.endRecordOffset + kFirmwareEndRecordSize == size, "the end record is not the last five bytes");
    if (info.hasSerialPlaceholder)
        check(info.serialPlaceholderOffset + 2 * kFirmwareSerialChars <= size,
              "the serial placeholder runs past the container");
    return 0;
}
