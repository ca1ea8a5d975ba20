// IRQL services, executive spin locks (KSPIN_LOCK) and raised exceptions. Spin locks run at
// IRQL <= DISPATCH_LEVEL and leave the holder at DISPATCH_LEVEL.
#include <string>
#include <thread>

#include "control/explorer.h"
#include "control/machine.h"
#include "control/spinlock.h"
#include "control/verifier.h"
#include "ntddk.h"

using namespace kmachine;

KIRQL KeGetCurrentIrql(VOID) {
    return currentIrql();
}

PKTHREAD KeGetCurrentThread(VOID) {
    // The address of a byte of the thread's own is unique among the threads alive at once.
    static thread_local char t_thread = 0;
    return reinterpret_cast<PKTHREAD>(&t_thread);
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL old = raiseIrql(NewIrql, "KeRaiseIrql");
    if (OldIrql) *OldIrql = old;
    if (activeExplorer() != nullptr) schedulePoint(Point::IrqlRaise);
}

VOID KeLowerIrql(KIRQL NewIrql) {
    lowerIrql(NewIrql, "KeLowerIrql");
    if (activeExplorer() != nullptr) schedulePoint(Point::IrqlLower);
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    static const LockClass cls = lockClass("KSPIN_LOCK");
    if (activeExplorer() != nullptr) schedulePoint(Point::SpinAcquire);
    KIRQL irql = currentIrql();
    requireMaxIrql(DISPATCH_LEVEL, "KeAcquireSpinLock");
    *OldIrql = irql;
    if (!noteAcquire(SpinLock, cls, "KeAcquireSpinLock")) return;
    raiseIrql(irql > DISPATCH_LEVEL ? irql : KIRQL(DISPATCH_LEVEL), "KeAcquireSpinLock");
    ULONG_PTR me = ULONG_PTR(threadToken());
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(SpinLock, &expected, me, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        if (Explorer* e = activeExplorer()) e->spinBlocked(SpinLock);
        std::this_thread::yield();
    }
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != ULONG_PTR(threadToken())) {
        (void)noteRelease(SpinLock, "KeReleaseSpinLock");  // reports: not held by this thread
        return;
    }
    noteRelease(SpinLock, "KeReleaseSpinLock");
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
    lowerIrql(NewIrql, "KeReleaseSpinLock");
    if (activeExplorer() != nullptr) schedulePoint(Point::SpinRelease);
}

// Does not return: the status travels as a C++ exception, which unwinds the caller's guards.
VOID ExRaiseStatus(NTSTATUS Status) {
    throw KernelRaisedException{Status};
}
