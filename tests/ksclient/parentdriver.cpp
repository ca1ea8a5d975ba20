// The smallest parent of the audio driver's interface, for the interface and child tests.
#include "parentdriver.h"

#include "control/framework.h"
#include "control/pool.h"
#include "frame/pool.h"

namespace kstest {

// Records in one shared global how a parent device connects to the audio driver's interface.
// Prepare-hardware makes the connection and measures it, D0 entry and exit switch readiness, and
// release-hardware lets the audio client go. Tests set the features beforehand and read the
// results afterwards, so a reset has to come before the device is constructed, or its pointer is
// lost.
ParentWorld g_parent;

ParentDevice::~ParentDevice() {
    // A later device may have replaced the pointer already, and its entry must survive this
    // destructor.
    if (g_parent.pDevice == this) g_parent.pDevice = nullptr;
}

NTSTATUS ParentDevice::init(PWDFDEVICE_INIT pDeviceInit) {
    NTSTATUS status = Device::init(pDeviceInit);
    if (!NT_SUCCESS(status)) return status;
    return constructionStatus();
}

NTSTATUS ParentDevice::prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) {
    NTSTATUS status = Device::prepareHardware(hRaw, hTranslated);
    if (NT_SUCCESS(status)) {
        // Sampled right around the connect, so the base class's own allocations stay out of the
        // difference, and a failed connect is measured too.
        g_parent.nObjectsBeforeConnect = wdfsim::liveObjects().total;
        g_parent.nPoolBlocksBeforeConnect = kpool::outstanding(QV::DRV::kPoolTag).blocks;
        status = connectToAudioMIDIDevice(*this);
        g_parent.nObjectsAfterConnect = wdfsim::liveObjects().total;
        g_parent.nPoolBlocksAfterConnect = kpool::outstanding(QV::DRV::kPoolTag).blocks;
    }
    // Also holds a base-class failure, in which case the four counts keep their earlier values.
    g_parent.connectStatus = status;
    return status;
}

NTSTATUS ParentDevice::releaseHardware(WDFCMRESLIST hTranslated) {
    releaseAudioClient();
    return Device::releaseHardware(hTranslated);
}

NTSTATUS ParentDevice::deviceD0Entry(WDF_POWER_DEVICE_STATE /*ePrevious*/) {
    if (setDeviceReady(true)) notifyClient();
    return STATUS_SUCCESS;
}

NTSTATUS ParentDevice::deviceD0Exit(WDF_POWER_DEVICE_STATE /*eTarget*/) {
    (void)setDeviceReady(false);
    return STATUS_SUCCESS;
}

void ParentDevice::writeMIDI(UCHAR /*nPort*/, const UCHAR* /*pData*/, ULONG /*nLength*/,
                             LONGLONG /*nTimestamp*/) {}

void ParentDevice::registerKSClient(ULONG nSampleRate) {
    g_parent.ksRegistrations.push_back(nSampleRate);
}

void ParentDevice::notifyClient() {
    // Read at each call, so features changed in between show up in the next notification.
    notifyClientWith(g_parent.features.data());
}

NTSTATUS parentDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<ParentDriver>(pDriverObject, pRegistryPath);
}

}  // namespace kstest
