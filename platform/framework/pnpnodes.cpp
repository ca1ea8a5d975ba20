// The PnP manager's device-node tree: reported devices and static children, the nodes' states,
// identities and devices, and the hooks by which devices leave it. PASSIVE_LEVEL; the node list is
// read under the framework lock by application threads.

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

// Nodes enter the tree in two ways: hardware reported from outside gets its function driver at
// once, while a static child is queued and added when no PnP operation is running. Each node is
// owned by the node list and referred to elsewhere by raw pointer or, for callers, by id. Deleted
// devices only clear their pointers in the node, which stays until forgetRemovedNodes finds it and
// its whole subtree finished. The list changes under the framework lock, because application
// threads walk it during path look-ups.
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

NTSTATUS systemAddStaticChild(Device& parent, Device& child) {
    System* sys = System::current();
    if (sys == nullptr || parent.node == nullptr) return STATUS_INVALID_DEVICE_STATE;
    System::Impl& impl = *SystemAccess::impl(*sys);
    auto n = std::make_unique<DevNode>();
    n->id = impl.nextNodeId++;
    n->parent = parent.node;
    n->pdo = &child;
    DeviceIdentity& id = n->identity;
    const DeviceSettings& s = child.settings;
    id.deviceId = s.deviceId;
    id.instanceId = s.instanceId;
    // An empty instance id appears as "0" in the path only: device id X\Y gives X\Y\0, while
    // id.instanceId stays empty.
    id.instancePath = s.deviceId + u"\\" + (s.instanceId.empty() ? std::u16string(u"0") : s.instanceId);
    id.hardwareIds = s.hardwareIds;
    id.compatibleIds = s.compatibleIds;
    id.defaultLocale = s.defaultLocale;
    id.deviceType = s.deviceType;
    for (const DeviceText& t : s.texts) id.textLocales.push_back(t.locale);
    // The first text serves as a fallback and the default locale's text replaces it. With German
    // first and default English second, German is taken and then overwritten; with English first,
    // the later German text is ignored because the description is already filled.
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
    // The raw pointer is taken now because n is moved into the node list below.
    DevNode* raw = n.get();
    parent.node->children.push_back(raw);
    {
        // Application threads walk the node list under this lock (deviceForPath, interfaces).
        std::lock_guard g(frameworkLock());
        impl.nodes.emplace(raw->id, std::move(n));
    }
    // Child nodes of a device point at the PDO until it is deleted.
    {
        std::lock_guard g(frameworkLock());
        child.node = raw;
    }
    impl.deferred.push_back(raw);
    // Inside a parent's PnP callback this returns at once and the child stays queued. Success
    // therefore means that the node exists; how adding and starting went is seen in its state and
    // lastStatus.
    impl.runDeferred();
    return STATUS_SUCCESS;
}

// This is the second half of deleteDevice. With two files open, deleteDevice only sets
// deleteWhenClosed; the first close brings openFiles to 1 and the second to 0, which deletes the
// device. The flag is cleared under the lock so that just one close performs the deletion, and the
// deletion itself runs after the lock is released.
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

// Comparing pointers first makes sure a device clears only its own slot, never that of the other
// device in the stack. Both slots must be empty before the node counts as forgettable.
void systemForgetDevice(Device& device) {
    System* sys = System::current();
    if (sys == nullptr || device.node == nullptr) return;
    std::lock_guard g(frameworkLock());
    if (device.node->fdo == &device) device.node->fdo = nullptr;
    if (device.node->pdo == &device) device.node->pdo = nullptr;
}

