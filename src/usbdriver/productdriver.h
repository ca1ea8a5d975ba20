// The product's driver class and the image's entry point. PASSIVE_LEVEL.
#pragma once

#include "ntddk.h"
#include "wdf.h"

#include "frame/driver.h"

namespace QV::Korva {

// Creates one ProductDevice for every device the framework reports.
class ProductDriver : public QV::DRV::Driver {
  public:
    // A new ProductDevice from the pool; null when the pool is exhausted.
    [[nodiscard]] QV::DRV::Device* createDevice() override;
};

}  // namespace QV::Korva

// The system's entry point of the product's driver image.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);
