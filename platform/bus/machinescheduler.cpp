// The bus's time base on the simulated machine: bus work as PASSIVE_LEVEL machine events.
// Any thread may post; events run on the machine's thread.
#include "control/bus.h"
#include "control/machine.h"

namespace simusb {

namespace {

class MachineScheduler final : public Scheduler {
  public:
    int64_t now() const override { return kmachine::Machine::current().now(); }
    uint64_t post(int64_t at, const char* what, std::function<void()> fn) override {
        return kmachine::Machine::current().post(at, PASSIVE_LEVEL, what, std::move(fn));
    }
    uint64_t post(int64_t at, const char* what, void (*routine)(void*), void* context) override {
        return kmachine::Machine::current().post(at, PASSIVE_LEVEL, what, routine, context);
    }
    void cancel(uint64_t id) override { kmachine::Machine::current().cancel(id); }
    bool continueAt(int64_t at, const char* what) override {
        return kmachine::Machine::current().continueAt(at, PASSIVE_LEVEL, what);
    }
};

}  // namespace

Scheduler& machineScheduler() {
    static MachineScheduler scheduler;
    return scheduler;
}

}  // namespace simusb
