// Framework work items: enqueue once, run at PASSIVE_LEVEL on the machine,
// flush, deletion (also from the item's own callback).
#include "control/machine.h"
#include "control/verifier.h"
#include "object.h"

namespace wdfsim {

namespace {

// Runs a driver callback on the machine, with pending requests merged into one post. Enqueueing
// marks the item queued and posts run(), which clears that mark before it calls the driver, so a
// callback can queue its own item again. Flushing waits until the item is neither queued nor
// running. These marks change inside Machine::signal, and the wait in flush() tests them. The Wdf
// functions at the end resolve handles and forward to this class.
class WorkItem final : public Object {
  public:
    explicit WorkItem(const WDF_WORKITEM_CONFIG& config_)
        : Object(ObjectType::WorkItem, true), config(config_) {}
    static WorkItem* from(WDFWORKITEM h, const char* place) {
        return Object::as<WorkItem>(h, ObjectType::WorkItem, place);
    }

    const WDF_WORKITEM_CONFIG config;
    bool queued = false;     // machine dispatcher lock
    // A count, because queued is already false during the callback and the item can be posted
    // again before that run ends.
    int running = 0;         // machine dispatcher lock
    std::thread::id runner;  // machine dispatcher lock

    void enqueue() {
        kmachine::Machine& m = kmachine::Machine::current();
        bool post = false;
        m.signal([&] {
            if (!queued && !deleted()) {
                queued = true;
                post = true;
            }
        });
        // Three enqueues before run() starts give one callback: the first posts, the other two
        // stop here.
        if (!post) return;
        // Must come before the post, since run() may execute on another thread and drop this
        // reference at once.
        reference();  // dropped after the callback
        m.post(m.now(), PASSIVE_LEVEL, "wdf.workitem", &WorkItem::run, this);
    }

    bool inOwnCallback() {
        kmachine::Machine& m = kmachine::Machine::current();
        std::lock_guard g(m.dispatcherLock());
        return running > 0 && runner == std::this_thread::get_id();
    }

    void flush(const char* place) {
        if (kmachine::currentIrql() != PASSIVE_LEVEL) {
            kmachine::verify(kmachine::Rule::WaitAtDispatch, place,
                             "flushing a work item above PASSIVE_LEVEL");
            return;
        }
        // The callback's own run keeps running above zero until it returns, so waiting here would
        // never end.
        if (inOwnCallback()) return;
        kmachine::Machine::current().waitUntil([this] { return !queued && running == 0; }, std::nullopt,
                                               place);
    }

  protected:
    void onDelete() override {
        // Above PASSIVE_LEVEL the wait is skipped; a run still pending holds the reference taken
        // in enqueue().
        if (kmachine::currentIrql() == PASSIVE_LEVEL) flush("deleting a WDFWORKITEM");
    }

  private:
    static void run(void* context) {
        WorkItem* w = static_cast<WorkItem*>(context);
        kmachine::Machine& m = kmachine::Machine::current();
        m.signal([&] {
            w->queued = false;
            w->running++;
            w->runner = std::this_thread::get_id();
        });
        {
            kmachine::ReturnLevelCheck check("EvtWorkItemFunc");
            w->config.EvtWorkItemFunc(w->handleAs<WDFWORKITEM>());
        }
        // Goes before the dereference, after which the item may no longer exist.
        m.signal([&] { w->running--; });
        w->dereference();
    }
};

}  // namespace

}  // namespace wdfsim

using namespace wdfsim;

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                           WDFWORKITEM* WorkItem_) {
    const char* place = "WdfWorkItemCreate";
    // Cleared first, so every later failure leaves the caller a null handle.
    if (WorkItem_ != nullptr) *WorkItem_ = nullptr;
    if (Config == nullptr || Config->Size != sizeof(WDF_WORKITEM_CONFIG) ||
        Config->EvtWorkItemFunc == nullptr || WorkItem_ == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "a work item needs a parent object");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    WorkItem* w = createObject<WorkItem>(&status, "wdf.workitem.create", Attributes, nullptr, place, *Config);
    if (w == nullptr) return status;
    // The ancestry is checked on the finished object, so a failure here has to delete it before
    // returning.
    if (w->ancestor(ObjectType::Device) == nullptr) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         "a work item's parent must be a device or below one");
        w->deleteByFramework();
        return STATUS_INVALID_PARAMETER;
    }
    *WorkItem_ = w->handleAs<WDFWORKITEM>();
    return STATUS_SUCCESS;
}

VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem_) {
    WorkItem* w = WorkItem::from(WorkItem_, "WdfWorkItemEnqueue");
    if (w != nullptr) w->enqueue();
}

VOID WdfWorkItemFlush(WDFWORKITEM WorkItem_) {
    WorkItem* w = WorkItem::from(WorkItem_, "WdfWorkItemFlush");
    if (w != nullptr) w->flush("WdfWorkItemFlush");
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem_) {
    WorkItem* w = WorkItem::from(WorkItem_, "WdfWorkItemGetParentObject");
    return w != nullptr && w->parent() != nullptr ? w->parent()->handle() : nullptr;
}