NodeId System::reportDevice(const std::u16string& instancePath,
                            const std::vector<std::u16string>& hardwareIds, const std::string& driverName) {
    auto n = std::make_unique<DevNode>();
    n->id = impl_->nextNodeId++;
    n->identity.instancePath = instancePath;
    // The last backslash separates the instance: ROOT\DEMO\0001 becomes device id ROOT\DEMO and
    // instance 0001. Without a backslash the whole path is the device id.
    size_t slash = instancePath.rfind(u'\\');
    n->identity.deviceId = slash == std::u16string::npos ? instancePath : instancePath.substr(0, slash);
    n->identity.instanceId = slash == std::u16string::npos ? u"" : instancePath.substr(slash + 1);
    n->identity.hardwareIds = hardwareIds;
    n->driverName = driverName.empty() ? impl_->bindingFor(n->identity) : driverName;
    DevNode* raw = n.get();
    {
        std::lock_guard g(frameworkLock());
        impl_->nodes.emplace(raw->id, std::move(n));
    }
    // An id is returned even if adding failed. The node is then Failed, or still Reported when no
    // usable driver was loaded.
    impl_->addDevice(raw);
    return raw->id;
}

// An unknown id reads as Removed, so a caller sees no change when a removed node is later
// forgotten.
DeviceState System::state(NodeId node) const {
    DevNode* n = impl_->node(node);
    return n != nullptr ? n->state.load() : DeviceState::Removed;
}

// Removal does not write this value, so a removed node still shows the result of its last add,
// start, sleep, resume or rebalance.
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
    for (const auto& [id, n] : impl_->nodes)
        if (n->identity.instancePath == instancePath) return id;
    return std::nullopt;
}

std::vector<NodeId> System::nodes() const {
    std::vector<NodeId> ids;
    for (const auto& [id, n] : impl_->nodes) ids.push_back(id);
    return ids;
}

// A Failed node does not qualify until it has been removed. One child that must stay keeps all its
// ancestors, because its parent pointer leads to them.
bool System::Impl::forgettable(const DevNode* n) const {
    if (n->state != DeviceState::Removed) return false;
    {
        std::lock_guard g(frameworkLock());
        if (n->fdo != nullptr || n->pdo != nullptr) return false;
    }
    for (const auto& [held, surprise] : heldRemovals)
        if (held == n) return false;
    for (const DevNode* c : n->children)
        if (!forgettable(c)) return false;
    return true;
}

size_t System::forgetRemovedNodes() {
    // Only between PnP operations: none of them holds a node then. A removed child still waiting
    // to be added is skipped by the deferred adds and may go.
    if (impl_->pnpDepth != 0 || !impl_->inTransition.empty()) return 0;
    std::vector<DevNode*> roots;  // forgettable nodes under a parent that stays
    // Only the tops of finished subtrees are collected. If P stays while its child A and
    // grandchild B are removed, roots holds A, the walk gathers A and B, and the result is 2.
    for (const auto& [id, n] : impl_->nodes)
        if (impl_->forgettable(n.get()) && (n->parent == nullptr || !impl_->forgettable(n->parent)))
            roots.push_back(n.get());
    std::vector<NodeId> gone;
    std::vector<DevNode*> walk = roots;
    while (!walk.empty()) {
        DevNode* n = walk.back();
        walk.pop_back();
        gone.push_back(n->id);
        walk.insert(walk.end(), n->children.begin(), n->children.end());
    }
    // Application threads walk the node list under this lock (deviceForPath, interfaces).
    std::lock_guard g(frameworkLock());
    // Only the roots need detaching, since the parents of all other nodes in the walk are erased
    // too.
    for (DevNode* n : roots)
        if (n->parent != nullptr) std::erase(n->parent->children, n);
    for (NodeId id : gone) {
        // The queue entry goes first, while the id can still be resolved; otherwise runDeferred
        // would later read a freed node.
        std::erase(impl_->deferred, impl_->node(id));
        impl_->nodes.erase(id);
    }
    return gone.size();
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

// The pointer leads into the device object itself, so it is valid only as long as that device
// exists.
const DeviceSettings* System::settings(NodeId node) const {
    DevNode* n = impl_->node(node);
    if (n == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    return n->fdo != nullptr ? &n->fdo->settings : nullptr;
}

}  // namespace wdfsim
