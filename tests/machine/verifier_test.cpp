// Each verifier rule against a purpose-built faulty snippet, and the correct forms that must pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/win32.h"
#include "control/machine.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/spinlock.h"
#include "control/testing.h"
#include "control/verifier.h"
#include "ntddk.h"

namespace kmachine {
namespace {

// Runs small kernel-style snippets on a simulated machine and checks which rule violations its
// verifier reports. A table pairs each snippet with the rules it must raise, and one loop gives
// each entry a fresh machine and gathers the reports through a capture. The other tests look at
// the content of a report, a disabled verifier, a check made when the machine is destroyed, and
// the table of tracked objects, which other threads may read while it grows. Each capture is
// declared after its machine, so it is gone before the machine is.
constexpr ULONG kTag = kpool::makeTag("QVKC");

// An entry with an empty expected list is a correct form: a single report makes it fail.
struct Snippet {
    const char* name;
    std::function<void(Machine&)> run;
    std::vector<Rule> expected;  // exactly these, in this order
};

// Waits on an event that nobody sets, so only the time-out can end it. The negative value makes
// the time relative to now. The status is dropped because callers care only about the rule the
// wait breaks.
void waitBriefly() {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kMillisecond;
    (void)KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout);
}

const std::vector<Snippet>& snippets() {
    static const std::vector<Snippet> all = {
        {"wait in a completion routine",
         [](Machine& m) {
             // The callback runs at DISPATCH_LEVEL once runUntilIdle takes it from the queue; a
             // wait with a nonzero time-out is forbidden there.
             m.post(0, DISPATCH_LEVEL, "completion", waitBriefly);
             m.runUntilIdle();
         },
         {Rule::WaitAtDispatch}},
        {"delay in a timer callback",
         [](Machine& m) {
             m.post(0, DISPATCH_LEVEL, "timer", [] {
                 LARGE_INTEGER d;
                 // In units of 100 ns this is a relative delay of 10 microseconds: however short,
                 // it still blocks and breaks the rule.
                 d.QuadPart = -100;
                 (void)KeDelayExecutionThread(KernelMode, FALSE, &d);
             });
             m.runUntilIdle();
         },
         {Rule::WaitAtDispatch}},
        {"zero time-out poll at DISPATCH_LEVEL is allowed",
         [](Machine& m) {
             m.post(0, DISPATCH_LEVEL, "completion", [] {
                 KEVENT e;
                 KeInitializeEvent(&e, NotificationEvent, FALSE);
                 // A zero time-out tests the event and returns at once, so nothing blocks and no
                 // report may come.
                 LARGE_INTEGER zero{};
                 (void)KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero);
             });
             m.runUntilIdle();
         },
         {}},
        {"wait with a spin lock held",
         [](Machine&) {
             SpinLock l("m_hReplyLock");
             l.acquire();
             // The lock has also raised the IRQL to DISPATCH_LEVEL, yet the wait must be reported
             // once, under the lock rule alone.
             waitBriefly();
             l.release();
         },
         {Rule::WaitWithSpinLockHeld}},
        {"spin lock taken twice",
         [](Machine&) {
             SpinLock l("m_hClientLock");
             l.acquire();
             // The owner's second acquire has to be reported and then return, because spinning on
             // its own lock would hang the test. Both releases must pass without a further report
             // and leave the IRQL where it began.
             l.acquire();
             l.release();
             l.release();
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         },
         {Rule::SpinLockRecursion}},
        {"spin lock released without being held",
         [](Machine&) {
             SpinLock l("m_hFileListLock");
             // The wrapper and the plain KSPIN_LOCK below each give one report, hence the same
             // rule twice in the expected list.
             l.release();
             KSPIN_LOCK k;
             KeInitializeSpinLock(&k);
             KeReleaseSpinLock(&k, PASSIVE_LEVEL);
         },
         {Rule::SpinLockNotOwner, Rule::SpinLockNotOwner}},
        {"spin lock released by another thread",
         [](Machine&) {
             SpinLock l("m_hClientLock");
             l.acquire();
             // The join makes the foreign release finish first. The owner's release after it adds
             // no report, so the foreign one must have left the lock held by its owner.
             std::thread([&] { l.release(); }).join();
             l.release();
         },
         {Rule::SpinLockNotOwner}},
        {"locks taken in inverted order",
         [](Machine&) {
             SpinLock input("m_hInputLock"), client("m_hClientLock"), callback("m_hAudioCallbackLock");
             input.acquire();
             client.acquire();
             client.release();
             input.release();
             // Input is no longer held here, so input and callback are never nested before the
             // last pair. The inversion can be found only by following the two recorded orders as
             // a chain, not by comparing pairs.
             client.acquire();
             callback.acquire();
             callback.release();
             client.release();
             callback.acquire();  // callback -> input closes input -> client -> callback
             input.acquire();
             input.release();
             callback.release();
         },
         {Rule::LockOrderInversion}},
        {"pool freed twice",
         [](Machine&) {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
             ExFreePoolWithTag(p, kTag);
             ExFreePoolWithTag(p, kTag);
         },
         {Rule::PoolDoubleFree}},
        {"pool freed with a wrong tag",
         [](Machine&) {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
             ExFreePoolWithTag(p, kpool::makeTag("Othr"));
             // This free must succeed silently: a wrong-tag free that had released the block
             // anyway would turn it into a double free and add a second rule.
             ExFreePoolWithTag(p, kTag);
         },
         {Rule::PoolWrongTag}},
        {"pool outstanding when the owner says it must be empty",
         [](Machine& m) {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
             // The 24-byte block is still outstanding, so this call reports; the same check after
             // the free finds nothing, which leaves one PoolLeak.
             m.verifier().requirePoolEmpty(kTag, "device destroyed");
             ExFreePoolWithTag(p, kTag);
             m.verifier().requirePoolEmpty(kTag, "driver unloaded");
         },
         {Rule::PoolLeak}},
        {"allocation on the audio path while streaming",
         [](Machine& m) {
             // The region lasts until the snippet returns. Of the two allocations inside it, only
             // the one made by the DISPATCH_LEVEL callback counts as a violation.
             NoAllocationRegion streaming("streaming");
             void* setup = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);  // PASSIVE_LEVEL: allowed
             m.post(0, DISPATCH_LEVEL, "isoch input complete",
                    [&] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 64, kTag), kTag); });
             m.runUntilIdle();
             ExFreePoolWithTag(setup, kTag);
         },
         {Rule::AllocationInNoAllocationRegion}},
        {"event used after its last reference",
         [](Machine& m) {
             Process& app = m.createProcess();
             ProcessScope scope(&app);
             HANDLE h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
             PVOID object = nullptr;
             ASSERT_EQ(ObReferenceObjectByHandle(h, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode, &object,
                                                 nullptr),
                       STATUS_SUCCESS);
             // After this the reference taken by ObReferenceObjectByHandle is the only one left,
             // and it keeps the event usable until the dereference below.
             CloseHandle(h);
             KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);  // still referenced: fine
             ObDereferenceObject(object);
             // The last reference is gone, so this set and the dereference after it are each
             // reported, giving the rule twice.
             KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
             ObDereferenceObject(object);
         },
         {Rule::UseAfterLastReference, Rule::UseAfterLastReference}},
        {"event left at raised IRQL",
         [](Machine& m) {
             m.post(0, PASSIVE_LEVEL, "work item", [] {
                 KIRQL old;
                 // The callback began at PASSIVE_LEVEL and returns without KeLowerIrql, so the
                 // level differs from the one it was started at.
                 KeRaiseIrql(DISPATCH_LEVEL, &old);
             });
             m.runUntilIdle();
         },
         {Rule::IrqlMismatch}},
        {"wait nothing can end",
         [](Machine&) {
             KEVENT e;
             KeInitializeEvent(&e, SynchronizationEvent, FALSE);
             // There is no time-out, no queued work and no other thread to set the event. The wait
             // must be reported and come back with STATUS_TIMEOUT instead of hanging the test.
             EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
         },
         {Rule::NeverEndingWait}},
        {"wait on an event never initialized",
         [](Machine&) {
             KEVENT e;
             // A fixed fill makes the missing initialization the same on each run, instead of
             // depending on what the stack held.
             std::memset(&e, 0xBA, sizeof e);
             LARGE_INTEGER zero{};
             EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero),
                       STATUS_INVALID_PARAMETER);
         },
         {Rule::InvalidParameter}},
    };
    return all;
}

