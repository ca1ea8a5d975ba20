// The schedule explorer: one baton among the machine's thread and the actor threads. Only the
// thread holding it runs simulated code; at every point it asks the scheduler which thread goes on.
// The scheduler is PCT's: each thread has a random priority, the highest-priority thread that can
// run runs, and at `bound` randomly chosen steps the running thread drops below every other.
// Virtual time moves on only when no actor can run (as in free-running mode, where the clock jumps
// once nothing is due), so a schedule is a function of the scenario, the seed and the bound.
#include "control/explorer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "control/verifier.h"
#include "eventslot.h"
#include "ntddk.h"

int g_KiExploring = 0;

void KiInterlockedPoint(void) {
    kmachine::schedulePoint(kmachine::Point::Interlocked);
}

namespace kmachine {

namespace detail {
std::atomic<Explorer*> g_explorer{nullptr};
void signalPoint() {
    if (Explorer* e = activeExplorer()) e->point(Point::Signal);
}
}  // namespace detail

const char* pointName(Point p) {
    switch (p) {
        case Point::SpinAcquire:
            return "spin-lock acquire";
        case Point::SpinRelease:
            return "spin-lock release";
        case Point::Wait:
            return "wait";
        case Point::Signal:
            return "signal";
        case Point::IrqlRaise:
            return "IRQL raise";
        case Point::IrqlLower:
            return "IRQL lower";
        case Point::RequestSend:
            return "request send";
        case Point::RequestComplete:
            return "request complete";
        case Point::RequestCancel:
            return "request cancel";
        case Point::Interlocked:
            return "interlocked";
        case Point::Time:
            return "clock";
        case Point::Start:
            return "start";
    }
    return "?";
}

std::optional<Schedule> scheduleFromEnvironment() {
    const char* text = std::getenv("KORVA_SCHEDULE");
    if (text == nullptr || std::strncmp(text, "seed:", 5) != 0) return std::nullopt;
    Schedule s;
    char* end = nullptr;
    s.seed = std::strtoull(text + 5, &end, 10);
    if (end != nullptr && std::strncmp(end, ":bound:", 7) == 0)
        s.bound = int(std::strtol(end + 7, nullptr, 10));
    return s;
}

namespace {

uint64_t g_lastExploredSteps = 0;
uint64_t g_lastExploredStalls = 0;

enum class State : uint8_t {
    Ready,      // parked at a point (or running)
    Spinning,   // on a taken spin lock
    Waiting,    // in a wait of another thread than the machine's
    ClockWait,  // the machine's thread: runs only when no actor can
    Done,
};

// A stall: the thread holding the baton blocked on something the explorer does not see (a mutex
// of the platform held by a parked thread). After this long without a step, another thread runs.
constexpr auto kStallWall = std::chrono::milliseconds(250);

// The schedule of the run in progress, for the crash report.
char g_crashText[96] = {};

void onFatalSignal(int sig) {
    if (g_crashText[0] != 0) {
        ssize_t n = write(2, g_crashText, std::strlen(g_crashText));
        (void)n;
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

struct Actor {
    int id = 0;
    std::string name;
    uint64_t priority = 0;
    State state = State::Ready;
    const void* lockWord = nullptr;
    uint64_t seenChanges = 0;
    uint64_t seenEvents = 0;
    std::optional<Time> deadline;
    std::condition_variable cv;
    std::thread thread;
};

namespace {
__attribute__((tls_model("initial-exec"))) thread_local Actor* t_actor = nullptr;
}

struct Explorer::Impl {
    explicit Impl(Machine& machine) : m(machine) {}
    Machine& m;
    mutable std::mutex mu;
    std::vector<std::unique_ptr<Actor>> actors;  // [0] is the machine's thread
    Actor* current = nullptr;
    Random rng;
    std::vector<uint64_t> changePoints;  // sorted step numbers
    size_t nextChange = 0;
    uint64_t steps = 0;
    uint64_t switches = 0;
    uint64_t stalls = 0;
    int lowPriority = 0;
    bool released = false;

    bool enabledFirstClass(const Actor& a) const {
        switch (a.state) {
            case State::Ready:
                return true;
            case State::Spinning:
                return __atomic_load_n(static_cast<const uint64_t*>(a.lockWord), __ATOMIC_ACQUIRE) == 0;
            case State::Waiting:
                // Some waits look at state that an event changes without a signal (a target's
                // list of sent requests): an event run since is reason enough to look again.
                return m.stateChanges_.load(std::memory_order_relaxed) != a.seenChanges ||
                       m.eventsRun() != a.seenEvents || (a.deadline && m.now() >= *a.deadline);
            case State::ClockWait:
            case State::Done:
                return false;
        }
        return false;
    }
    // The thread that runs next: the highest priority of those that can; the machine's thread
    // waiting to move the clock only when no other can. Null when none can (a deadlock).
    Actor* pick(const Actor* exclude = nullptr) const {
        Actor* best = nullptr;
        for (const auto& a : actors)
            if (a.get() != exclude && enabledFirstClass(*a) &&
                (best == nullptr || a->priority > best->priority))
                best = a.get();
        if (best == nullptr && actors[0]->state == State::ClockWait && actors[0].get() != exclude)
            best = actors[0].get();
        return best;
    }
    bool othersCanRun(const Actor* me) const {
        for (const auto& a : actors)
            if (a.get() != me && enabledFirstClass(*a)) return true;
        return false;
    }
    // Hands the baton to next and parks the caller until it comes back (or the explorer lets go).
    void switchTo(std::unique_lock<std::mutex>& lk, Actor* me, Actor* next) {
        if (next != nullptr && next != me) {
            current = next;
            ++switches;
            next->cv.notify_one();
        }
        park(lk, me);
    }
    void park(std::unique_lock<std::mutex>& lk, Actor* me) {
        while (current != me && !released) {
            const uint64_t before = steps;
            if (me->cv.wait_for(lk, kStallWall) == std::cv_status::timeout && current != me && !released &&
                steps == before && current != nullptr && current->state != State::Done) {
                // The holder is blocked outside our view: let the next thread go on beside it.
                Actor* next = pick(current);
                if (next == nullptr) continue;
                ++stalls;
                current = next;
                if (next != me) next->cv.notify_one();
            }
        }
    }
    void releaseAll() {
        released = true;
        for (auto& a : actors) a->cv.notify_all();
    }
};

Explorer::Explorer(const Schedule& schedule)
    : schedule_(schedule), impl_(std::make_unique<Impl>(Machine::current())) {
    if (!impl_->m.onMachineThread())
        detail::fatal("the schedule explorer must be created on the machine's thread");
    impl_->rng.reseed(schedule.seed * 0x9E3779B97F4A7C15ull + 0x5C4ED);
    if (schedule.horizon > 0)
        for (int i = 0; i < schedule.bound; ++i)
            impl_->changePoints.push_back(uint64_t(impl_->rng.uniform(1, int64_t(schedule.horizon))));
    std::sort(impl_->changePoints.begin(), impl_->changePoints.end());
    impl_->lowPriority = schedule.bound;
    auto machine = std::make_unique<Actor>();
    machine->name = "machine";
    machine->priority = uint64_t(schedule.bound + 1) + (impl_->rng.next() >> 8);
    t_actor = machine.get();
    impl_->current = machine.get();
    impl_->actors.push_back(std::move(machine));
    std::snprintf(g_crashText, sizeof g_crashText,
                  "\ncrashed in schedule KORVA_SCHEDULE=seed:%llu:bound:%d\n",
                  static_cast<unsigned long long>(schedule.seed), schedule.bound);
    std::signal(SIGSEGV, onFatalSignal);
    std::signal(SIGABRT, onFatalSignal);
    std::signal(SIGBUS, onFatalSignal);
    Explorer* expected = nullptr;
    if (!detail::g_explorer.compare_exchange_strong(expected, this))
        detail::fatal("a second schedule explorer");
    __atomic_store_n(&g_KiExploring, 1, __ATOMIC_RELAXED);
}

Explorer::~Explorer() {
    release();
    // Actors still running (a failed schedule) now run freely; the machine runs on for them a while,
    // and then their waits are ended as at the machine's teardown.
    Machine& m = impl_->m;
    auto unfinishedCount = [&] {
        std::lock_guard g(impl_->mu);
        size_t n = 0;
        for (size_t i = 1; i < impl_->actors.size(); ++i) n += impl_->actors[i]->state != State::Done;
        return n;
    };
    for (int i = 0; i < 2000 && unfinishedCount() > 0; ++i) m.runFor(kMillisecond);
    if (unfinishedCount() > 0) {
        {
            std::lock_guard g(m.dispatchLock_);
            m.shutdown_ = true;
        }
        m.dispatchCv_.notify_all();
    }
    for (auto& a : impl_->actors)
        if (a->thread.joinable()) a->thread.join();
    __atomic_store_n(&g_KiExploring, 0, __ATOMIC_RELAXED);
    g_lastExploredSteps = impl_->steps;
    g_lastExploredStalls = impl_->stalls;
    detail::g_explorer.store(nullptr);
    t_actor = nullptr;
    g_crashText[0] = 0;
}

void Explorer::spawn(const char* name, std::function<void()> fn) {
    Actor* a = nullptr;
    {
        std::lock_guard g(impl_->mu);
        auto actor = std::make_unique<Actor>();
        actor->id = int(impl_->actors.size());
        actor->name = name;
        actor->priority = uint64_t(schedule_.bound + 1) + (impl_->rng.next() >> 8);
        a = actor.get();
        impl_->actors.push_back(std::move(actor));
    }
    a->thread = std::thread([this, a, fn = std::move(fn)] {
        t_actor = a;
        {
            std::unique_lock lk(impl_->mu);
            impl_->park(lk, a);
        }
        fn();
        std::unique_lock lk(impl_->mu);
        a->state = State::Done;
        if (impl_->current == a && !impl_->released) {
            Actor* next = impl_->pick();
            impl_->current = next;
            if (next != nullptr) next->cv.notify_one();
        }
        t_actor = nullptr;
    });
}

bool Explorer::runUntilActorsEnd(Time limit) {
    Machine& m = impl_->m;
    for (;;) {
        {
            std::lock_guard g(impl_->mu);
            bool all = true;
            for (size_t i = 1; i < impl_->actors.size(); ++i)
                all = all && impl_->actors[i]->state == State::Done;
            if (all) return true;
        }
        if (m.now() >= limit) return false;
        m.runUntil(std::min(limit, m.now() + kMillisecond));
    }
}

void Explorer::release() {
    std::lock_guard g(impl_->mu);
    impl_->releaseAll();
}

bool Explorer::released() const {
    std::lock_guard g(impl_->mu);
    return impl_->released;
}

std::vector<std::string> Explorer::unfinished() const {
    std::lock_guard g(impl_->mu);
    std::vector<std::string> names;
    for (size_t i = 1; i < impl_->actors.size(); ++i)
        if (impl_->actors[i]->state != State::Done) names.push_back(impl_->actors[i]->name);
    return names;
}

uint64_t Explorer::steps() const {
    std::lock_guard g(impl_->mu);
    return impl_->steps;
}
uint64_t Explorer::switches() const {
    std::lock_guard g(impl_->mu);
    return impl_->switches;
}
uint64_t Explorer::stalls() const {
    std::lock_guard g(impl_->mu);
    return impl_->stalls;
}

void Explorer::point(Point /*p*/) {
    Actor* me = t_actor;
    if (me == nullptr) return;  // a thread the explorer does not run
    std::unique_lock lk(impl_->mu);
    if (impl_->released) return;
    if (impl_->current != me) {  // the baton went on during a stall: wait for it
        impl_->park(lk, me);
        return;
    }
    ++impl_->steps;
    while (impl_->nextChange < impl_->changePoints.size() &&
           impl_->changePoints[impl_->nextChange] <= impl_->steps) {
        me->priority = uint64_t(impl_->lowPriority--);
        ++impl_->nextChange;
    }
    me->state = State::Ready;
    impl_->switchTo(lk, me, impl_->pick());
}

void Explorer::spinBlocked(const void* lockWord) {
    Actor* me = t_actor;
    if (me == nullptr) return;
    std::unique_lock lk(impl_->mu);
    if (impl_->released) return;
    if (impl_->current != me) {
        impl_->park(lk, me);
        return;
    }
    me->state = State::Spinning;
    me->lockWord = lockWord;
    Actor* next = impl_->pick();
    if (next == nullptr) {  // everyone waits on someone: the spin never ends
        me->state = State::Ready;
        impl_->releaseAll();
        lk.unlock();
        verify(Rule::NeverEndingWait, "spin lock",
               "every simulated thread waits; the lock is never released");
        return;
    }
    impl_->switchTo(lk, me, next);
    me->state = State::Ready;
}

bool Explorer::waitParked(uint64_t seenChanges, std::optional<Time> deadline) {
    Actor* me = t_actor;
    if (me == nullptr) return false;
    std::unique_lock lk(impl_->mu);
    if (impl_->released) return false;
    if (impl_->current != me) {
        impl_->park(lk, me);
        return true;
    }
    ++impl_->steps;
    me->state = State::Waiting;
    me->seenChanges = seenChanges;
    me->seenEvents = impl_->m.eventsRun();
    me->deadline = deadline;
    Actor* next = impl_->pick();
    if (next == nullptr) {
        // Nothing else can run: the wait can never end. Let go, so that the wait blocks for real
        // and the machine's teardown reports it.
        me->state = State::Ready;
        impl_->releaseAll();
        return false;
    }
    impl_->switchTo(lk, me, next);
    me->state = State::Ready;
    return true;
}

bool Explorer::machineIdle(uint64_t /*seenChanges*/, uint64_t /*seenPosts*/) {
    Actor* me = t_actor;
    if (me == nullptr) return false;
    std::unique_lock lk(impl_->mu);
    if (impl_->released) return false;
    if (impl_->current != me) {
        impl_->park(lk, me);
        return true;
    }
    if (!impl_->othersCanRun(me)) return false;
    ++impl_->steps;
    me->state = State::ClockWait;
    impl_->switchTo(lk, me, impl_->pick());
    me->state = State::Ready;
    return true;
}

ExploreResult explore(const std::function<std::string(const Schedule&)>& scenario, uint64_t first,
                      uint64_t count, int bound, uint64_t horizon) {
    ExploreResult result;
    if (horizon == 0) {
        // The length of the scenario: one run without change points, its steps recorded by the
        // scenario through the explorer it makes.
        Schedule probe{0, 0, 0};
        std::string failure = scenario(probe);
        ++result.schedules;
        if (!failure.empty()) {
            result.failing = probe;
            result.failure = failure;
            std::fprintf(stderr, "failing schedule KORVA_SCHEDULE=seed:0:bound:0\n%s\n", failure.c_str());
            return result;
        }
        horizon = std::max<uint64_t>(g_lastExploredSteps, 1);
    }
    for (uint64_t seed = first; seed < first + count; ++seed) {
        Schedule s{seed, bound, horizon};
        std::string failure = scenario(s);
        ++result.schedules;
        result.steps += g_lastExploredSteps;
        result.stalls += g_lastExploredStalls;
        if (!failure.empty()) {
            result.failing = s;
            result.failure = failure;
            std::fprintf(stderr, "failing schedule KORVA_SCHEDULE=seed:%llu:bound:%d (horizon %llu)\n%s\n",
                         static_cast<unsigned long long>(seed), bound,
                         static_cast<unsigned long long>(horizon), failure.c_str());
            return result;
        }
    }
    return result;
}

}  // namespace kmachine
