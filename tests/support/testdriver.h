// A small driver built on the frame classes, for the frame tests: a USB device class that selects
// setting 1, finds the four pipes and runs the continuous reader while in D0, a plain Device class
// without an interface, and the driver that creates one of them per device. Driver code: PASSIVE_LEVEL
// for PnP and power, the reader up to DISPATCH_LEVEL.
#pragma once

#include <string>
#include <vector>

#include "ntddk.h"
#include "wdf.h"
#include "wdfusb.h"

#include "frame/device.h"
#include "frame/driver.h"
#include "frame/usbdevice.h"

namespace frametest {

// {5B0A1C6E-3D7F-4C21-9E4A-1F2B3C4D5E6F}
inline constexpr GUID kTestInterfaceGuid = {
    0x5B0A1C6E, 0x3D7F, 0x4C21, {0x9E, 0x4A, 0x1F, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};

// Private code of the test device: writes the input after its first byte to bulk 0x01 with
// writePipeAsync, in the driver's context. First byte: bit 0 = with the test's completion routine
// (recording into g_world.write), bit 1 = pass no data pointer.
inline constexpr ULONG kIoctlTestWrite = CTL_CODE(0x8089u, 0xF01, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr UCHAR kWriteWithRoutine = 1;
inline constexpr UCHAR kWriteNullData = 2;

struct WriteRecord {
    int nCompletions = 0;
    NTSTATUS status = STATUS_PENDING;
    size_t nBytes = 0;
};

// What the next device object is made like, and what the objects saw. Tests set and read it on
// the machine's thread; reset() between tests.
struct TestWorld {
    enum Kind { eUsb, ePlainWithInterface, ePlainNoInterface };
    Kind eKind = eUsb;                        // the class createDevice makes
    bool bSelectSetting = true;               // configure and find the pipes at prepare-hardware
    std::vector<std::string> events;          // slot names in the order they ran
    std::vector<std::vector<uint8_t>> reads;  // continuous-reader packets
    std::vector<LONGLONG> readTimestamps;
    class TestUsbDriverDevice* pUsbDevice = nullptr;  // the live USB device object, if any
    int nDevicesDestroyed = 0;
    WriteRecord write;  // completions of kIoctlTestWrite's routine

    void reset() { *this = TestWorld(); }
};
extern TestWorld g_world;

class TestUsbDriverDevice : public QV::DRV::USBDevice {
  public:
    TestUsbDriverDevice() { g_world.pUsbDevice = this; }
    ~TestUsbDriverDevice() override;

    const GUID* getDeviceInterfaceGUID() override { return &kTestInterfaceGuid; }
    [[nodiscard]] NTSTATUS prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS releaseHardware(WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS deviceD0Entry(WDF_POWER_DEVICE_STATE ePrevious) override;
    [[nodiscard]] NTSTATUS deviceD0Exit(WDF_POWER_DEVICE_STATE eTarget) override;
    [[nodiscard]] NTSTATUS selfManagedIoInit() override;
    [[nodiscard]] NTSTATUS selfManagedIoSuspend() override;
    [[nodiscard]] NTSTATUS selfManagedIoRestart() override;
    void selfManagedIoFlush() override;
    void selfManagedIoCleanup() override;
    void fileCleanup(WDFFILEOBJECT hFileObject) override;
    void fileClose(WDFFILEOBJECT hFileObject) override;
    void onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytes, LONGLONG nTimestamp) override;
    void ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                         size_t nInputBufferLength, ULONG nIoControlCode) override;

    WDFUSBINTERFACE m_hInterface = nullptr;
    QV::DRV::tPipeHolder m_controlIn;
    QV::DRV::tPipeHolder m_controlOut;
    QV::DRV::tPipeHolder m_audioIn;
    QV::DRV::tPipeHolder m_audioOut;
};

// A Device with none of the USB layer's overrides: no fileCreate, no USB access controls.
class TestPlainDevice : public QV::DRV::Device {
  public:
    ~TestPlainDevice() override { ++g_world.nDevicesDestroyed; }
    const GUID* getDeviceInterfaceGUID() override {
        return g_world.eKind == TestWorld::ePlainWithInterface ? &kTestInterfaceGuid
                                                               : Device::getDeviceInterfaceGUID();
    }
};

class TestDriver : public QV::DRV::Driver {
  public:
    [[nodiscard]] QV::DRV::Device* createDevice() override;
};

// The image's entry point.
NTSTATUS testDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);

}  // namespace frametest