TEST(VerifierRules, EachFaultySnippetIsCaughtWithItsRule) {
    for (const Snippet& s : snippets()) {
        SCOPED_TRACE(s.name);
        Machine m;
        // Installed before the capture opens, which then collects the deliberate violations
        // instead of letting them fail the test.
        failTestOnViolations(m);
        std::vector<Rule> caught;
        {
            Verifier::Capture capture(m.verifier());
            s.run(m);
            caught = capture.rules();
        }
        EXPECT_EQ(caught, s.expected);
    }
}

TEST(VerifierRules, ViolationNamesThePlaceAndTheObjects) {
    Machine m;
    Verifier::Capture capture(m.verifier());
    SpinLock a("m_hAudioCallbackLock"), b("m_hMidiCallbackLock");
    a.acquire();
    b.acquire();
    b.release();
    a.release();
    b.acquire();
    // The earlier nesting took the audio lock before the MIDI lock, so taking it while the MIDI
    // lock is held reverses the order. The argument names the place shown in the report, and the
    // lock already held accounts for the DISPATCH_LEVEL recorded there.
    a.acquire("sendMidi");
    a.release();
    b.release();
    ASSERT_EQ(capture.violations().size(), 1u);
    const Violation v = capture.violations()[0];
    EXPECT_EQ(v.place, "sendMidi");
    EXPECT_THAT(v.objects, ::testing::HasSubstr("m_hAudioCallbackLock"));
    EXPECT_THAT(v.objects, ::testing::HasSubstr("m_hMidiCallbackLock"));
    EXPECT_EQ(v.irql, DISPATCH_LEVEL);
}

