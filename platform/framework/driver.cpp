// WdfDriverCreate and WdfGetDriver. PASSIVE_LEVEL.
#include "driver.h"

#include "control/verifier.h"

namespace wdfsim {

namespace {
// Creates the framework driver object for an image and answers which driver is current.
// WdfDriverCreate links the new object to the system's driver object and remembers it as the last
// one created. currentDriver prefers this thread's pointer, which setCurrentDriver swaps and hands
// back for a later restore, and falls back to the last created driver. Neither pointer holds a
// reference, so lookups check liveness first.
thread_local Driver* t_currentDriver = nullptr;
Driver* g_lastDriver = nullptr;  // machine thread
}  // namespace

Driver::Driver(PDRIVER_OBJECT driverObject_, const WDF_DRIVER_CONFIG& config_, std::u16string registryPath_)
    : Object(ObjectType::Driver, false),
      driverObject(driverObject_),
      config(config_),
      registryPath(std::move(registryPath_)) {}

// Both pointers can outlive their driver (a scope restores what it saw, a test builds a new machine
// after an unload); only a driver the verifier knows as live counts.
static bool isLive(Driver* d) {
    if (d == nullptr) return false;
    kmachine::Verifier* v = kmachine::activeVerifier();
    // Without an active verifier there is no record to ask, so a non-null pointer counts as live.
    return v == nullptr || v->objectState(d) == kmachine::Verifier::ObjectState::Live;
}

// Clears the last-created slot and the deleting thread's own slot. Another thread's slot may still
// name this driver, which is why currentDriver tests liveness as well.
void Driver::onDelete() {
    if (g_lastDriver == this) g_lastDriver = nullptr;
    if (t_currentDriver == this) t_currentDriver = nullptr;
}

Driver* currentDriver() {
    if (isLive(t_currentDriver)) return t_currentDriver;
    return isLive(g_lastDriver) ? g_lastDriver : nullptr;
}
Driver* setCurrentDriver(Driver* driver) {
    Driver* previous = t_currentDriver;
    t_currentDriver = driver;
    return previous;
}

}  // namespace wdfsim

using namespace wdfsim;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver_) {
    const char* place = "WdfDriverCreate";
    if (DriverObject == nullptr || DriverConfig == nullptr ||
        DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         "missing driver object or malformed config");
        return STATUS_INVALID_PARAMETER;
    }
    if (DriverObject->framework != nullptr) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "the image already created its driver");
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::u16string path;
    // Length counts bytes, so 20 bytes give 10 characters. The text is copied and needs no
    // terminator.
    if (RegistryPath != nullptr && RegistryPath->Buffer != nullptr)
        path.assign(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    NTSTATUS status;
    wdfsim::Driver* d = createObject<wdfsim::Driver>(&status, "wdf.driver.create", DriverAttributes, nullptr,
                                                     place, DriverObject, *DriverConfig, std::move(path));
    if (d == nullptr) return status;
    // Linked only after creation succeeded, so a failed attempt leaves the field null and does not
    // block another call.
    DriverObject->framework = d;
    g_lastDriver = d;
    if (Driver_ != nullptr) *Driver_ = d->wdfHandle();
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver() {
    wdfsim::Driver* d = currentDriver();
    return d != nullptr ? d->wdfHandle() : nullptr;
}
