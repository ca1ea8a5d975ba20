// Child device inits: allocation, identity and texts, static children.
// PASSIVE_LEVEL.
#include <map>
#include <mutex>
#include <set>

#include "control/faults.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "device.h"
#include "pnp.h"

using namespace wdfsim;

namespace {

// Child inits the drivers hold now, with the serial of the machine they were made on.
struct ChildInits {
    std::mutex lock;
    // An entry leaves when untrackChildInit drops it or when the teardown hook of its machine
    // collects it.
    std::map<PWDFDEVICE_INIT, uint64_t> held;  // lock
    std::set<uint64_t> hooked;                 // lock; machines whose teardown reports what is left
};
ChildInits& childInits() {
    // Allocated once and not destroyed, so a teardown hook that runs late in program exit still
    // finds the maps and the lock.
    static ChildInits* c = new ChildInits;
    return *c;
}

// Copies a counted string after checking its shape; empty or malformed ones
// are refused.
NTSTATUS copyString(PCUNICODE_STRING s, std::u16string* out, const char* place) {
    // Length counts bytes, not characters: 6 gives three UTF-16 units, while 7 is refused as half
    // a unit. A MaximumLength of 0 skips the capacity check; otherwise Length must fit within it.
    if (s == nullptr || s->Buffer == nullptr || s->Length == 0 || (s->Length % sizeof(WCHAR)) != 0 ||
        (s->MaximumLength != 0 && s->Length > s->MaximumLength)) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "missing or malformed UNICODE_STRING");
        return STATUS_INVALID_PARAMETER;
    }
    out->assign(s->Buffer, s->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Gate for the WdfPdoInit setters: the init must come from WdfPdoInitAllocate, which sets childOf,
// and must not have been consumed yet. A breach is reported under the caller's name in place.
bool childInit(PWDFDEVICE_INIT init, const char* place) {
    if (init == nullptr || init->childOf == nullptr || init->consumed) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         "not a child's init from WdfPdoInitAllocate");
        return false;
    }
    return true;
}

}  // namespace

namespace wdfsim {

void trackChildInit(PWDFDEVICE_INIT init) {
    kmachine::Machine* m = kmachine::Machine::currentOrNull();
    // Without a current machine there is no teardown to report at, so the init goes untracked.
    if (m == nullptr) return;
    const uint64_t serial = m->serial();
    ChildInits& c = childInits();
    bool hook;
    {
        std::lock_guard g(c.lock);
        c.held[init] = serial;
        // insert().second is true for the first init of a machine only, so each machine gets one
        // hook however many inits its drivers allocate.
        hook = c.hooked.insert(serial).second;
    }
    if (!hook) return;
    // The hook captures the serial, not the machine, and collects just the inits recorded under
    // it; those of another machine stay in the map.
    m->addTeardownHook([serial] {
        ChildInits& inits = childInits();
        // The leftovers are gathered under the lock and handled after it is released. Dropping the
        // parent's reference may be the last release and run a driver's destroy callback, which
        // must not find this lock held.
        std::vector<PWDFDEVICE_INIT> left;
        {
            std::lock_guard g(inits.lock);
            for (auto it = inits.held.begin(); it != inits.held.end();) {
                if (it->second == serial) {
                    left.push_back(it->first);
                    it = inits.held.erase(it);
                } else {
                    ++it;
                }
            }
            // With the serial forgotten, a later init on the same machine would install a hook
            // again.
            inits.hooked.erase(serial);
        }
        for (PWDFDEVICE_INIT init : left) {
            kmachine::verify(kmachine::Rule::ReferenceLeak, "machine teardown",
                             "a child's init from WdfPdoInitAllocate was neither used by WdfDeviceCreate nor "
                             "freed by WdfDeviceInitFree; it still references its parent");
            // Reported: what it held is released, so the parent can go with the machine.
            init->childOf->dereference();
            delete init;
        }
    });
}

void untrackChildInit(PWDFDEVICE_INIT init) {
    ChildInits& c = childInits();
    std::lock_guard g(c.lock);
    // Erasing an init that was not tracked, such as one made without a machine, does nothing.
    c.held.erase(init);
}

}  // namespace wdfsim

PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice) {
    wdfsim::Device* parent = wdfsim::Device::from(ParentDevice, "WdfPdoInitAllocate");
    if (parent == nullptr) return nullptr;
    // The injected failure comes before the allocation and the parent's reference, so there is
    // nothing to undo.
    if (creationFails("wdf.pdoinit.allocate", "WdfPdoInitAllocate")) return nullptr;
    auto* init = new WDFDEVICE_INIT;
    init->driver = parent->driver;
    init->childOf = parent;
    parent->reference();  // the parent stays while the init exists
    // From here the init must end in untrackChildInit or it is reported as a leak at machine
    // teardown.
    trackChildInit(init);
    return init;
}

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID) {
    if (!childInit(DeviceInit, "WdfPdoInitAssignDeviceID")) return STATUS_INVALID_PARAMETER;
    // copyString assigns only after its checks, so a refused string leaves an earlier device ID in
    // place.
    return copyString(DeviceID, &DeviceInit->settings.deviceId, "WdfPdoInitAssignDeviceID");
}

NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID) {
    if (!childInit(DeviceInit, "WdfPdoInitAssignInstanceID")) return STATUS_INVALID_PARAMETER;
    return copyString(InstanceID, &DeviceInit->settings.instanceId, "WdfPdoInitAssignInstanceID");
}

NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID) {
    if (!childInit(DeviceInit, "WdfPdoInitAddHardwareID")) return STATUS_INVALID_PARAMETER;
    std::u16string id;
    NTSTATUS status = copyString(HardwareID, &id, "WdfPdoInitAddHardwareID");
    // IDs keep the order in which they were added, and a repeated one is stored again. The
    // temporary keeps a refused string from leaving an empty entry behind.
    if (NT_SUCCESS(status)) DeviceInit->settings.hardwareIds.push_back(std::move(id));
    return status;
}

NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID) {
    if (!childInit(DeviceInit, "WdfPdoInitAddCompatibleID")) return STATUS_INVALID_PARAMETER;
    std::u16string id;
    NTSTATUS status = copyString(CompatibleID, &id, "WdfPdoInitAddCompatibleID");
    if (NT_SUCCESS(status)) DeviceInit->settings.compatibleIds.push_back(std::move(id));
    return status;
}

NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId) {
    const char* place = "WdfPdoInitAddDeviceText";
    if (!childInit(DeviceInit, place)) return STATUS_INVALID_PARAMETER;
    // Both strings are built in a local first, so a bad location cannot leave a description
    // without its location in the list.
    DeviceText text;
    text.locale = LocaleId;
    NTSTATUS status = copyString(DeviceDescription, &text.description, place);
    if (NT_SUCCESS(status)) status = copyString(DeviceLocation, &text.location, place);
    if (!NT_SUCCESS(status)) return status;
    // One entry per locale: a second call with the same LocaleId replaces the text instead of
    // adding another.
    for (DeviceText& t : DeviceInit->settings.texts)
        if (t.locale == LocaleId) {
            t = std::move(text);
            return STATUS_SUCCESS;
        }
    DeviceInit->settings.texts.push_back(std::move(text));
    return STATUS_SUCCESS;
}

VOID WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId) {
    if (!childInit(DeviceInit, "WdfPdoInitSetDefaultLocale")) return;
    // Read when the child is added, where it picks the description among the texts, so it may be
    // set before or after them.
    DeviceInit->settings.defaultLocale = LocaleId;
}

NTSTATUS WdfFdoAddStaticChild(WDFDEVICE Fdo, WDFDEVICE Child) {
    const char* place = "WdfFdoAddStaticChild";
    wdfsim::Device* parent = wdfsim::Device::from(Fdo, place);
    wdfsim::Device* child = wdfsim::Device::from(Child, place);
    if (parent == nullptr || child == nullptr) return STATUS_INVALID_PARAMETER;
    // childOf is fixed by the parent given to WdfPdoInitAllocate; a function device or another
    // parent's child fails here.
    if (child->childOf != parent) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         "the child was not allocated on this parent");
        return STATUS_INVALID_PARAMETER;
    }
    {
        // The lock covers just the duplicate check. It must be free again before
        // systemAddStaticChild, which takes it itself and may call the child's driver.
        std::lock_guard g(frameworkLock());
        for (wdfsim::Device* c : parent->staticChildren)
            if (c == child) return STATUS_INVALID_DEVICE_STATE;
    }
    // Adding a child takes the PnP manager's memory, which may be short.
    if (kmachine::injectFault("wdf.staticchild.add", 0, 0, place)) return STATUS_INSUFFICIENT_RESOURCES;
    // Outside any PnP operation this adds and starts the child before it returns; inside one the
    // child is queued until the operation ends.
    NTSTATUS status = systemAddStaticChild(*parent, *child);
    if (!NT_SUCCESS(status)) return status;
    // Recorded only after the system took the child, so a failed add can be tried again without
    // meeting the duplicate check.
    std::lock_guard g(frameworkLock());
    parent->staticChildren.push_back(child);
    return STATUS_SUCCESS;
}
