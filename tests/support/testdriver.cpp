// A small driver built on the frame classes, for the frame tests.
#include "testdriver.h"

#include <cstring>

namespace frametest {

// The one instance shared by tests and driver objects. It lives across tests, so leftovers stay
// until reset() is called.
TestWorld g_world;

TestUsbDriverDevice::~TestUsbDriverDevice() {
    // A newer device object may already have entered itself here in its constructor; the
    // comparison keeps the old one's destruction from wiping that pointer.
    if (g_world.pUsbDevice == this) g_world.pUsbDevice = nullptr;
    ++g_world.nDevicesDestroyed;
}

NTSTATUS TestUsbDriverDevice::prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) {
    // Each slot records its name before doing anything else, so a step that fails still appears in
    // the events.
    g_world.events.push_back("prepareHardware");
    NTSTATUS status = USBDevice::prepareHardware(hRaw, hTranslated);
    // With bSelectSetting off the device starts without configuring anything; the control pipe
    // stays unset and D0 entry then skips the reader.
    if (!NT_SUCCESS(status) || !g_world.bSelectSetting) return status;

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(m_hUsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    m_hInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
    // Setting 0 of the test device has no endpoints, so setting 1 has to be selected before
    // findPipe can find any.
    status = selectAlternateSetting(m_hInterface, 1);
    if (!NT_SUCCESS(status)) return status;
    m_controlIn.m_hPipe = findPipe(m_hInterface, 0x81, QV::DRV::ePipeTypeBulk);
    m_controlOut.m_hPipe = findPipe(m_hInterface, 0x01, QV::DRV::ePipeTypeBulk);
    m_audioIn.m_hPipe = findPipe(m_hInterface, 0x82, QV::DRV::ePipeTypeIsochronous);
    m_audioOut.m_hPipe = findPipe(m_hInterface, 0x06, QV::DRV::ePipeTypeIsochronous);
    // Only the two bulk pipes are required; a missing isochronous pipe stays null and does not
    // fail the start.
    if (m_controlIn.m_hPipe == nullptr || m_controlOut.m_hPipe == nullptr) return STATUS_INVALID_PARAMETER;
    // The reader is only set up here. D0 entry starts it and D0 exit stops it, so it can go
    // through several power cycles on one preparation.
    return preparePipeAsContinuousReader(m_controlIn.m_hPipe);
}

NTSTATUS TestUsbDriverDevice::releaseHardware(WDFCMRESLIST hTranslated) {
    g_world.events.push_back("releaseHardware");
    return USBDevice::releaseHardware(hTranslated);
}

NTSTATUS TestUsbDriverDevice::deviceD0Entry(WDF_POWER_DEVICE_STATE /*ePrevious*/) {
    g_world.events.push_back("deviceD0Entry");
    if (m_controlIn.m_hPipe == nullptr) return STATUS_SUCCESS;
    return startPipe(m_controlIn.m_hPipe);
}

NTSTATUS TestUsbDriverDevice::deviceD0Exit(WDF_POWER_DEVICE_STATE /*eTarget*/) {
    g_world.events.push_back("deviceD0Exit");
    if (m_controlIn.m_hPipe != nullptr) {
        // Reads already sent are cancelled rather than left waiting for data, which might never
        // come while the device is out of D0.
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(m_controlIn.m_hPipe), WdfIoTargetCancelSentIo);
    }
    return STATUS_SUCCESS;
}

NTSTATUS TestUsbDriverDevice::selfManagedIoInit() {
    g_world.events.push_back("selfManagedIoInit");
    return USBDevice::selfManagedIoInit();
}

NTSTATUS TestUsbDriverDevice::selfManagedIoSuspend() {
    g_world.events.push_back("selfManagedIoSuspend");
    return USBDevice::selfManagedIoSuspend();
}

NTSTATUS TestUsbDriverDevice::selfManagedIoRestart() {
    g_world.events.push_back("selfManagedIoRestart");
    return USBDevice::selfManagedIoRestart();
}

