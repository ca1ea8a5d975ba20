// The simulated PnP manager: driver images and their loading and unloading, device nodes and
// binding, the order in which a node's devices and children go through PnP and power (each
// device's own sequence is devicepnp.cpp), static children, interfaces and query interfaces.
// PASSIVE_LEVEL on the machine's thread.
#include "control/system.h"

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
#include "queue.h"
#include "request.h"

namespace wdfsim {

namespace {

System* g_system = nullptr;  // the one System of the machine

std::u16string widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

}  // namespace

std::u16string guidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return widen(text);
}

const char* deviceStateName(DeviceState state) {
    switch (state) {
        case DeviceState::Reported:
            return "reported";
        case DeviceState::Added:
            return "added";
        case DeviceState::Started:
            return "started";
        case DeviceState::Sleeping:
            return "sleeping";
        case DeviceState::Failed:
            return "failed";
        case DeviceState::Removed:
            return "removed";
    }
    return "?";
}

struct LoadedDriver {
    std::string name;
    DriverEntryFn entry = nullptr;
    std::unique_ptr<DRIVER_OBJECT> object;
    std::u16string registryPath;
    UNICODE_STRING registryPathView{};
};

struct System::Impl {
    System* self = nullptr;
    std::vector<std::unique_ptr<DevNode>> nodes;
    std::map<std::string, std::unique_ptr<LoadedDriver>> drivers;
    std::vector<std::pair<std::u16string, std::string>> bindings;  // hardware/compatible ID -> driver
    int pnpDepth = 0;                // nesting of PnP operations; children are added at depth 0
    std::vector<DevNode*> deferred;  // children reported during a PnP operation
    // Nodes whose start, sleep or resume runs now. The drivers' callbacks wait for their devices
    // meanwhile, so other events run, and one of them may report a removal (a device pulled out):
    // like a PnP manager, which serialises a device's requests, the system holds that removal
    // until the running transition has returned.
    std::vector<DevNode*> inTransition;
    std::vector<std::pair<DevNode*, bool>> heldRemovals;  // node, surprise

    bool transitionRunsOn(const DevNode* n) const {
        for (const DevNode* p = n; p != nullptr; p = p->parent)
            if (std::find(inTransition.begin(), inTransition.end(), p) != inTransition.end()) return true;
        return false;
    }
    template <class F>
    NTSTATUS transition(DevNode* n, F&& run) {
        inTransition.push_back(n);
        const NTSTATUS s = run();
        inTransition.erase(std::find(inTransition.begin(), inTransition.end(), n));
        runHeldRemovals();
        return s;
    }
    void requestRemoval(DevNode* n, bool surprise) {
        if (transitionRunsOn(n)) {
            heldRemovals.emplace_back(n, surprise);
            return;
        }
        remove(n, surprise);
    }
    void runHeldRemovals() {
        for (size_t i = 0; i < heldRemovals.size();) {
            const auto [n, surprise] = heldRemovals[i];
            if (transitionRunsOn(n)) {
                ++i;
                continue;
            }
            heldRemovals.erase(heldRemovals.begin() + ptrdiff_t(i));
            remove(n, surprise);
            i = 0;  // the removal may have run or ended other transitions' waits
        }
    }

    DevNode* node(NodeId id) const { return id < nodes.size() ? nodes[id].get() : nullptr; }
    LoadedDriver* driver(const std::string& name) {
        auto it = drivers.find(name);
        return it == drivers.end() ? nullptr : it->second.get();
    }

    std::string bindingFor(const DeviceIdentity& identity) const {
        for (const auto& [id, name] : bindings)
            for (const auto& h : identity.hardwareIds)
                if (h == id) return name;
        for (const auto& [id, name] : bindings)
            for (const auto& c : identity.compatibleIds)
                if (c == id) return name;
        return {};
    }

    // The devices of a node's stack, bottom first.
    static std::vector<Device*> stack(DevNode* n) {
        std::vector<Device*> s;
        std::lock_guard g(frameworkLock());
        if (n->pdo != nullptr) s.push_back(n->pdo);
        if (n->fdo != nullptr) s.push_back(n->fdo);
        return s;
    }

    // Deletes a device now, or when its last handle closes.
    static void deleteDevice(Device* d) {
        bool now;
        {
            std::lock_guard g(frameworkLock());
            now = d->openFiles == 0;
            if (!now) d->deleteWhenClosed = true;
        }
        if (now) d->deleteByFramework();
    }

