// The PnP manager's driver images: loading (DriverEntry with its registry path), unloading with the
// pool check, and the bindings of hardware and compatible IDs to drivers. PASSIVE_LEVEL.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "control/machine.h"
#include "control/verifier.h"
#include "device.h"
#include "devicepnp.h"
#include "driver.h"
#include "fileobject.h"
#include "pnp.h"
#include "pnpsystem.h"
#include "queue.h"
#include "request.h"

namespace wdfsim {

// Driver images are registered by name and kept in a table from a successful entry call until
// unload. Loading builds the driver object and its registry path, runs the entry routine and
// enters the image in the table only when that succeeds. Unloading runs the other way: the
// driver's nodes are removed, its open files orphaned, its unload callback called, its framework
// object deleted and the table entry erased. Loading does not revisit nodes reported earlier, so a
// driver has to be loaded before its devices are reported.
NTSTATUS System::loadDriver(const std::string& name, DriverEntryFn entry) {
    if (entry == nullptr || name.empty()) return STATUS_INVALID_PARAMETER;
    if (impl_->driver(name) != nullptr) return STATUS_INVALID_DEVICE_STATE;
    auto ld = std::make_unique<LoadedDriver>();
    ld->name = name;
    ld->entry = entry;
    ld->object = std::make_unique<DRIVER_OBJECT>();
    ld->object->name = name;
    ld->object->system = this;
    ld->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + widen(name);
    ld->registryPathView.Buffer = ld->registryPath.data();
    // Length counts bytes without a terminator: for the name "demo" the path has 52 + 4 = 56
    // characters, which gives 112. The view points into registryPath of the same heap object, so
    // moving ld into the table later leaves it valid.
    ld->registryPathView.Length = static_cast<USHORT>(ld->registryPath.size() * sizeof(WCHAR));
    ld->registryPathView.MaximumLength = ld->registryPathView.Length;
    Driver* previous = setCurrentDriver(nullptr);
    NTSTATUS s = callDriver("DriverEntry", entry, ld->object.get(), &ld->registryPathView);
    setCurrentDriver(previous);
    if (!NT_SUCCESS(s)) {
        // A failed entry unloads the image; whatever framework driver it made goes too.
        if (ld->object->framework != nullptr) ld->object->framework->deleteByFramework();
        return s;
    }
    impl_->drivers[name] = std::move(ld);
    return STATUS_SUCCESS;
}

void System::unloadDriver(const std::string& name, std::optional<ULONG> poolTagMustBeEmpty) {
    LoadedDriver* ld = impl_->driver(name);
    if (ld == nullptr) return;
    // Higher ids go first, so children, which are numbered after their parents, are removed before
    // them. remove only marks nodes and never erases them from the list, which keeps the iterator
    // valid.
    for (auto it = impl_->nodes.rbegin(); it != impl_->nodes.rend(); ++it) {
        DevNode* n = it->second.get();
        if (n->driverName == name && n->state != DeviceState::Removed && n->state != DeviceState::Failed &&
            n->state != DeviceState::Reported)
            impl_->remove(n, false);
    }
    Driver* drv = ld->object->framework;
    // Handles still open on the driver's devices are cleaned up and closed now:
    // the driver's code goes with it.
    for (auto& [id, n] : impl_->nodes) {
        Device* fdo;
        {
            std::lock_guard g(frameworkLock());
            fdo = n->fdo;
            if (fdo != nullptr && fdo->driver != drv) fdo = nullptr;
            // The reference keeps the device in memory while its files are orphaned, since closing
            // the last one can delete it through systemFileClosed.
            if (fdo != nullptr) fdo->reference();
        }
        if (fdo == nullptr) continue;
        orphanFiles(*fdo);
        fdo->dereference();
    }
    if (drv != nullptr) {
        Driver* previous = setCurrentDriver(drv);
        if (drv->config.EvtDriverUnload != nullptr)
            callDriver("EvtDriverUnload", drv->config.EvtDriverUnload, drv->wdfHandle());
        setCurrentDriver(previous);
        drv->deleteByFramework();
        ld->object->framework = nullptr;
    }
    impl_->drivers.erase(name);
    // This check comes last so that the unload callback and the framework's deletions have had
    // their chance to free pool.
    if (poolTagMustBeEmpty) {
        if (kmachine::Verifier* v = kmachine::activeVerifier())
            v->requirePoolEmpty(*poolTagMustBeEmpty, "driver " + name + " unloaded");
    }
}

bool System::driverLoaded(const std::string& name) const {
    return impl_->drivers.count(name) != 0;
}

// Bindings are consulted when a node is created, so one added later does not change the driver
// name of nodes already reported.
void System::bindHardwareId(const std::u16string& id, const std::string& driverName) {
    impl_->bindings.emplace_back(id, driverName);
}

}  // namespace wdfsim