void TestUsbDriverDevice::selfManagedIoFlush() {
    g_world.events.push_back("selfManagedIoFlush");
}

void TestUsbDriverDevice::selfManagedIoCleanup() {
    g_world.events.push_back("selfManagedIoCleanup");
}

void TestUsbDriverDevice::fileCleanup(WDFFILEOBJECT /*hFileObject*/) {
    g_world.events.push_back("fileCleanup");
}

void TestUsbDriverDevice::fileClose(WDFFILEOBJECT /*hFileObject*/) {
    g_world.events.push_back("fileClose");
}

void TestUsbDriverDevice::onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytes,
                                           LONGLONG nTimestamp) {
    size_t nSize = 0;
    auto* pData = static_cast<const uint8_t*>(WdfMemoryGetBuffer(hBuffer, &nSize));
    // Data from another pipe, or a count larger than the buffer, is dropped without a record.
    if (hPipe != m_controlIn.m_hPipe || nBytes > nSize) return;
    // The bytes are copied because the buffer belongs to the reader. Packet and timestamp are
    // pushed together, so reads[i] and readTimestamps[i] belong to the same packet.
    g_world.reads.emplace_back(pData, pData + nBytes);
    g_world.readTimestamps.push_back(nTimestamp);
}

namespace {

// Runs when the bulk write ends, with g_world.write as its context. Completions are counted, so a
// test can tell one from none or two. The routine owns the request it is given and deletes it as
// its last step.
void onTestWriteComplete(WDFREQUEST hRequest, WDFIOTARGET /*hTarget*/, PWDF_REQUEST_COMPLETION_PARAMS pParams,
                         WDFCONTEXT pContext) {
    auto* pRecord = static_cast<WriteRecord*>(pContext);
    ++pRecord->nCompletions;
    pRecord->status = pParams->IoStatus.Status;
    pRecord->nBytes = pParams->IoStatus.Information;
    WdfObjectDelete(hRequest);
}

}  // namespace

void TestUsbDriverDevice::ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                                          size_t nInputBufferLength, ULONG nIoControlCode) {
    if (nIoControlCode != kIoctlTestWrite) {
        // The base class takes over the request for every other code, so it must not be completed
        // here as well.
        USBDevice::ioDeviceControl(hQueue, hRequest, nOutputBufferLength, nInputBufferLength, nIoControlCode);
        return;
    }
    PVOID pInput = nullptr;
    size_t nInput = 0;
    // The minimum length of 1 makes reading the flag byte valid and keeps nInput - 1 from wrapping
    // below zero.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(hRequest, 1, &pInput, &nInput);
    if (NT_SUCCESS(status)) {
        auto* pBytes = static_cast<const uint8_t*>(pInput);
        UCHAR nFlags = pBytes[0];
        // Input {1, 0xAA, 0xBB} sends the two bytes AA BB with the routine. Input {2, 0xAA, 0xBB}
        // passes a null pointer but still a length of 2, and no routine. A lone flag byte gives
        // length 0.
        status = writePipeAsync(m_controlOut.m_hPipe, (nFlags & kWriteNullData) != 0 ? nullptr : pBytes + 1,
                                nInput - 1, (nFlags & kWriteWithRoutine) != 0 ? onTestWriteComplete : nullptr,
                                &g_world.write);
    }
    // Completes the application's request with the result of issuing the write, not of the write
    // itself; that result lands in g_world.write if the routine was asked for.
    WdfRequestComplete(hRequest, status);
}

// The kind is read anew for each device, so a test sets it before the device is added. Both plain
// kinds make the same class, which checks the kind again when asked for its interface GUID.
QV::DRV::Device* TestDriver::createDevice() {
    if (g_world.eKind != TestWorld::eUsb) return new TestPlainDevice();
    return new TestUsbDriverDevice();
}

NTSTATUS testDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<TestDriver>(pDriverObject, pRegistryPath);
}

}  // namespace frametest