    void addDevice(DevNode* n) {
        LoadedDriver* ld = driver(n->driverName);
        if (ld == nullptr || ld->object->framework == nullptr) return;
        Driver* drv = ld->object->framework;
        auto add = drv->config.EvtDriverDeviceAdd;
        if (add == nullptr) return;
        WDFDEVICE_INIT init;
        init.driver = drv;
        init.node = n;
        Driver* previous = setCurrentDriver(drv);
        pnpDepth++;
        NTSTATUS s = callDriver("EvtDriverDeviceAdd", add, drv->wdfHandle(), &init);
        pnpDepth--;
        setCurrentDriver(previous);
        n->driver = drv;
        n->lastStatus = s;
        Device* fdo;
        {
            std::lock_guard g(frameworkLock());
            fdo = n->fdo;
        }
        if (!NT_SUCCESS(s) || fdo == nullptr) {
            if (NT_SUCCESS(s)) n->lastStatus = STATUS_UNSUCCESSFUL;  // add-device made no device
            // The framework discards the half-built device itself.
            if (fdo != nullptr) fdo->deleteByFramework();
            n->state = DeviceState::Failed;
            return;
        }
        n->state = DeviceState::Added;
    }

    NTSTATUS start(DevNode* n) {
        if (n->state != DeviceState::Added) return STATUS_INVALID_DEVICE_STATE;
        pnpDepth++;
        NTSTATUS s = STATUS_SUCCESS;
        std::vector<Device*> started;
        for (Device* d : stack(n)) {
            s = runPnpEvent(*d, PnpEvent::Start);
            if (!NT_SUCCESS(s)) break;
            started.push_back(d);
        }
        pnpDepth--;
        n->lastStatus = s;
        if (!NT_SUCCESS(s)) {
            // Devices below the failed one are stopped again, top first.
            for (auto it = started.rbegin(); it != started.rend(); ++it)
                (void)runPnpEvent(**it, PnpEvent::Remove);
            fail(n);
            return s;
        }
        n->state = DeviceState::Started;
        runDeferred();
        return STATUS_SUCCESS;
    }

    void runDeferred() {
        if (pnpDepth != 0) return;
        while (!deferred.empty()) {
            DevNode* child = deferred.front();
            deferred.erase(deferred.begin());
            if (child->state != DeviceState::Reported) continue;
            if (!child->driverName.empty()) addDevice(child);
            if (child->driverName.empty() && child->pdo != nullptr) child->state = DeviceState::Added;
            if (child->state == DeviceState::Added) (void)start(child);
        }
    }

    // A failed node: its children go, its devices are deleted.
    void fail(DevNode* n) {
        removeChildren(n, false);
        for (Device* d : stack(n)) {
            if (d == n->pdo) continue;  // the parent's object; deleted with the parent
            deleteDevice(d);
        }
        n->state = DeviceState::Failed;
    }

