// The product's driver class and entry point. PASSIVE_LEVEL.
#include "usbdriver/productdriver.h"

#include "usbdriver/productdevice.h"

namespace QV::Korva {

QV::DRV::Device* ProductDriver::createDevice() {
    return new ProductDevice();
}

}  // namespace QV::Korva

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<QV::Korva::ProductDriver>(pDriverObject, pRegistryPath);
}
