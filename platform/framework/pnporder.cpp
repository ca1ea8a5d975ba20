// The PnP manager's order of PnP and power over device nodes: adding function drivers, start, sleep,
// resume, rebalance, failure and removal of a node's stack and its children, removals held while a
// transition runs. PASSIVE_LEVEL on the machine's thread.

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

// The devices of a node's stack, bottom first.
std::vector<Device*> System::Impl::stack(DevNode* n) {
    // The result is a snapshot, so callers can run device callbacks without holding the lock.
    // Reported hardware gives just its function device, a static child gives its child device and
    // then the function device if there is one. Start, wake and restart walk it forwards; stop,
    // sleep and removal walk it backwards.
    std::vector<Device*> s;
    std::lock_guard g(frameworkLock());
    if (n->pdo != nullptr) s.push_back(n->pdo);
    if (n->fdo != nullptr) s.push_back(n->fdo);
    return s;
}

// Deletes a device now, or when its last handle closes.
void System::Impl::deleteDevice(Device* d) {
    bool now;
    {
        // Testing the count and setting the flag under one lock means a close on another thread
        // either comes before the test or sees the flag in systemFileClosed.
        std::lock_guard g(frameworkLock());
        now = d->openFiles == 0;
        if (!now) d->deleteWhenClosed = true;
    }
    if (now) d->deleteByFramework();
}

// Runs the driver's add-device callback and judges the result by both its status and the fdo the
// node has afterwards. If the driver is not loaded, has no framework object or has no callback,
// the node quietly stays Reported, and start will refuse it.
void System::Impl::addDevice(DevNode* n) {
    LoadedDriver* ld = driver(n->driverName);
    if (ld == nullptr || ld->object->framework == nullptr) return;
    Driver* drv = ld->object->framework;
    auto add = drv->config.EvtDriverDeviceAdd;
    if (add == nullptr) return;
    WDFDEVICE_INIT init;
    init.driver = drv;
    init.node = n;
    Driver* previous = setCurrentDriver(drv);
    // While the depth is above zero runDeferred does nothing, so children reported in the callback
    // wait in the queue until their parent has started.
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

// Starts the stack bottom first and stops at the first failure. The status is stored before fail
// runs, so lastStatus keeps the reason for the failure.
NTSTATUS System::Impl::start(DevNode* n) {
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
    // The node must already be Started here, as its queued children are now added and started
    // beneath it.
    runDeferred();
    return STATUS_SUCCESS;
}

// Takes queued children in the order they were reported. A successful start calls this function
// again, so grandchildren are handled before the outer loop goes on to the next sibling.
void System::Impl::runDeferred() {
    if (pnpDepth != 0) return;
    while (!deferred.empty()) {
        DevNode* child = deferred.front();
        // The entry leaves the queue before it is processed; otherwise the nested call from start
        // would pick up the same child again.
        deferred.erase(deferred.begin());
        // A child removed while it waited is no longer Reported and is dropped here.
        if (child->state != DeviceState::Reported) continue;
        if (!child->driverName.empty()) addDevice(child);
        // A child without a driver name runs on its parent's child device alone. One that names a
        // driver which is not loaded stays Reported, is not started and does not return to the
        // queue.
        if (child->driverName.empty() && child->pdo != nullptr) child->state = DeviceState::Added;
        if (child->state == DeviceState::Added) (void)start(child);
    }
}

// A failed node: its children go, its devices are deleted.
void System::Impl::fail(DevNode* n) {
    removeChildren(n, false);
    for (Device* d : stack(n)) {
        if (d == n->pdo) continue;  // the parent's object; deleted with the parent
        deleteDevice(d);
    }
    n->state = DeviceState::Failed;
}

// The last reported child goes first. remove does not take nodes out of this vector, so the
// iterators stay valid.
void System::Impl::removeChildren(DevNode* n, bool surprise) {
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) remove(*it, surprise);
}

// Children go before their parent and upper devices before lower ones, so whatever is being torn
// down still has its support beneath it. A second call on a removed node does nothing, while a
// Failed node passes through and ends Removed.
void System::Impl::remove(DevNode* n, bool surprise) {
    if (n->state == DeviceState::Removed) return;
    pnpDepth++;
    removeChildren(n, surprise);
    // Devices that never started, or whose node already failed, get no removal event; they are
    // only deleted.
    bool active = n->state == DeviceState::Started || n->state == DeviceState::Sleeping;
    std::vector<Device*> s = stack(n);
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        if (active) (void)runPnpEvent(**it, surprise ? PnpEvent::SurpriseRemove : PnpEvent::Remove);
        // The child device belongs to the parent's driver, so it receives the event but is not
        // deleted here.
        if (*it != n->pdo) deleteDevice(*it);
    }
    pnpDepth--;
    n->state = DeviceState::Removed;
}