TEST(VerifierRules, DisabledVerifierReportsNothing) {
    Config c;
    c.verifier = false;
    Machine m(c);
    SpinLock l("x");
    // With the verifier on, this release would be reported as SpinLockNotOwner.
    l.release();
    EXPECT_TRUE(m.verifier().violations().empty());
}

TEST(VerifierRules, PoolRequiredEmptyAtTeardownIsCheckedThen) {
    // Declared outside the machine's scope because the handler still writes to it while the
    // machine is being destroyed.
    std::vector<Violation> reported;
    void* leaked;
    {
        Machine m;
        m.verifier().setHandler([&](const Violation& v) { reported.push_back(v); });
        // This only registers the check. The allocation comes later and is still found, since the
        // pool is examined when the scope ends.
        m.verifier().requirePoolEmptyAtTeardown(kTag, "driver unloaded");
        leaked = ExAllocatePoolWithTag(NonPagedPool, 40, kTag);
    }
    // The block outlives the machine, so it is freed here to keep the test itself from leaking.
    ExFreePoolWithTag(leaked, kTag);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rule, Rule::PoolLeak);
    EXPECT_EQ(reported[0].place, "driver unloaded");
    EXPECT_THAT(reported[0].objects, ::testing::HasSubstr("40 bytes"));
}

TEST(VerifierObjects, TrackedObjectUsedAfterRetirementIsReported) {
    Machine m;
    Verifier::Capture capture(m.verifier());
    int object = 0;
    m.verifier().trackObject(&object, "WDFREQUEST");
    EXPECT_TRUE(m.verifier().checkObject(&object, "WdfRequestComplete"));
    m.verifier().retireObject(&object);
    // A failed check does two things: it returns false and it leaves a violation in the capture.
    EXPECT_FALSE(m.verifier().checkObject(&object, "WdfRequestComplete"));
    m.verifier().trackObject(&object, "WDFREQUEST");  // the address reused by a new object
    EXPECT_TRUE(m.verifier().checkObject(&object, "WdfRequestComplete"));
    ASSERT_EQ(capture.rules(), std::vector<Rule>{Rule::UseAfterLastReference});
    EXPECT_THAT(capture.violations()[0].objects, ::testing::HasSubstr("WDFREQUEST"));
}