    void removeChildren(DevNode* n, bool surprise) {
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) remove(*it, surprise);
    }

    void remove(DevNode* n, bool surprise) {
        if (n->state == DeviceState::Removed) return;
        pnpDepth++;
        removeChildren(n, surprise);
        bool active = n->state == DeviceState::Started || n->state == DeviceState::Sleeping;
        std::vector<Device*> s = stack(n);
        for (auto it = s.rbegin(); it != s.rend(); ++it) {
            if (active) (void)runPnpEvent(**it, surprise ? PnpEvent::SurpriseRemove : PnpEvent::Remove);
            if (*it != n->pdo) deleteDevice(*it);
        }
        pnpDepth--;
        n->state = DeviceState::Removed;
    }

    NTSTATUS sleep(DevNode* n) {
        if (n->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
            if ((*it)->state != DeviceState::Started) continue;
            NTSTATUS s = sleep(*it);
            if (!NT_SUCCESS(s)) return s;
        }
        pnpDepth++;
        NTSTATUS result = STATUS_SUCCESS;
        std::vector<Device*> s = stack(n);
        for (auto it = s.rbegin(); it != s.rend(); ++it) {
            NTSTATUS st = runPnpEvent(**it, PnpEvent::Sleep);
            if (NT_SUCCESS(result) && !NT_SUCCESS(st)) result = st;
        }
        pnpDepth--;
        n->lastStatus = result;
        n->state = DeviceState::Sleeping;
        if (!NT_SUCCESS(result)) {
            // A device that cannot power down is reported failed and removed.
            remove(n, true);
            n->state = DeviceState::Failed;
        }
        return result;
    }

    // A PnP stop and restart of a started node (resource rebalance): its stack stops top first and
    // restarts bottom first, on the same devices. A device that fails either is removed as one that
    // vanished, and the node ends failed.
    NTSTATUS rebalance(DevNode* n) {
        if (n->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
        pnpDepth++;
        NTSTATUS result = STATUS_SUCCESS;
        std::vector<Device*> s = stack(n);
        for (auto it = s.rbegin(); it != s.rend(); ++it) {
            NTSTATUS st = runPnpEvent(**it, PnpEvent::Stop);
            if (NT_SUCCESS(result) && !NT_SUCCESS(st)) result = st;
        }
        if (NT_SUCCESS(result))
            for (Device* d : s) {
                result = runPnpEvent(*d, PnpEvent::Restart);
                if (!NT_SUCCESS(result)) break;
            }
        pnpDepth--;
        n->lastStatus = result;
        if (!NT_SUCCESS(result)) {
            for (Device* d : stack(n)) {
                std::lock_guard pnp(d->pnpLock);
                std::lock_guard g(frameworkLock());
                if (d->power != DevicePower::Working) d->selfManagedIoStarted = false;
            }
            remove(n, true);
            n->state = DeviceState::Failed;
            return result;
        }
        runDeferred();
        return result;
    }

    NTSTATUS resume(DevNode* n) {
        if (n->state != DeviceState::Sleeping) return STATUS_INVALID_DEVICE_STATE;
        pnpDepth++;
        NTSTATUS result = STATUS_SUCCESS;
        for (Device* d : stack(n)) {
            result = runPnpEvent(*d, PnpEvent::Wake);
            if (!NT_SUCCESS(result)) break;
        }
        pnpDepth--;
        n->lastStatus = result;
        if (!NT_SUCCESS(result)) {
            // A device that cannot return to D0 goes the way of a surprise removal.
            n->state = DeviceState::Sleeping;
            for (Device* d : stack(n)) {
                std::lock_guard pnp(d->pnpLock);
                std::lock_guard g(frameworkLock());
                if (d->power != DevicePower::Working) d->selfManagedIoStarted = false;
            }
            remove(n, true);
            n->state = DeviceState::Failed;
            return result;
        }
        n->state = DeviceState::Started;
        for (DevNode* c : n->children) {
            if (c->state != DeviceState::Sleeping) continue;
            NTSTATUS s = resume(c);
            if (!NT_SUCCESS(s) && NT_SUCCESS(result)) result = s;
        }
        runDeferred();
        return result;
    }
};

struct SystemAccess {
    static System::Impl* impl(System& s) { return s.impl_.get(); }
};

// --- hooks from the framework objects ---

NTSTATUS systemAddStaticChild(Device& parent, Device& child) {
    System* sys = System::current();
    if (sys == nullptr || parent.node == nullptr) return STATUS_INVALID_DEVICE_STATE;
    System::Impl& impl = *SystemAccess::impl(*sys);
    auto n = std::make_unique<DevNode>();
    n->id = impl.nodes.size();
    n->parent = parent.node;
    n->pdo = &child;
    DeviceIdentity& id = n->identity;
    const DeviceSettings& s = child.settings;
    id.deviceId = s.deviceId;
    id.instanceId = s.instanceId;
    id.instancePath = s.deviceId + u"\\" + (s.instanceId.empty() ? std::u16string(u"0") : s.instanceId);
    id.hardwareIds = s.hardwareIds;
    id.compatibleIds = s.compatibleIds;
    id.defaultLocale = s.defaultLocale;
    id.deviceType = s.deviceType;
    for (const DeviceText& t : s.texts) id.textLocales.push_back(t.locale);
    for (const DeviceText& t : s.texts)
        if (t.locale == s.defaultLocale || id.description.empty()) {
            id.description = t.description;
            id.location = t.location;
        }
    {
        std::lock_guard g(frameworkLock());
        id.hasBusInformation = parent.hasBusInformation;
        id.busInformation = parent.busInformation;
    }
    n->driverName = impl.bindingFor(id);
    DevNode* raw = n.get();
    parent.node->children.push_back(raw);
    {
        // Application threads walk the node list under this lock (deviceForPath, interfaces).
        std::lock_guard g(frameworkLock());
        impl.nodes.push_back(std::move(n));
    }
    // Child nodes of a device point at the PDO until it is deleted.
    {
        std::lock_guard g(frameworkLock());
        child.node = raw;
    }
    impl.deferred.push_back(raw);
    impl.runDeferred();
    return STATUS_SUCCESS;
}

