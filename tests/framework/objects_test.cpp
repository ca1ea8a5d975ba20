// Framework objects: parent/child deletion, typed contexts, references.
#include "fixture.h"

namespace {

// A tag of its own lets the pool count just the blocks made by these tests, apart from those of
// the framework and the sample driver.
constexpr ULONG kTestTag = kpool::makeTag("Test");

struct Big {
    unsigned char bytes[300];
};
// Defines getBig, which returns an object's Big context, or null if the object has none of that
// type.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(Big, getBig)
struct tDevicePtr {
    void* object;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(tDevicePtr, getDevicePtr)

EVT_WDF_TIMER noop;
// Creating a timer or work item requires a callback, but these tests are about lifetime, so the
// callbacks do nothing.
VOID noop(WDFTIMER) {}
EVT_WDF_WORKITEM noopWork;
VOID noopWork(WDFWORKITEM) {}

using Objects = FrameworkTest;

TEST_F(Objects, ChildrenOfADeviceAreDeletedWithIt) {
    wdfsim::NodeId node = startSampleDevice();
    WDFDEVICE device = system().functionDevice(node);
    ASSERT_NE(device, nullptr);
    // One set of attributes serves four objects, making each a direct child of the device.
    WDF_OBJECT_ATTRIBUTES owned;
    WDF_OBJECT_ATTRIBUTES_INIT(&owned);
    owned.ParentObject = device;

    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreate(&owned, NonPagedPool, kTestTag, 64, &memory, nullptr), STATUS_SUCCESS);
    WDF_TIMER_CONFIG timerConfig;
    WDF_TIMER_CONFIG_INIT(&timerConfig, noop);
    WDFTIMER timer;
    ASSERT_EQ(WdfTimerCreate(&timerConfig, &owned, &timer), STATUS_SUCCESS);
    // WdfTimerStart returns whether the timer was already queued, so a first start gives false.
    // The 500 ms are still running when the device is removed.
    ASSERT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(500)));
    WDF_WORKITEM_CONFIG workConfig;
    WDF_WORKITEM_CONFIG_INIT(&workConfig, noopWork);
    WDFWORKITEM work;
    ASSERT_EQ(WdfWorkItemCreate(&workConfig, &owned, &work), STATUS_SUCCESS);
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(&owned, &lock), STATUS_SUCCESS);
    // A grandchild goes too.
    WDF_OBJECT_ATTRIBUTES below;
    WDF_OBJECT_ATTRIBUTES_INIT(&below);
    // Hangs below the memory object, not the device, so deletion has to go down two levels to
    // reach it.
    below.ParentObject = memory;
    WDFMEMORY grandchild;
    ASSERT_EQ(WdfMemoryCreate(&below, NonPagedPool, kTestTag, 16, &grandchild, nullptr), STATUS_SUCCESS);
    // The 64-byte and the 16-byte block carry the tag; the timer, work item and lock add nothing
    // to this count.
    EXPECT_EQ(kpool::outstanding(kTestTag).blocks, 2u);

    system().remove(node);
    kmachine::Verifier& v = machine().verifier();
    // The objects no longer exist here. Their handles serve only as keys for asking the verifier
    // what became of them.
    for (WDFOBJECT h : {(WDFOBJECT)device, (WDFOBJECT)memory, (WDFOBJECT)timer, (WDFOBJECT)work,
                        (WDFOBJECT)lock, (WDFOBJECT)grandchild})
        EXPECT_EQ(v.objectState(h), kmachine::Verifier::ObjectState::Retired);
    EXPECT_EQ(kpool::outstanding(kTestTag).blocks, 0u);
    // One second goes well past the 500 ms at which the timer was due.
    machine().runFor(kmachine::kSecond);  // the cancelled timer never fires on freed memory
}

