// The PnP manager's state, shared by its files: driver images (pnpdrivers.cpp), the device-node
// tree (pnpnodes.cpp), the order of PnP and power over a node's stack (pnporder.cpp) and the
// interface registry (pnpinterfaces.cpp). PASSIVE_LEVEL on the machine's thread.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/system.h"
#include "device.h"
#include "driver.h"
#include "pnp.h"

namespace wdfsim {

inline std::u16string widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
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
    std::map<NodeId, std::unique_ptr<DevNode>> nodes;  // by id, in the order reported
    NodeId nextNodeId = 0;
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

    DevNode* node(NodeId id) const {
        auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : it->second.get();
    }
    // A removed node that nothing refers to any more, nor to any of its children.
    bool forgettable(const DevNode* n) const;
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
    static std::vector<Device*> stack(DevNode* n);

    // Deletes a device now, or when its last handle closes.
    static void deleteDevice(Device* d);

    void addDevice(DevNode* n);

    NTSTATUS start(DevNode* n);

    void runDeferred();

    // A failed node: its children go, its devices are deleted.
    void fail(DevNode* n);

    void removeChildren(DevNode* n, bool surprise);

    void remove(DevNode* n, bool surprise);

    NTSTATUS sleep(DevNode* n);

    // A PnP stop and restart of a started node (resource rebalance): its stack stops top first and
    // restarts bottom first, on the same devices. A device that fails either is removed as one that
    // vanished, and the node ends failed.
    NTSTATUS rebalance(DevNode* n);

    NTSTATUS resume(DevNode* n);
};

struct SystemAccess {
    static System::Impl* impl(System& s) { return s.impl_.get(); }
};

}  // namespace wdfsim