std::u16string systemInterfaceLink(const Device& device, const GUID& classGuid,
                                   const std::u16string& reference) {
    std::u16string instance = device.node != nullptr ? device.node->identity.instancePath : u"UNKNOWN";
    std::replace(instance.begin(), instance.end(), u'\\', u'#');
    std::u16string link = u"\\\\?\\" + instance + u"#" + guidText(classGuid);
    if (!reference.empty()) link += u"\\" + reference;
    return link;
}

void systemDeviceStateChanged(Device& device) {
    System* sys = System::current();
    if (sys == nullptr || device.node == nullptr) return;
    bool gone;
    {
        std::lock_guard g(frameworkLock());
        gone = device.deviceState.Removed == WdfTrue || device.deviceState.Failed == WdfTrue;
    }
    if (!gone) return;
    // The system acts on the report after the caller's callback has returned.
    NodeId id = device.node->id;
    bool failed = device.deviceState.Failed == WdfTrue;
    kmachine::Machine::current().postAfter(0, PASSIVE_LEVEL, "pnp.device-state", [id, failed] {
        System* s = System::current();
        if (s == nullptr) return;
        System::Impl& impl = *SystemAccess::impl(*s);
        DevNode* n = impl.node(id);
        if (n == nullptr || n->state == DeviceState::Removed || n->state == DeviceState::Failed) return;
        impl.remove(n, !failed);
        if (failed) n->state = DeviceState::Failed;
    });
}

void systemFileClosed(Device& device) {
    bool deleteNow;
    {
        std::lock_guard g(frameworkLock());
        if (device.openFiles > 0) device.openFiles--;
        deleteNow = device.deleteWhenClosed && device.openFiles == 0;
        if (deleteNow) device.deleteWhenClosed = false;
    }
    if (deleteNow) device.deleteByFramework();
}

void systemForgetDevice(Device& device) {
    System* sys = System::current();
    if (sys == nullptr || device.node == nullptr) return;
    std::lock_guard g(frameworkLock());
    if (device.node->fdo == &device) device.node->fdo = nullptr;
    if (device.node->pdo == &device) device.node->pdo = nullptr;
}

NTSTATUS systemQueryInterface(const DevNode* node, const GUID& guid, USHORT size, USHORT version,
                              PINTERFACE interface) {
    // The stack below a function device: its child device, then that device's parent.
    for (const DevNode* n = node; n != nullptr; n = n->parent) {
        Device* pdo;
        {
            std::lock_guard g(frameworkLock());
            pdo = n->pdo;
        }
        const Device* holders[2] = {pdo, n->parent != nullptr ? n->parent->fdo : nullptr};
        for (const Device* d : holders) {
            if (d == nullptr) continue;
            std::vector<uint8_t> copy;
            bool toParent = false;
            {
                std::lock_guard g(frameworkLock());
                for (const QueryInterfaceRecord& r : d->queryInterfaces)
                    if (r.type == guid) {
                        copy = r.bytes;
                        toParent = r.sendToParentStack;
                        break;
                    }
            }
            if (copy.empty()) {
                if (toParent) continue;
                if (d == pdo) continue;
                break;
            }
            const auto* header = reinterpret_cast<const INTERFACE*>(copy.data());
            if (size < copy.size() || header->Version < version) return STATUS_NOT_SUPPORTED;
            std::memcpy(interface, copy.data(), copy.size());
            if (interface->InterfaceReference != nullptr) interface->InterfaceReference(interface->Context);
            return STATUS_SUCCESS;
        }
        break;
    }
    return STATUS_NOT_SUPPORTED;
}

// --- System ---

System::System() : System(Options{}) {}

System::System(Options options)
    : registry_(options.registry ? options.registry : std::make_shared<Registry>(options.registryFile)),
      impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    if (!options.registry) {
        std::string error;
        if (!registry_->load(&error)) kmachine::verify(kmachine::Rule::InvalidParameter, "System", error);
    }
    if (g_system != nullptr)
        kmachine::verify(kmachine::Rule::InvalidParameter, "System", "a second System on one machine");
    g_system = this;
}