// Children sleep before their parent, and those that are not started are passed over. If a child
// fails, its status is returned before this node's own devices are touched.
NTSTATUS System::Impl::sleep(DevNode* n) {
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
        // The first failure is kept, but the remaining devices are still put to sleep.
        if (NT_SUCCESS(result) && !NT_SUCCESS(st)) result = st;
    }
    pnpDepth--;
    n->lastStatus = result;
    // remove treats a Sleeping node as active, so on failure the devices still receive their
    // surprise removal. remove then leaves Removed, which is overwritten with Failed below.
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
NTSTATUS System::Impl::rebalance(DevNode* n) {
    if (n->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
    pnpDepth++;
    NTSTATUS result = STATUS_SUCCESS;
    std::vector<Device*> s = stack(n);
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        NTSTATUS st = runPnpEvent(**it, PnpEvent::Stop);
        if (NT_SUCCESS(result) && !NT_SUCCESS(st)) result = st;
    }
    // Restart is tried only if every device stopped, and it ends at the first failure, leaving the
    // devices above that one stopped.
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
            // The flag is cleared before remove sends its event, and only for devices that are not
            // back in Working. pnpLock is taken before frameworkLock here and in resume; new code
            // must keep that order to avoid a deadlock.
            if (d->power != DevicePower::Working) d->selfManagedIoStarted = false;
        }
        remove(n, true);
        n->state = DeviceState::Failed;
        return result;
    }
    runDeferred();
    return result;
}

// The reverse of sleep: this node's stack wakes bottom first, and its children follow only once it
// is Started.
NTSTATUS System::Impl::resume(DevNode* n) {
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
        // A child that fails to wake changes the returned status but not this node, which stays
        // Started with a successful lastStatus. The other children are still resumed.
        if (!NT_SUCCESS(s) && NT_SUCCESS(result)) result = s;
    }
    runDeferred();
    return result;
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
    // The callback captures the id rather than a pointer, because the node or device may be gone
    // when it runs. It looks the node up again and does nothing if it has already been removed or
    // has failed.
    kmachine::Machine::current().postAfter(0, PASSIVE_LEVEL, "pnp.device-state", [id, failed] {
        System* s = System::current();
        if (s == nullptr) return;
        System::Impl& impl = *SystemAccess::impl(*s);
        DevNode* n = impl.node(id);
        if (n == nullptr || n->state == DeviceState::Removed || n->state == DeviceState::Failed) return;
        // A failed device gets an orderly removal and ends Failed; one reported as removed gets a
        // surprise removal and ends Removed. If both flags are set, failure wins.
        impl.remove(n, !failed);
        if (failed) n->state = DeviceState::Failed;
    });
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

// Unlike start or sleep, a removal returns no status and ignores an unknown id; its outcome is
// read from state.
void System::remove(NodeId node) {
    if (DevNode* n = impl_->node(node)) impl_->requestRemoval(n, false);
}

void System::surpriseRemove(NodeId node) {
    if (DevNode* n = impl_->node(node)) impl_->requestRemoval(n, true);
}

// Only root nodes are visited, since sleep handles the children itself. A failure on one root does
// not stop the others, and the first one is returned.
NTSTATUS System::sleepAll() {
    NTSTATUS result = STATUS_SUCCESS;
    for (auto& [id, n] : impl_->nodes)
        if (n->parent == nullptr && n->state == DeviceState::Started) {
            DevNode* node = n.get();
            NTSTATUS s = impl_->transition(node, [&] { return impl_->sleep(node); });
            if (NT_SUCCESS(result) && !NT_SUCCESS(s)) result = s;
        }
    return result;
}

NTSTATUS System::resumeAll() {
    NTSTATUS result = STATUS_SUCCESS;
    for (auto& [id, n] : impl_->nodes)
        if (n->parent == nullptr && n->state == DeviceState::Sleeping) {
            DevNode* node = n.get();
            NTSTATUS s = impl_->transition(node, [&] { return impl_->resume(node); });
            if (NT_SUCCESS(result) && !NT_SUCCESS(s)) result = s;
        }
    return result;
}

// Nodes are removed while their drivers are still loaded, since removal calls into driver code.
// The result reports only whether the registry was saved. A second call, as from the destructor,
// finds the nodes removed and the drivers gone, and just saves again.
bool System::shutdown(std::string* error) {
    for (auto it = impl_->nodes.rbegin(); it != impl_->nodes.rend(); ++it)
        if (it->second->parent == nullptr) impl_->remove(it->second.get(), false);
    // The names are copied first because unloadDriver erases entries from the table being walked.
    std::vector<std::string> names;
    for (const auto& [name, ld] : impl_->drivers) names.push_back(name);
    for (const std::string& name : names) unloadDriver(name);
    return registry_->save(error);
}

}  // namespace wdfsim