// The table behind the liveness checks grows as objects come; states, type names and unknown
// addresses must survive each growth.
TEST(VerifierObjects, StatesAndTypesSurviveManyObjects) {
    Machine m;
    Verifier::Capture capture(m.verifier());
    // Sized once and never resized, so the element addresses used as keys stay valid and distinct.
    std::vector<int> objects(5000);
    for (size_t i = 0; i < objects.size(); ++i)
        m.verifier().trackObject(&objects[i], i % 2 ? "WDFREQUEST" : "WDFMEMORY");
    // Retires indexes 0, 3, 6 and so on, 1667 of the 5000, while the type name alternates by
    // parity. Both types therefore occur among retired and live objects.
    for (size_t i = 0; i < objects.size(); i += 3) m.verifier().retireObject(&objects[i]);
    int untracked = 0;
    int retiredUnseen = 0;
    m.verifier().retireObject(&retiredUnseen);  // retired without having been tracked
    // Null is accepted as a key like other addresses and must read as Live below, not as Unknown.
    m.verifier().trackObject(nullptr, "WDFOBJECT");
    for (size_t i = 0; i < objects.size(); ++i)
        ASSERT_EQ(m.verifier().objectState(&objects[i]),
                  i % 3 == 0 ? Verifier::ObjectState::Retired : Verifier::ObjectState::Live)
            << i;
    EXPECT_EQ(m.verifier().objectState(&untracked), Verifier::ObjectState::Unknown);
    EXPECT_EQ(m.verifier().objectState(&retiredUnseen), Verifier::ObjectState::Retired);
    EXPECT_EQ(m.verifier().objectState(nullptr), Verifier::ObjectState::Live);
    // An address the verifier has never seen passes: the check objects to retired objects, not to
    // unknown ones.
    EXPECT_TRUE(m.verifier().checkObject(&untracked, "use"));
    EXPECT_FALSE(m.verifier().checkObject(&objects[3], "use"));     // a WDFREQUEST
    EXPECT_FALSE(m.verifier().checkObject(&objects[6], "use"));     // a WDFMEMORY
    EXPECT_FALSE(m.verifier().checkObject(&retiredUnseen, "use"));  // no type known
    m.verifier().trackObject(&objects[3], "WDFTIMER");              // the address reused
    EXPECT_TRUE(m.verifier().checkObject(&objects[3], "use"));
    const std::vector<Violation> v = capture.violations();
    // Only the three failed checks count, in call order; the unknown address and the reused one
    // add nothing.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_THAT(v[0].objects, ::testing::HasSubstr("WDFREQUEST at "));
    EXPECT_THAT(v[1].objects, ::testing::HasSubstr("WDFMEMORY at "));
    EXPECT_THAT(v[2].objects, ::testing::HasSubstr("object at "));
}

// Other threads read liveness without the verifier's lock while the table grows under them.
TEST(VerifierObjects, ReadersOnOtherThreadsSeeStatesWhileTheTableGrows) {
    Machine m;
    int live = 0;
    int retired = 0;
    // Both states are settled before the readers start, so each reader has one right answer for
    // each address throughout.
    m.verifier().trackObject(&live, "WDFDEVICE");
    m.verifier().trackObject(&retired, "WDFQUEUE");
    m.verifier().retireObject(&retired);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                if (m.verifier().objectState(&live) != Verifier::ObjectState::Live) ++wrong;
                if (m.verifier().objectState(&retired) != Verifier::ObjectState::Retired) ++wrong;
            }
        });
    std::vector<int> objects(20000);
    for (int& o : objects) m.verifier().trackObject(&o, "WDFMEMORY");
    // Set only after the last insertion, so the readers can poll during the whole growth. The
    // joins then make the count of wrong answers final before it is read.
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(m.verifier().objectState(&objects.back()), Verifier::ObjectState::Live);
}

}  // namespace
}  // namespace kmachine
