// The firmware container handed to the device's loader: a 16-byte header and
// loader data in the controller's C2 load format. Plain data, any IRQL.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Header of a firmware container; all fields little-endian. The loader data
// (m_nDataSize bytes) follow the header directly in memory and on disk.
struct tFirmwareImage {
    uint32_t m_nVendorId;   // USB vendor ID the image is for
    uint32_t m_nProductId;  // USB product ID of the device that takes the image
    int32_t m_nVersion;     // release carried by the image, compared with bcdDevice
    uint32_t m_nDataSize;   // bytes of loader data after the header
};
static_assert(sizeof(tFirmwareImage) == 16, "the container header is 16 bytes on the wire");

// Loader data: an 8-byte boot header (format byte first), load records
// (length and address big-endian, then the bytes), and the end record.
constexpr size_t kFirmwareHeaderSize = sizeof(tFirmwareImage);
constexpr size_t kFirmwareBootHeaderSize = 8;
constexpr uint8_t kFirmwareBootFormatC2 = 0xC2;
constexpr size_t kFirmwareRecordHeaderSize = 4;
// The length word has 10 bits for the byte count; bit 15 marks the end record.
constexpr uint16_t kFirmwareMaxRecordLength = 1023;
constexpr uint16_t kFirmwareRecordLastFlag = 0x8000;
constexpr size_t kFirmwareEndRecordSize = 5;
// One byte 0x00 into the CPU control register: run.
constexpr uint8_t kFirmwareEndRecord[kFirmwareEndRecordSize] = {0x80, 0x01, 0xE6, 0x00, 0x00};

// The controller's CPU control register; bit 0 holds the CPU in reset.
constexpr uint16_t kFirmwareCpuControlAddress = 0xE600;

// Serial-number placeholder in the firmware's string descriptor, replaced by the
// device's serial number before loading: 16 UTF-16LE characters, 32 bytes.
constexpr size_t kFirmwareSerialChars = 16;
constexpr char kFirmwareSerialPlaceholder[kFirmwareSerialChars + 1] = "SN-XXXXXXXXXXXXX";

// The loader data of an image that is laid out in memory as a container.
inline const uint8_t* firmwareLoaderData(const tFirmwareImage* image) {
    return reinterpret_cast<const uint8_t*>(image) + kFirmwareHeaderSize;
}

// The product's built-in container, generated at build time from firmware/image
// (library korva_firmware_image); read-only, never modified, any IRQL.
const tFirmwareImage* korvaBuiltInFirmware();
// Bytes of the whole built-in container, header included.
size_t korvaBuiltInFirmwareSize();
