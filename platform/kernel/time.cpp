// Kernel time services: KeDelayExecutionThread, KeQueryPerformanceCounter, KeQuerySystemTime and
// ExSetTimerResolution, all derived from the machine's virtual clock.
#include <chrono>
#include <string>

#include "control/machine.h"
#include "control/spinlock.h"
#include "control/verifier.h"
#include "control/wait.h"
#include "ntddk.h"

using namespace kmachine;

// Waits on a condition that is never true, so the deadline is what ends the delay.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    if (!Interval) {
        verify(Rule::InvalidParameter, "KeDelayExecutionThread", "null interval");
        return STATUS_INVALID_PARAMETER;
    }
    // Waiting is allowed up to APC_LEVEL. Above it, a held spin lock is named as the cause in
    // preference to the level alone.
    if (currentIrql() > APC_LEVEL)
        verify(spinLocksHeld() ? Rule::WaitWithSpinLockHeld : Rule::WaitAtDispatch, "KeDelayExecutionThread",
               "IRQL " + std::to_string(currentIrql()) + ", holding " + spinLocksHeldText());
    Machine& m = Machine::current();
    // Comes after the level check, so even a zero delay is reported at a wrong IRQL.
    if (Interval->QuadPart == 0) return STATUS_SUCCESS;
    (void)m.waitUntil([] { return false; }, waitDeadline(m, Interval), "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

// Counter and frequency come from the same source, so dividing one by the other gives seconds with
// or without a machine.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    LARGE_INTEGER counter;
    if (Machine* m = Machine::currentOrNull()) {
        counter.QuadPart = m->performanceCounter();
        if (PerformanceFrequency) PerformanceFrequency->QuadPart = m->config().performanceFrequency;
    } else {
        // Without a machine (plain unit tests) the counter follows the wall clock in 100 ns.
        auto ns = std::chrono::steady_clock::now().time_since_epoch();
        // One count is 100 ns, so 1,000,000 ns give 10,000 counts. The steady clock does not go
        // back when the system time is set.
        counter.QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count() / 100;
        if (PerformanceFrequency) PerformanceFrequency->QuadPart = kSecond;
    }
    return counter;
}

// Time moves only with the virtual clock; without a machine the result stays at the boot time.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    Machine* m = Machine::currentOrNull();
    CurrentTime->QuadPart = kSystemTimeAtBoot + (m ? m->now() : 0);
}

// The level check runs even without a machine, where the request changes nothing and the default
// resolution is returned.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    requireMaxIrql(DISPATCH_LEVEL, "ExSetTimerResolution");
    Machine* m = Machine::currentOrNull();
    if (!m) return ULONG(Config{}.defaultTimerResolution);
    return ULONG(m->requestTimerResolution(Time(DesiredTime), SetResolution != FALSE));
}