TEST_F(Objects, ContextsAreZeroedAndAbsentTypesAreNull) {
    wdfsim::NodeId node = startSampleDevice();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, Big);
    attributes.ParentObject = system().functionDevice(node);
    // Dirty the heap so a context that is not cleared shows.
    for (int i = 0; i < 8; ++i) {
        void* p = std::malloc(sizeof(Big) + 64);
        std::memset(p, 0xA5, sizeof(Big) + 64);
        std::free(p);
    }
    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0, 8, &memory, nullptr), STATUS_SUCCESS);
    Big* big = getBig(memory);
    ASSERT_NE(big, nullptr);
    for (unsigned char b : big->bytes) ASSERT_EQ(b, 0);
    // tDevicePtr was never attached to this object, so its accessor must give null and not some
    // other context's address.
    EXPECT_EQ(getDevicePtr(memory), nullptr);

    // A second context is added beside the first; asking again for the first finds the same.
    WDF_OBJECT_ATTRIBUTES more;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&more, tDevicePtr);
    PVOID added = nullptr;
    // The new context comes back through added; the existing Big context must stay at its address,
    // as callers may hold pointers to it.
    ASSERT_EQ(WdfObjectAllocateContext(memory, &more, &added), STATUS_SUCCESS);
    EXPECT_EQ(getDevicePtr(memory), added);
    EXPECT_EQ(getBig(memory), big);
    EXPECT_EQ(wdfsim::objectContextByName(memory, "tDevicePtr"), added);
    WdfObjectDelete(memory);
}

TEST_F(Objects, AReferenceKeepsADeletedObjectUntilItIsDropped) {
    wdfsim::NodeId node = startSampleDevice();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, Big);
    attributes.ParentObject = system().functionDevice(node);
    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0, 8, &memory, nullptr), STATUS_SUCCESS);
    // Taken before the delete, so that deleting does not drop the last reference. The dereference
    // below then really ends the object.
    WdfObjectReference(memory);
    WdfObjectDelete(memory);
    EXPECT_NE(getBig(memory), nullptr);  // still valid: the reference holds it
    WdfObjectDereference(memory);

    // From here a violation is expected. The capture takes it for counting, where the fixture's
    // verifier would otherwise fail the test.
    kmachine::Verifier::Capture capture(machine().verifier());
    // Uses the stale handle on purpose: the accessor must return null and be reported exactly
    // once.
    EXPECT_EQ(getBig(memory), nullptr);
    EXPECT_EQ(capture.count(kmachine::Rule::UseAfterLastReference), 1u);
}

// Locks are nodes of the lock-order graph by their creation place: two devices'
// locks of one place share a node, so an inversion across devices is caught.
TEST_F(Objects, SpinLocksRaiseTheLevelAndJoinTheLockOrderByCreationPlace) {
    WDFSPINLOCK first[2], second[2];
    // Both passes create first[i] on one source line and second[i] on another, so four locks make
    // only two nodes in the graph.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &first[i]), STATUS_SUCCESS);
        ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &second[i]), STATUS_SUCCESS);
    }
    // Teaches the graph the order first, then second, using pair 0. Nested spin locks stay at
    // DISPATCH_LEVEL, and the last release returns to PASSIVE_LEVEL.
    WdfSpinLockAcquire(first[0]);
    EXPECT_EQ(kmachine::currentIrql(), DISPATCH_LEVEL);
    WdfSpinLockAcquire(second[0]);
    WdfSpinLockRelease(second[0]);
    WdfSpinLockRelease(first[0]);
    EXPECT_EQ(kmachine::currentIrql(), PASSIVE_LEVEL);

    kmachine::Verifier::Capture capture(machine().verifier());
    // Pair 1 is taken the other way round. Neither of these locks was held before, so only the
    // shared nodes can reveal the inversion.
    WdfSpinLockAcquire(second[1]);
    WdfSpinLockAcquire(first[1]);
    WdfSpinLockRelease(first[1]);
    WdfSpinLockRelease(second[1]);
    EXPECT_EQ(capture.count(kmachine::Rule::LockOrderInversion), 1u);
    // These locks were created without a device as parent, so no device removal would delete them.
    for (int i = 0; i < 2; ++i) {
        WdfObjectDelete(first[i]);
        WdfObjectDelete(second[i]);
    }
}

TEST_F(Objects, TheDriverCannotDeleteWhatTheFrameworkOwns) {
    wdfsim::NodeId node = startSampleDevice();
    kmachine::Verifier::Capture capture(machine().verifier());
    // A driver may delete only what it owns. The call must be reported once and otherwise have no
    // effect, so the device is still started afterwards.
    WdfObjectDelete(system().functionDevice(node));
    EXPECT_EQ(capture.count(kmachine::Rule::InvalidParameter), 1u);
    EXPECT_EQ(system().state(node), wdfsim::DeviceState::Started);
}

}  // namespace