System::~System() {
    (void)shutdown();
    // Whatever the driver still holds was never completed: reported, then
    // completed here so that no application waits for ever.
    for (Request* r : liveIoRequests()) {
        bool owned;
        {
            std::lock_guard g(frameworkLock());
            owned = r->state == Request::State::Owned;
        }
        if (!owned) continue;
        char text[80];
        std::snprintf(text, sizeof text, "WDFREQUEST %p was never completed", static_cast<void*>(r));
        kmachine::verify(kmachine::Rule::InvalidParameter, "system shutdown", text);
        completeIoRequest(*r, STATUS_CANCELLED, 0, "system shutdown");
    }
    if (g_system == this) g_system = nullptr;
}

System* System::current() {
    return g_system;
}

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
    for (auto it = impl_->nodes.rbegin(); it != impl_->nodes.rend(); ++it) {
        DevNode* n = it->get();
        if (n->driverName == name && n->state != DeviceState::Removed && n->state != DeviceState::Failed &&
            n->state != DeviceState::Reported)
            impl_->remove(n, false);
    }
    Driver* drv = ld->object->framework;
    // Handles still open on the driver's devices are cleaned up and closed now:
    // the driver's code goes with it.
    for (auto& n : impl_->nodes) {
        Device* fdo;
        {
            std::lock_guard g(frameworkLock());
            fdo = n->fdo;
            if (fdo != nullptr && fdo->driver != drv) fdo = nullptr;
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
    if (poolTagMustBeEmpty) {
        if (kmachine::Verifier* v = kmachine::activeVerifier())
            v->requirePoolEmpty(*poolTagMustBeEmpty, "driver " + name + " unloaded");
    }
}

bool System::driverLoaded(const std::string& name) const {
    return impl_->drivers.count(name) != 0;
}

void System::bindHardwareId(const std::u16string& id, const std::string& driverName) {
    impl_->bindings.emplace_back(id, driverName);
}

NodeId System::reportDevice(const std::u16string& instancePath,
                            const std::vector<std::u16string>& hardwareIds, const std::string& driverName) {
    auto n = std::make_unique<DevNode>();
    n->id = impl_->nodes.size();
    n->identity.instancePath = instancePath;
    size_t slash = instancePath.rfind(u'\\');
    n->identity.deviceId = slash == std::u16string::npos ? instancePath : instancePath.substr(0, slash);
    n->identity.instanceId = slash == std::u16string::npos ? u"" : instancePath.substr(slash + 1);
    n->identity.hardwareIds = hardwareIds;
    n->driverName = driverName.empty() ? impl_->bindingFor(n->identity) : driverName;
    DevNode* raw = n.get();
    {
        std::lock_guard g(frameworkLock());
        impl_->nodes.push_back(std::move(n));
    }
    impl_->addDevice(raw);
    return raw->id;
}

NTSTATUS System::start(NodeId node) {
    DevNode* n = impl_->node(node);
    return n != nullptr ? impl_->transition(n, [&] { return impl_->start(n); }) : STATUS_INVALID_PARAMETER;
}

NTSTATUS System::sleep(NodeId node) {
    DevNode* n = impl_->node(node);
    return n != nullptr ? impl_->transition(n, [&] { return impl_->sleep(n); }) : STATUS_INVALID_PARAMETER;
}

NTSTATUS System::resume(NodeId node) {
    DevNode* n = impl_->node(node);
    return n != nullptr ? impl_->transition(n, [&] { return impl_->resume(n); }) : STATUS_INVALID_PARAMETER;
}

NTSTATUS System::rebalance(NodeId node) {
    DevNode* n = impl_->node(node);
    return n != nullptr ? impl_->transition(n, [&] { return impl_->rebalance(n); })
                        : STATUS_INVALID_PARAMETER;
}

void System::remove(NodeId node) {
    if (DevNode* n = impl_->node(node)) impl_->requestRemoval(n, false);
}

void System::surpriseRemove(NodeId node) {
    if (DevNode* n = impl_->node(node)) impl_->requestRemoval(n, true);
}

NTSTATUS System::sleepAll() {
    NTSTATUS result = STATUS_SUCCESS;
    for (auto& n : impl_->nodes)
        if (n->parent == nullptr && n->state == DeviceState::Started) {
            DevNode* node = n.get();
            NTSTATUS s = impl_->transition(node, [&] { return impl_->sleep(node); });
            if (NT_SUCCESS(result) && !NT_SUCCESS(s)) result = s;
        }
    return result;
}

NTSTATUS System::resumeAll() {
    NTSTATUS result = STATUS_SUCCESS;
    for (auto& n : impl_->nodes)
        if (n->parent == nullptr && n->state == DeviceState::Sleeping) {
            DevNode* node = n.get();
            NTSTATUS s = impl_->transition(node, [&] { return impl_->resume(node); });
            if (NT_SUCCESS(result) && !NT_SUCCESS(s)) result = s;
        }
    return result;
}

bool System::shutdown(std::string* error) {
    for (auto it = impl_->nodes.rbegin(); it != impl_->nodes.rend(); ++it)
        if ((*it)->parent == nullptr) impl_->remove(it->get(), false);
    std::vector<std::string> names;
    for (const auto& [name, ld] : impl_->drivers) names.push_back(name);
    for (const std::string& name : names) unloadDriver(name);
    return registry_->save(error);
}

DeviceState System::state(NodeId node) const {
    DevNode* n = impl_->node(node);
    return n != nullptr ? n->state.load() : DeviceState::Removed;
}

NTSTATUS System::lastStatus(NodeId node) const {
    DevNode* n = impl_->node(node);
    return n != nullptr ? n->lastStatus : STATUS_INVALID_PARAMETER;
}

DeviceIdentity System::identity(NodeId node) const {
    DevNode* n = impl_->node(node);
    return n != nullptr ? n->identity : DeviceIdentity{};
}

std::vector<NodeId> System::children(NodeId node) const {
    std::vector<NodeId> ids;
    if (DevNode* n = impl_->node(node))
        for (DevNode* c : n->children) ids.push_back(c->id);
    return ids;
}

std::optional<NodeId> System::findNode(const std::u16string& instancePath) const {
    for (const auto& n : impl_->nodes)
        if (n->identity.instancePath == instancePath) return n->id;
    return std::nullopt;
}

std::vector<NodeId> System::nodes() const {
    std::vector<NodeId> ids;
    for (const auto& n : impl_->nodes) ids.push_back(n->id);
    return ids;
}

WDFDEVICE System::functionDevice(NodeId node) const {
    DevNode* n = impl_->node(node);
    if (n == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    return n->fdo != nullptr ? n->fdo->wdfHandle() : nullptr;
}

WDFDEVICE System::physicalDevice(NodeId node) const {
    DevNode* n = impl_->node(node);
    if (n == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    return n->pdo != nullptr ? n->pdo->wdfHandle() : nullptr;
}

const DeviceSettings* System::settings(NodeId node) const {
    DevNode* n = impl_->node(node);
    if (n == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    return n->fdo != nullptr ? &n->fdo->settings : nullptr;
}

NTSTATUS System::queryInterface(NodeId node, const GUID& guid, USHORT size, USHORT version,
                                PINTERFACE interface) const {
    DevNode* n = impl_->node(node);
    if (n == nullptr || interface == nullptr) return STATUS_INVALID_PARAMETER;
    return systemQueryInterface(n, guid, size, version, interface);
}

std::vector<std::u16string> System::interfaces(const GUID& classGuid) const {
    std::vector<std::u16string> links;
    std::lock_guard g(frameworkLock());
    for (const auto& n : impl_->nodes) {
        if (n->state != DeviceState::Started && n->state != DeviceState::Sleeping) continue;
        for (Device* d : {n->pdo, n->fdo}) {
            if (d == nullptr) continue;
            for (const DeviceInterfaceRecord& r : d->interfaces)
                if (r.classGuid == classGuid) links.push_back(r.symbolicLink);
        }
    }
    return links;
}

WDFDEVICE System::deviceForPath(const std::u16string& path, std::u16string* below) const {
    std::lock_guard g(frameworkLock());
    for (const auto& n : impl_->nodes) {
        if (n->state != DeviceState::Started && n->state != DeviceState::Sleeping) continue;
        for (Device* d : {n->fdo, n->pdo}) {
            if (d == nullptr) continue;
            for (const DeviceInterfaceRecord& r : d->interfaces) {
                const std::u16string& link = r.symbolicLink;
                if (path.size() < link.size() || path.compare(0, link.size(), link) != 0) continue;
                if (path.size() == link.size()) {
                    if (below != nullptr) below->clear();
                    return d->wdfHandle();
                }
                if (path[link.size()] == u'\\') {
                    if (below != nullptr) *below = path.substr(link.size() + 1);
                    return d->wdfHandle();
                }
            }
        }
    }
    return nullptr;
}

}  // namespace wdfsim
