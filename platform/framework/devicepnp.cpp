// The PnP and power sequence of one framework device: the driver's callbacks one by one, the steps
// that combine them, and the table of which step an event runs in which state. PASSIVE_LEVEL on
// the machine's thread, under the device's PnP lock.
#include "devicepnp.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "control/machine.h"
#include "control/verifier.h"
#include "driver.h"
#include "queue.h"

namespace wdfsim {
namespace {

// The driver's callbacks run with their driver as the current one.
struct DriverScope {
    explicit DriverScope(Device* d) : previous(setCurrentDriver(d->driver)) {}
    ~DriverScope() { setCurrentDriver(previous); }
    Driver* previous;
};

// --- the callbacks, each with the state it moves ---

NTSTATUS prepare(Device* d) {
    auto cb = d->settings.pnpPower.EvtDevicePrepareHardware;
    NTSTATUS s =
        cb ? callDriver("EvtDevicePrepareHardware", cb, d->wdfHandle(), nullptr, nullptr) : STATUS_SUCCESS;
    if (NT_SUCCESS(s)) d->hardwarePrepared = true;
    return s;
}
void release(Device* d) {
    if (!d->hardwarePrepared) return;
    d->hardwarePrepared = false;
    auto cb = d->settings.pnpPower.EvtDeviceReleaseHardware;
    if (cb) (void)callDriver("EvtDeviceReleaseHardware", cb, d->wdfHandle(), nullptr);
}
NTSTATUS d0Entry(Device* d, WDF_POWER_DEVICE_STATE previous) {
    auto cb = d->settings.pnpPower.EvtDeviceD0Entry;
    NTSTATUS s = cb ? callDriver("EvtDeviceD0Entry", cb, d->wdfHandle(), previous) : STATUS_SUCCESS;
    if (NT_SUCCESS(s)) {
        std::lock_guard g(frameworkLock());
        d->power = DevicePower::Working;
    }
    return s;
}
NTSTATUS d0Exit(Device* d, WDF_POWER_DEVICE_STATE target) {
    auto cb = d->settings.pnpPower.EvtDeviceD0Exit;
    NTSTATUS s = cb ? callDriver("EvtDeviceD0Exit", cb, d->wdfHandle(), target) : STATUS_SUCCESS;
    std::lock_guard g(frameworkLock());
    d->power = target == WdfPowerDeviceD3Final ? DevicePower::Removed : DevicePower::Sleeping;
    return s;
}
std::vector<Queue*> referencedQueues(Device* d) {
    std::lock_guard g(frameworkLock());
    std::vector<Queue*> queues = d->queues;
    for (Queue* q : queues) q->reference();
    return queues;
}

// D0 entry: power-managed queues present again.
void releaseQueues(Device* d) {
    for (Queue* q : referencedQueues(d)) {
        q->powerResume();
        q->dereference();
    }
}

// How long the framework lets a device's queues take to give back the requests the driver owns
// before it leaves D0 or goes away; past it, the watchdog reports (where Windows stops the machine).
constexpr kmachine::Time kPowerWatchdog = 10 * kmachine::kSecond;

// Power-managed queues (managed) or the others stop for a power-down (purge false) or removal (purge
// true), and the framework waits until the driver has completed or acknowledged every request it
// owns from them.
void stopQueues(Device* d, bool managed, bool purge) {
    std::vector<Queue*> queues;
    for (Queue* q : referencedQueues(d)) {
        if (q->powerManaged == managed) {
            queues.push_back(q);
        } else {
            q->dereference();
        }
    }
    for (Queue* q : queues) q->powerStop(purge);
    auto idle = [&queues] {
        for (const Queue* q : queues)
            if (!q->powerIdle()) return false;
        return true;
    };
    if (!idle()) {
        kmachine::Machine& m = kmachine::Machine::current();
        const char* what = purge ? "removal: waiting for the driver's requests"
                                 : "D0 exit: waiting for the driver's requests";
        bool late = m.waitUntil(idle, m.now() + kPowerWatchdog, what) == kmachine::WaitResult::TimedOut;
        // Application threads run on the wall clock, not the machine's, and one of them may be in
        // the driver with the request: they get up to the watchdog's time on the wall clock too.
        const auto wallEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (late && m.externalThreads() > 0 && std::chrono::steady_clock::now() < wallEnd) {
            late =
                m.waitUntil(idle, m.now() + kmachine::kMillisecond, what) == kmachine::WaitResult::TimedOut;
            if (late) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (late) {
            ULONG owned = 0;
            {
                std::lock_guard g(frameworkLock());
                for (const Queue* q : queues) owned += q->unacknowledged();
            }
            kmachine::verify(kmachine::Rule::InvalidParameter, "power watchdog",
                             std::string(what) + ": " + std::to_string(owned) +
                                 " request(s) neither completed nor acknowledged after 10 s");
        }
    }
    for (Queue* q : queues) q->dereference();
}

// Removal: what waits in any queue is cancelled and nothing new is taken in. A request sent while
// the device powered down waits in a held queue; with handles still open the device object stays,
// and without this its sender would wait for ever.
void purgeQueues(Device* d) {
    std::vector<Queue*> queues;
    {
        std::lock_guard g(frameworkLock());
        queues = d->queues;
        for (Queue* q : queues) q->reference();
    }
    for (Queue* q : queues) {
        q->purgeForRemoval();
        q->dereference();
    }
}
NTSTATUS smioInit(Device* d) {
    auto cb = d->settings.pnpPower.EvtDeviceSelfManagedIoInit;
    NTSTATUS s = cb ? callDriver("EvtDeviceSelfManagedIoInit", cb, d->wdfHandle()) : STATUS_SUCCESS;
    if (NT_SUCCESS(s)) d->selfManagedIoStarted = true;
    return s;
}
NTSTATUS smioRestart(Device* d) {
    auto cb = d->settings.pnpPower.EvtDeviceSelfManagedIoRestart;
    NTSTATUS s = cb ? callDriver("EvtDeviceSelfManagedIoRestart", cb, d->wdfHandle()) : STATUS_SUCCESS;
    if (NT_SUCCESS(s)) d->selfManagedIoStarted = true;
    return s;
}
NTSTATUS smioSuspend(Device* d) {
    if (!d->selfManagedIoStarted) return STATUS_SUCCESS;
    d->selfManagedIoStarted = false;
    auto cb = d->settings.pnpPower.EvtDeviceSelfManagedIoSuspend;
    return cb ? callDriver("EvtDeviceSelfManagedIoSuspend", cb, d->wdfHandle()) : STATUS_SUCCESS;
}
void smioFlushAndCleanup(Device* d, bool initialised) {
    if (!initialised) return;
    if (auto cb = d->settings.pnpPower.EvtDeviceSelfManagedIoFlush)
        callDriver("EvtDeviceSelfManagedIoFlush", cb, d->wdfHandle());
    if (auto cb = d->settings.pnpPower.EvtDeviceSelfManagedIoCleanup)
        callDriver("EvtDeviceSelfManagedIoCleanup", cb, d->wdfHandle());
}

// --- the steps of the table; the PnP lock is held ---

// Prepare hardware, D0 entry from D3Final and the queues released: the common start of a first
// start and of a restart. A failure leaves the hardware released.
NTSTATUS prepareAndEnterD0(Device* d) {
    NTSTATUS s = prepare(d);
    if (!NT_SUCCESS(s)) {
        d->hardwarePrepared = true;  // release runs after a failed prepare, too
        release(d);
        return s;
    }
    s = d0Entry(d, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(s)) {
        release(d);
        return s;
    }
    releaseQueues(d);
    return STATUS_SUCCESS;
}

// Added -> working. On failure the device is left released (out of D0, hardware released) and the
// PnP manager tears its node down.
NTSTATUS stepStart(Device* d) {
    NTSTATUS s = prepareAndEnterD0(d);
    if (!NT_SUCCESS(s)) return s;
    s = smioInit(d);
    if (!NT_SUCCESS(s)) {
        stopQueues(d, true, true);
        (void)d0Exit(d, WdfPowerDeviceD3Final);
        release(d);
        stopQueues(d, false, true);
        smioFlushAndCleanup(d, true);
        return s;
    }
    return STATUS_SUCCESS;
}

// Working -> D3; the first failure is returned, but the device goes to D3 regardless. A device that
// failed a power transition has its hardware released by the framework at once; the PnP manager's
// surprise removal follows.
NTSTATUS stepSleep(Device* d) {
    NTSTATUS first = smioSuspend(d);
    stopQueues(d, true, false);
    NTSTATUS s = d0Exit(d, WdfPowerDeviceD3);
    s = NT_SUCCESS(first) ? s : first;
    if (!NT_SUCCESS(s)) release(d);
    return s;
}

NTSTATUS stepWake(Device* d) {
    NTSTATUS s = d0Entry(d, WdfPowerDeviceD3);
    if (!NT_SUCCESS(s)) {
        release(d);
        return s;
    }
    releaseQueues(d);
    return smioRestart(d);
}

// Working -> stopped, for a resource rebalance: the power-down of a removal, then release hardware;
// the queues hold what arrives meanwhile and the device object stays.
NTSTATUS stepStop(Device* d) {
    NTSTATUS first = smioSuspend(d);
    stopQueues(d, true, false);
    NTSTATUS s = d0Exit(d, WdfPowerDeviceD3Final);
    {
        std::lock_guard g(frameworkLock());
        d->power = DevicePower::Stopped;  // not removed: the device object stays
    }
    release(d);
    return NT_SUCCESS(first) ? s : first;
}

// Stopped -> working: prepare hardware again on the same device, D0 entry from D3Final, queues
// released, self-managed I/O restarted (it was initialised at the first start). A failure leaves the
// hardware released for the removal that follows.
NTSTATUS stepRestart(Device* d) {
    const NTSTATUS s = prepareAndEnterD0(d);
    if (!NT_SUCCESS(s)) return s;
    return smioRestart(d);
}

// Removal of a working or sleeping device: suspend and D0 exit (when working), release hardware,
// flush, cleanup; queued requests are cancelled with the queues when the device object goes.
NTSTATUS tearDown(Device* d, bool surprise) {
    if (surprise) {
        d->surpriseRemoved = true;
        if (auto cb = d->settings.pnpPower.EvtDeviceSurpriseRemoval)
            callDriver("EvtDeviceSurpriseRemoval", cb, d->wdfHandle());
    }
    DevicePower p;
    {
        std::lock_guard g(frameworkLock());
        p = d->power;
    }
    const bool wasInitialised =
        d->selfManagedIoStarted || p == DevicePower::Sleeping || p == DevicePower::Stopped;
    if (p == DevicePower::Working) {
        (void)smioSuspend(d);
        stopQueues(d, true, true);
        (void)d0Exit(d, WdfPowerDeviceD3Final);
    } else {
        stopQueues(d, true, true);  // held already; purged now
    }
    purgeQueues(d);
    release(d);
    stopQueues(d, false, true);
    smioFlushAndCleanup(d, wasInitialised);
    return STATUS_SUCCESS;
}

NTSTATUS stepRemove(Device* d) {
    return tearDown(d, false);
}
NTSTATUS stepSurpriseRemove(Device* d) {
    return tearDown(d, true);
}

struct Transition {
    DevicePower from;
    PnpEvent event;
    NTSTATUS (*step)(Device*);
    DevicePower to;  // where a successful step leaves the device
};

// The sequence. Rows not listed do not happen: a device is removed only once it has started.
constexpr Transition kTransitions[] = {
    {DevicePower::Added, PnpEvent::Start, stepStart, DevicePower::Working},
    {DevicePower::Working, PnpEvent::Sleep, stepSleep, DevicePower::Sleeping},
    {DevicePower::Sleeping, PnpEvent::Wake, stepWake, DevicePower::Working},
    {DevicePower::Working, PnpEvent::Remove, stepRemove, DevicePower::Removed},
    {DevicePower::Sleeping, PnpEvent::Remove, stepRemove, DevicePower::Removed},
    {DevicePower::Working, PnpEvent::SurpriseRemove, stepSurpriseRemove, DevicePower::Removed},
    {DevicePower::Sleeping, PnpEvent::SurpriseRemove, stepSurpriseRemove, DevicePower::Removed},
    {DevicePower::Working, PnpEvent::Stop, stepStop, DevicePower::Stopped},
    {DevicePower::Stopped, PnpEvent::Restart, stepRestart, DevicePower::Working},
    {DevicePower::Stopped, PnpEvent::Remove, stepRemove, DevicePower::Removed},
    {DevicePower::Stopped, PnpEvent::SurpriseRemove, stepSurpriseRemove, DevicePower::Removed},
};

}  // namespace

const char* pnpEventName(PnpEvent event) {
    switch (event) {
        case PnpEvent::Start:
            return "start";
        case PnpEvent::Sleep:
            return "sleep";
        case PnpEvent::Wake:
            return "wake";
        case PnpEvent::Remove:
            return "remove";
        case PnpEvent::SurpriseRemove:
            return "surprise removal";
        case PnpEvent::Stop:
            return "stop";
        case PnpEvent::Restart:
            return "restart";
    }
    return "?";
}

NTSTATUS runPnpEvent(Device& device, PnpEvent event) {
    std::lock_guard pnp(device.pnpLock);
    DevicePower from;
    {
        std::lock_guard g(frameworkLock());
        from = device.power;
    }
    for (const Transition& t : kTransitions) {
        if (t.from != from || t.event != event) continue;
        NTSTATUS s;
        {
            DriverScope scope(&device);
            s = t.step(&device);
        }
        // A removal ends in its state even when a callback failed on the way.
        if (NT_SUCCESS(s) || t.to == DevicePower::Removed) {
            std::lock_guard g(frameworkLock());
            device.power = t.to;
        }
        return s;
    }
    return STATUS_INVALID_DEVICE_STATE;
}

}  // namespace wdfsim
