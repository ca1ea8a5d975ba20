// Records and I/O control codes of the raw USB access controls, shared with
// user-mode applications. Plain data of fixed-width types, no code; usable at any level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devioctl.h"

#define KORVA_USBACCESS_DEVICE_TYPE 0x8089u

// Read any descriptor: in tDescriptorRequest, out the descriptor bytes.
#define IOCTL_USB_GET_DESCRIPTOR \
    CTL_CODE(KORVA_USBACCESS_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Vendor or class control transfer: in tControlRequest (followed by the data for
// host to device), out the data for device to host. The controller's loader
// requests (below) are refused with STATUS_ACCESS_DENIED unless the sender
// holds the privilege to load drivers; every other request goes to the device.
#define IOCTL_USB_CONTROL_TRANSFER \
    CTL_CODE(KORVA_USBACCESS_DEVICE_TYPE, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Constant driver information: out tDriverInfo.
#define IOCTL_GET_DRIVER_INFO CTL_CODE(KORVA_USBACCESS_DEVICE_TYPE, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_USB_GET_DESCRIPTOR == 0x80892004);
static_assert(IOCTL_USB_CONTROL_TRANSFER == 0x80892014);
static_assert(IOCTL_GET_DRIVER_INFO == 0x80892804);

// Recipients of a descriptor request and of a control transfer.
enum tUsbRecipient : uint32_t {
    eUsbRecipientDevice = 0,
    eUsbRecipientInterface = 1,
    eUsbRecipientEndpoint = 2,
    eUsbRecipientOther = 3,  // control transfers only
};

// Request types of a control transfer.
enum tUsbRequestType : uint32_t {
    eUsbRequestTypeClass = 1,
    eUsbRequestTypeVendor = 2,
};

// Control transfer directions; any non-zero direction byte reads from the device.
enum tUsbDirection : uint8_t {
    eUsbDirectionHostToDevice = 0,
    eUsbDirectionDeviceToHost = 1,
};

// The controller's loader: vendor request 0xA0 reads and writes the controller's
// memory at wValue, and a write of the CPU control register holds its CPU in
// reset or starts it.
#define KORVA_USBACCESS_LOADER_REQUEST 0xA0
#define KORVA_USBACCESS_CPU_CONTROL_ADDRESS 0xE600

#pragma pack(push, 1)

// Input of IOCTL_USB_GET_DESCRIPTOR.
typedef struct tDescriptorRequest {
    uint32_t m_nRecipient;      // tUsbRecipient: device, interface or endpoint
    uint8_t m_nDescriptorType;  // USB descriptor type code
    uint8_t m_nDescriptorIndex;
    uint16_t m_nLanguageId;  // string descriptors only
} tDescriptorRequest;

// Header of IOCTL_USB_CONTROL_TRANSFER's input; for host to device the
// m_nLength data bytes follow it in the same input buffer.
typedef struct tControlRequest {
    uint8_t m_nDirection;     // tUsbDirection
    uint32_t m_nRequestType;  // tUsbRequestType
    uint32_t m_nRecipient;    // tUsbRecipient
    uint8_t m_nRequest;       // bRequest
    uint16_t m_nValue;        // wValue
    uint16_t m_nIndex;        // wIndex
    uint16_t m_nLength;       // wLength, bytes of the data stage
} tControlRequest;

// Output of IOCTL_GET_DRIVER_INFO; the driver always returns the same record.
typedef struct tDriverInfo {
    uint16_t m_nVersionMajor;  // 2
    uint16_t m_nVersionMinor;  // 3
    uint8_t m_arrReserved[8];  // 0
} tDriverInfo;

#pragma pack(pop)

static_assert(sizeof(tDescriptorRequest) == 8);
static_assert(sizeof(tControlRequest) == 16);
static_assert(offsetof(tControlRequest, m_nRequest) == 9);
static_assert(offsetof(tControlRequest, m_nLength) == 14);
static_assert(sizeof(tDriverInfo) == 12);
