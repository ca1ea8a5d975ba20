// Application processes: probing and locking user memory (own, freed, foreign, partial ranges),
// locked pages that outlive a free or an exit, handle references across processes, and the
// application-side events and waits.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "app/win32.h"
#include "control/machine.h"
#include "control/object.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/testing.h"
#include "control/verifier.h"
#include "ntddk.h"

namespace kmachine {
namespace {

// The tests call the simulated kernel and Win32 functions directly and check the statuses,
// reference counts and verifier reports that come back. A ProcessScope decides whose handles and
// addresses a call means, so each test opens one before it acts for a process. The helpers probe
// and reference enter a caller's context for a single call and turn the outcome into a status that
// tables of cases can compare. The tests of teardown and of the object table build a Machine of
// their own instead of using this fixture. The fixture's two processes let a handle or address of
// one be presented in the other.
class ProcessTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        app = &machine().createProcess(64);
        other = &machine().createProcess(64);
    }
    Process* app = nullptr;
    Process* other = nullptr;
};

// Probes [address, address + bytes) as the driver does for a shared area, in caller's context;
// returns the status the driver's exception handler sees, or STATUS_SUCCESS.
NTSTATUS probe(Process& caller, void* address, ULONG bytes) {
    ProcessScope scope(&caller);
    PMDL mdl = IoAllocateMdl(address, bytes, FALSE, FALSE, nullptr);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    // MmProbeAndLockPages returns nothing and reports a bad range by raising, so status stays at
    // success unless the handler runs.
    __try {
        MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    // Only a probe that succeeded leaves pages locked, and unlocking an MDL with nothing locked is
    // itself reported as misuse. The MDL is freed on both paths.
    if (NT_SUCCESS(status)) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return status;
}

TEST_F(ProcessTest, ProbeAcceptsOnlyRangesInsideTheCallersOwnMemory) {
    char* area = static_cast<char*>(app->allocateUserMemory(8192));
    char* freed = static_cast<char*>(app->allocateUserMemory(4096));
    char* foreign = static_cast<char*>(other->allocateUserMemory(4096));
    ASSERT_TRUE(area && freed && foreign);
    ASSERT_TRUE(app->freeUserMemory(freed));
    char stack[64];
    struct Case {
        const char* name;
        void* address;
        ULONG bytes;
        NTSTATUS expected;
    };
    // The area is 8192 bytes, so 8092 remain from offset 100. A length of 5000 ends at offset
    // 5100, inside although it crosses a page boundary, while 8093 reaches one byte too far. A
    // range that is only partly owned fails as a whole.
    const Case cases[] = {
        {"whole allocation", area, 8192, STATUS_SUCCESS},
        {"inside, unaligned", area + 100, 5000, STATUS_SUCCESS},
        {"one byte past the end", area + 100, 8092 + 1, STATUS_ACCESS_VIOLATION},
        {"starts before", area - 1, 16, STATUS_ACCESS_VIOLATION},
        {"freed allocation", freed, 16, STATUS_ACCESS_VIOLATION},
        {"another process's memory", foreign, 16, STATUS_ACCESS_VIOLATION},
        {"kernel stack", stack, sizeof stack, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) EXPECT_EQ(probe(*app, c.address, c.bytes), c.expected) << c.name;
    // The address refused above is accepted from its owner, so the refusal came from the caller's
    // context and not from the address.
    EXPECT_EQ(probe(*other, foreign, 4096), STATUS_SUCCESS);
}

TEST_F(ProcessTest, LockedPagesStayValidAfterTheProcessFreesThemOrExits) {
    for (bool exitInstead : {false, true}) {
        SCOPED_TRACE(exitInstead ? "exit" : "free");
        // Each pass needs a new process, because one of the two passes ends it.
        Process& p = machine().createProcess(64);
        auto* area = static_cast<uint32_t*>(p.allocateUserMemory(4096));
        ASSERT_NE(area, nullptr);
        area[1] = 0x1234;
        ProcessScope scope(&p);
        PMDL mdl = IoAllocateMdl(area, 4096, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
        auto* system = static_cast<uint32_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        ASSERT_NE(system, nullptr);
        EXPECT_NE(static_cast<void*>(system), static_cast<void*>(area));  // a mapping of its own
        EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
        EXPECT_EQ(system[1], 0x1234u);
        // Written through the system mapping and read back through the user address. This has to
        // come before the free or exit, after which the test no longer reads through area.
        system[2] = 0xBEEF;
        EXPECT_EQ(area[2], 0xBEEFu);  // the same pages

        if (exitInstead)
            p.exit();
        else
            ASSERT_TRUE(p.freeUserMemory(area));
        // Here area serves only as an address to look up; it is not dereferenced.
        EXPECT_FALSE(p.ownsRange(area, 4)) << "the process no longer has the memory";
        system[3] = 7;  // the driver still may: the pages are locked
        // The value 0x1234 was stored through the user address before the process gave the memory
        // up, so reading it here shows that the contents survived as well as the mapping.
        EXPECT_EQ(system[1] + system[3], 0x1234u + 7);

        // Unlocking also removes the system mapping, so both flags clear and system must not be
        // used from here on. It comes before IoFreeMdl because freeing an MDL that is still locked
        // is reported.
        MmUnlockPages(mdl);
        EXPECT_FALSE(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
        IoFreeMdl(mdl);
    }
}

TEST_F(ProcessTest, NonPagedPoolMdlNeedsNoLockOrMapping) {
    void* buffer = ExAllocatePoolWithTag(NonPagedPool, 3000, kpool::makeTag("Test"));
    PMDL mdl = IoAllocateMdl(buffer, 3000, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // Pool memory already has a system address, so the MDL takes the buffer's own address as its
    // mapping. No probe is made, and so no unlock is due before the MDL is freed.
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(mdl->MappedSystemVa, buffer);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 3000u);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(buffer, kpool::makeTag("Test"));
}

TEST_F(ProcessTest, MdlMisuseIsReported) {
    void* area = app->allocateUserMemory(4096);
    ProcessScope scope(app);
    Verifier::Capture capture(machine().verifier());
    PMDL mdl = IoAllocateMdl(area, 64, FALSE, FALSE, nullptr);
    MmUnlockPages(mdl);  // nothing locked
    MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
    IoFreeMdl(mdl);  // still locked
    IoFreeMdl(mdl);  // freed twice
    // One report for each of the three misuses. The valid lock between the first and the second
    // adds none.
    EXPECT_EQ(capture.rules(), (std::vector<Rule>{Rule::MdlMisuse, Rule::MdlMisuse, Rule::MdlMisuse}));
}

TEST(ProcessTeardown, MdlLeftAllocatedIsReportedAtTeardown) {
    // Declared outside the block because the handler writes to it while the machine is being
    // destroyed at the closing brace. The check can only follow that.
    std::vector<Rule> reported;
    {
        Machine m;
        m.verifier().setHandler([&](const Violation& v) { reported.push_back(v.rule); });
        Process& p = m.createProcess();
        ProcessScope scope(&p);
        void* area = p.allocateUserMemory(4096);
        PMDL mdl = IoAllocateMdl(area, 4096, FALSE, FALSE, nullptr);
        MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
    }
    // The MDL is both still locked and never freed, yet a single report is expected for it.
    EXPECT_EQ(reported, std::vector<Rule>{Rule::MdlMisuse});
}

TEST_F(ProcessTest, ThirtyTwoBitProcessGetsAddressesAndHandlesThatFit) {
    Process& p32 = machine().createProcess(32);
    EXPECT_TRUE(p32.is32Bit());
    void* area = p32.allocateUserMemory(100000);
    ASSERT_NE(area, nullptr);
    // The end of the range is checked, not just its start: all 100000 bytes must lie below 4 GiB.
    EXPECT_LT(uintptr_t(area) + 100000, uintptr_t(1) << 32);
    ProcessScope scope(&p32);
    HANDLE h = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_LT(uintptr_t(h), uintptr_t(1) << 32);
    EXPECT_TRUE(CloseHandle(h));
}

// Referencing handles as the driver does, in the context of the process that sent the request.
NTSTATUS reference(Process& caller, HANDLE h, ACCESS_MASK access, KPROCESSOR_MODE mode, PVOID* object) {
    ProcessScope scope(&caller);
    // On success the caller owns the new reference and must drop it.
    return ObReferenceObjectByHandle(h, access, *ExEventObjectType, mode, object, nullptr);
}

TEST_F(ProcessTest, HandleIsReferencedOnlyInItsOwnProcessAndWithItsTypeAndAccess) {
    HANDLE event, syncOnly, file, closed;
    // The file handle is still open when the test body ends, so the object's body and type are
    // static in order to outlast the body's locals.
    static _OBJECT_TYPE fileType{"File", nullptr, nullptr};
    static int fileBody;
    {
        ProcessScope scope(app);
        event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        closed = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        // The file and syncOnly handles are inserted after this close. The closed case below
        // therefore also needs the old value not to be given to either of them, or it would see a
        // type mismatch or a denied access instead of an invalid handle.
        CloseHandle(closed);
        createObject(&fileBody, &fileType);
        file = app->insertHandle(&fileBody, GENERIC_ALL);
        // Drops the reference that creation gave, leaving the handle's own to keep the object
        // alive.
        dereferenceObject(&fileBody, "test");
        PVOID e = nullptr;
        // With no type given and in kernel mode, this simply fetches the event's object, so that a
        // second handle granting only SYNCHRONIZE can be made for it.
        ASSERT_EQ(ObReferenceObjectByHandle(event, 0, nullptr, KernelMode, &e, nullptr), STATUS_SUCCESS);
        syncOnly = app->insertHandle(e, SYNCHRONIZE);
        ObDereferenceObject(e);
    }
    struct Case {
        const char* name;
        Process* caller;
        HANDLE handle;
        ACCESS_MASK access;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"own event handle", app, event, EVENT_ALL_ACCESS, UserMode, STATUS_SUCCESS},
        {"the same value in another process", other, event, EVENT_ALL_ACCESS, UserMode,
         STATUS_INVALID_HANDLE},
        {"closed handle", app, closed, EVENT_ALL_ACCESS, UserMode, STATUS_INVALID_HANDLE},
        {"handle of another type", app, file, EVENT_ALL_ACCESS, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
        {"access not granted", app, syncOnly, EVENT_ALL_ACCESS, UserMode, STATUS_ACCESS_DENIED},
        {"kernel mode skips the access check", app, syncOnly, EVENT_ALL_ACCESS, KernelMode, STATUS_SUCCESS},
        {"null handle", app, nullptr, EVENT_ALL_ACCESS, UserMode, STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value so that a null afterwards proves the failing call cleared it.
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(reference(*c.caller, c.handle, c.access, c.mode, &object), c.expected) << c.name;
        if (NT_SUCCESS(c.expected))
            ObDereferenceObject(object);
        else
            EXPECT_EQ(object, nullptr) << c.name;
    }
}

// On a thread of no user process (a framework thread presenting a held request, a DPC), a user-mode
// handle or address means nothing: the reference fails, the probe raises, and the verifier reports
// each. A kernel-mode reference fails without a report.
TEST_F(ProcessTest, UserModeAccessOutsideAnyProcessFailsAndIsReported) {
    HANDLE event;
    {
        ProcessScope scope(app);
        event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    }
    void* area = app->allocateUserMemory(4096);
    ASSERT_NE(area, nullptr);
    // No process is current from here on, although the handle and the area are both valid in app.
    ProcessScope none(nullptr);
    Verifier::Capture capture(machine().verifier());
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(
        ObReferenceObjectByHandle(event, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode, &object, nullptr),
        STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    // The same handle in kernel mode fails too but adds no report, which is why only two
    // violations are counted at the end.
    EXPECT_EQ(
        ObReferenceObjectByHandle(event, EVENT_ALL_ACCESS, *ExEventObjectType, KernelMode, &object, nullptr),
        STATUS_INVALID_HANDLE);
    // Allocating the MDL only describes the range, so it succeeds without a process. The failure
    // comes when the pages are probed.
    PMDL mdl = IoAllocateMdl(area, 4096, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
    // Freed without an unlock because the failed probe locked nothing. A misuse report here would
    // raise the count checked next.
    IoFreeMdl(mdl);
    ASSERT_EQ(capture.violations().size(), 2u);
    EXPECT_EQ(capture.violations()[0].rule, Rule::UserAccessOutsideProcess);
    EXPECT_EQ(capture.violations()[0].place, "ObReferenceObjectByHandle");
    EXPECT_EQ(capture.violations()[1].rule, Rule::UserAccessOutsideProcess);
    EXPECT_EQ(capture.violations()[1].place, "MmProbeAndLockPages");
}

TEST_F(ProcessTest, ReferenceKeepsTheEventAliveAfterTheApplicationClosesIt) {
    ProcessScope scope(app);
    HANDLE h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    // One reference belongs to the handle and one to the call above.
    EXPECT_EQ(objectReferences(object), 2);
    app->exit();  // closes the handle
    EXPECT_EQ(objectReferences(object), 1);
    KeSetEvent(static_cast<PKEVENT>(object), EVENT_INCREMENT, FALSE);
    EXPECT_EQ(ObDereferenceObject(object), 0);
    // A count of -1 means the object is no longer live, as distinct from the 0 returned when the
    // last reference was dropped.
    EXPECT_EQ(objectReferences(object), -1);
}

// Enough objects for the object manager's table to grow several times: each keeps its own count
// and type, the last reference runs the delete procedure once, and a use after it is reported.
// The count of live objects follows creations and last references.
TEST(ObjectManager, ManyObjectsKeepTheirCountsAndTypesThroughGrowth) {
    Machine m;
    Verifier::Capture capture(m.verifier());
    // Static because a lambda without captures can reach no local variable, and reset below so
    // that a repeated run starts from zero.
    static int deleted = 0;
    deleted = 0;
    _OBJECT_TYPE type{"Thing", nullptr, [](void*) { ++deleted; }};
    _OBJECT_TYPE otherType{"Other", nullptr, nullptr};
    std::vector<int> bodies(3000);
    // Later counts are compared with this starting value, so objects that already exist do not
    // matter.
    const size_t live = liveObjectCount();
    for (size_t i = 0; i < bodies.size(); ++i) {
        createObject(&bodies[i], i % 2 ? &type : &otherType);
        // Creation gives one reference and this adds up to two. Index 4 ends with 2 references and
        // type Other, index 5 with 3 and type Thing.
        for (size_t r = 0; r < i % 3; ++r) referenceObject(&bodies[i], "test");
    }
    // A separate pass, so that the earliest entries are checked after all the later insertions.
    for (size_t i = 0; i < bodies.size(); ++i) {
        ASSERT_EQ(objectReferences(&bodies[i]), LONG_PTR(1 + i % 3)) << i;
        ASSERT_EQ(objectTypeOf(&bodies[i]), i % 2 ? &type : &otherType) << i;
    }
    // Index 1 has 1 + 1 % 3 = 2 references, so the first release leaves 1 and the second is the
    // last.
    EXPECT_EQ(dereferenceObject(&bodies[1], "test"), 1);
    EXPECT_EQ(liveObjectCount(), live + 3000);
    EXPECT_EQ(dereferenceObject(&bodies[1], "test"), 0);  // its last reference
    EXPECT_EQ(liveObjectCount(), live + 2999);
    // An address that was never registered must be told apart from a dead object: it has no count
    // or type, but using it is not reported. The two reports below both come from index 1.
    int unknown = 0;
    EXPECT_EQ(objectReferences(&bodies[1]), -1);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(referenceObject(&bodies[1], "again"), 0);
    EXPECT_EQ(referenceObject(&unknown, "unknown"), 0);
    EXPECT_EQ(objectTypeOf(&unknown), nullptr);
    EXPECT_TRUE(checkObjectAlive(&unknown, "unknown"));
    EXPECT_FALSE(checkObjectAlive(&bodies[1], "later"));
    EXPECT_EQ(capture.rules(), (std::vector<Rule>{Rule::UseAfterLastReference, Rule::UseAfterLastReference}));
    for (size_t i = 0; i < bodies.size(); ++i)
        if (i != 1)
            while (objectReferences(&bodies[i]) > 0) dereferenceObject(&bodies[i], "test");
    // The 1500 odd indices have the type with a delete procedure, and index 1 is among them. The
    // even ones have none and add nothing.
    EXPECT_EQ(deleted, 1500);
    EXPECT_EQ(liveObjectCount(), live);
}

TEST_F(ProcessTest, ApplicationWaitsSeeTheDriversSignalsAndTimeOut) {
    ProcessScope scope(app);
    HANDLE buffer = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE change = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(buffer, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode, &object, nullptr),
        STATUS_SUCCESS);
    machine().post(3 * kMillisecond, DISPATCH_LEVEL, "block complete",
                   [&] { KeSetEvent(static_cast<PKEVENT>(object), IO_SOUND_INCREMENT, FALSE); });
    HANDLE both[] = {change, buffer};
    // The wait itself moves the machine's time on to the posted signal at 3 ms, well before the
    // 1000 ms limit. The result names index 1 of the array, which is buffer.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(machine().now(), 3 * kMillisecond);
    // The wait above consumed the signal, so a poll with a zero time-out finds nothing.
    EXPECT_EQ(WaitForSingleObject(buffer, 0), WAIT_TIMEOUT) << "auto-reset";

    EXPECT_TRUE(SetEvent(change));
    EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_OBJECT_0) << "manual reset stays signaled";
    // Waiting for all needs both events at once. Only change is signaled, so this times out until
    // buffer is set as well.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(buffer));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(change));
    EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_TIMEOUT);

    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x999), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Named events are refused with an error rather than created without their name.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    ObDereferenceObject(object);
}

TEST_F(ProcessTest, ApplicationThreadBlocksWhileTheMachineRuns) {
    HANDLE h;
    PVOID object = nullptr;
    {
        ProcessScope scope(app);
        h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(
            ObReferenceObjectByHandle(h, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode, &object, nullptr),
            STATUS_SUCCESS);
    }
    DWORD result = 0;
    std::thread appThread([&] {
        // The new thread opens its own scope, since h has a meaning only in app and the test
        // thread's scope has already closed.
        ProcessScope scope(app);
        result = WaitForSingleObject(h, INFINITE);
    });
    // Either order works: if the signal comes before the thread waits, the auto-reset event stays
    // signaled until that wait takes it.
    machine().post(2 * kMillisecond, DISPATCH_LEVEL, "signal",
                   [&] { KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE); });
    machine().runFor(5 * kMillisecond);
    // The join must come before result is read, because the other thread writes it without a lock.
    appThread.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    ObDereferenceObject(object);
}

TEST_F(ProcessTest, VirtualAllocAndFreeFollowTheirRules) {
    ProcessScope scope(app);
    void* p = VirtualAlloc(nullptr, 10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<char*>(p)[9999], 0);
    // 10000 bytes are rounded up to three pages of 4096, which makes 12288.
    EXPECT_EQ(app->userMemoryBytes(), 12288u);
    // MEM_RELEASE takes only the base address of the allocation with a size of zero. A nonzero
    // size, an address inside the block and a second release are each refused.
    EXPECT_FALSE(VirtualFree(p, 10000, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(static_cast<char*>(p) + 4096, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_EQ(app->userMemoryBytes(), 0u);
}

}  // namespace
}  // namespace kmachine
