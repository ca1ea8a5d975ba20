// The framework driver behind WDFDRIVER and the system's driver object.
// PASSIVE_LEVEL.
#pragma once

#include <string>

#include "object.h"

namespace wdfsim {

class System;
class Driver;

}  // namespace wdfsim

// What the system hands DriverEntry: its identity and, once the framework
// driver exists, that driver.
struct _DRIVER_OBJECT {
    std::string name;                     // the image's name in the system
    wdfsim::Driver* framework = nullptr;  // WdfDriverCreate's object
    wdfsim::System* system = nullptr;
};

namespace wdfsim {

class Driver final : public Object {
  public:
    Driver(PDRIVER_OBJECT driverObject, const WDF_DRIVER_CONFIG& config, std::u16string registryPath);

    [[nodiscard]] static Driver* from(WDFDRIVER handle, const char* place) {
        return Object::as<Driver>(handle, ObjectType::Driver, place);
    }
    [[nodiscard]] WDFDRIVER wdfHandle() const { return handleAs<WDFDRIVER>(); }

    PDRIVER_OBJECT const driverObject;
    const WDF_DRIVER_CONFIG config;
    const std::u16string registryPath;

  protected:
    void onDelete() override;
};

// The driver created by the image whose DriverEntry or callback runs now
// (WdfGetDriver); set by the system around every call into a driver.
Driver* currentDriver();
// Sets this thread's current driver; returns the one set before (null: none).
Driver* setCurrentDriver(Driver* driver);

}  // namespace wdfsim
