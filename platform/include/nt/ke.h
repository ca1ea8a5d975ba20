// Kernel executive services a driver calls: IRQL, events and waits, delays, the performance counter,
// the timer resolution, executive spin locks, interlocked operations and raised exceptions.
// Each declaration states the highest IRQL its service allows.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

#define HIGH_LEVEL 15

// Priority boosts passed to KeSetEvent.
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1
#define IO_SOUND_INCREMENT 8

// --- IRQL ---
KIRQL KeGetCurrentIrql(VOID);
// Raises to NewIrql (not below the current IRQL) and returns the previous one in *OldIrql.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
// Lowers to NewIrql (not above the current IRQL).
VOID KeLowerIrql(KIRQL NewIrql);

// --- threads ---
typedef struct _KTHREAD* PKTHREAD;
// The thread running the caller; any IRQL. Each thread of the machine has its own, for as long as
// it runs.
PKTHREAD KeGetCurrentThread(VOID);

// --- dispatcher objects ---
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;  // EVENT_TYPE of an event
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Reserved1;
    LONG SignalState;  // nonzero: signaled
    PVOID WaitListHead[2];
} DISPATCHER_HEADER;

// A caller-allocated event in non-paged memory.
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Initializes an event: a notification event stays signaled until reset; a synchronization event
// releases one waiter and resets itself. Any IRQL.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Signals the event and returns its previous state. IRQL <= DISPATCH_LEVEL; Wait TRUE promises a
// wait call immediately after and is not supported here (treated as FALSE).
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Sets the event to not signaled; KeResetEvent returns the previous state. IRQL <= DISPATCH_LEVEL.
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// Waits until Object (an event) is signaled or Timeout passes (null: no time-out; negative:
// relative, in 100 ns; positive: absolute system time; zero: test only). STATUS_SUCCESS or
// STATUS_TIMEOUT. IRQL <= APC_LEVEL, or DISPATCH_LEVEL with a zero time-out.
_Must_inspect_result_ NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                     PLARGE_INTEGER Timeout);

// Puts the thread to sleep for Interval (negative: relative, in 100 ns). STATUS_SUCCESS.
// IRQL <= APC_LEVEL.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// --- time ---
// The performance counter; its frequency (ticks per second) in *PerformanceFrequency when not null.
// Any IRQL.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// System time in 100 ns since 1601. Any IRQL.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// SetResolution TRUE asks for a system timer period of DesiredTime (100 ns units); FALSE withdraws
// the request. Returns the period in effect afterwards. IRQL <= DISPATCH_LEVEL.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

// --- executive spin locks ---
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and takes the lock; the previous IRQL goes to *OldIrql.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
// Releases the lock and returns to NewIrql.
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);

// --- raised exceptions (structured exception handling) ---
// A service that "raises an exception" (MmProbeAndLockPages on a bad range) throws it; the
// driver catches it with __try / __except (EXCEPTION_EXECUTE_HANDLER) and reads GetExceptionCode().
struct KernelRaisedException {
    NTSTATUS Status;
};
[[noreturn]] VOID ExRaiseStatus(NTSTATUS Status);
#define EXCEPTION_EXECUTE_HANDLER 1
// A Windows compiler (MSVC, clang-cl) has the structured exception keywords of its own.
#ifndef _MSC_VER
#define __try try
// clang-format off
#define __except(filter) catch (const ::KernelRaisedException& kernelRaised_)
// clang-format on
#define GetExceptionCode() (kernelRaised_.Status)
#endif

// --- interlocked operations: full barriers, any IRQL ---
// The simulated machine's schedule explorer may switch threads before each one (a word driver code
// reaches with interlocked operations is a word it shares between threads).
extern int g_KiExploring;
void KiInterlockedPoint(void);
inline void KiSharedAccess() {
    if (__atomic_load_n(&g_KiExploring, __ATOMIC_RELAXED) != 0) KiInterlockedPoint();
}
inline LONG InterlockedIncrement(LONG volatile* Addend) {
    KiSharedAccess();
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* Addend) {
    KiSharedAccess();
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    KiSharedAccess();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Stores Exchange when *Destination equals Comparand; returns the previous value either way.
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    KiSharedAccess();
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Adds Value and returns the previous value.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    KiSharedAccess();
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// Adds Value and returns the new value.
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
    KiSharedAccess();
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    KiSharedAccess();
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    KiSharedAccess();
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    KiSharedAccess();
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    KiSharedAccess();
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    KiSharedAccess();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand) {
    KiSharedAccess();
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    KiSharedAccess();
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value) {
    KiSharedAccess();
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    KiSharedAccess();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    KiSharedAccess();
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

// --- single reads and writes of shared words: whole, never torn; NoFence orders nothing, Acquire
// and Release order the accesses after and before them; any IRQL ---
inline LONG ReadNoFence(LONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
inline ULONG ReadULongNoFence(ULONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
inline ULONG ReadULongAcquire(ULONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
inline LONG64 ReadNoFence64(LONG64 const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
inline BOOLEAN ReadBooleanNoFence(BOOLEAN const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
inline VOID WriteNoFence(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
inline VOID WriteNoFence64(LONG64 volatile* Destination, LONG64 Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline VOID WriteBooleanNoFence(BOOLEAN volatile* Destination, BOOLEAN Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
