// The schedule explorer's campaign: every pair of actions (a state transition, the audio driver,
// the recovery path or an application call against another) run under many interleavings. Each
// schedule checks that nothing crashed or broke a verifier rule (every request completed exactly
// once among them), that every actor ended, that every client still attached streams or was told
// why not, and that the driver's and the stand-in's pool tags are empty after removal. The suite's
// form runs KORVA_EXPLORER_SCHEDULES (default 3) schedules per pair at preemption bound
// KORVA_EXPLORER_BOUND (default 2); make stress runs thousands. KORVA_SCHEDULE=seed:N[:bound:B]
// with KORVA_EXPLORER_PAIR=first,second replays one schedule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "explorerrig.h"

namespace explorercampaign {
namespace {

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::optional<Action> actionNamed(const std::string& name) {
    for (int i = 0; i < kActions; ++i)
        if (name == actionName(Action(i))) return Action(i);
    return std::nullopt;
}

// Every pair whose first action is the parameter, with each action from it on.
class Campaign : public ::testing::TestWithParam<int> {};

TEST_P(Campaign, EveryPairHoldsUnderExploredSchedules) {
    const uint64_t count = fromEnvironment("KORVA_EXPLORER_SCHEDULES", 3);
    const int bound = int(fromEnvironment("KORVA_EXPLORER_BOUND", 2));
    const uint64_t first = fromEnvironment("KORVA_EXPLORER_FIRST_SEED", 1);
    const Action a = Action(GetParam());
    for (int j = GetParam(); j < kActions; ++j) {
        const Pair pair{a, Action(j)};
        kmachine::ExploreResult r = kmachine::explore(
            [&](const kmachine::Schedule& s) { return runSchedule(pair, s); }, first, count, bound);
        EXPECT_FALSE(r.failing.has_value())
            << actionName(pair.first) << " against " << actionName(pair.second) << ": " << r.failure;
        std::printf("%s x %s: %llu schedules, %llu steps, %llu stalls\n", actionName(pair.first),
                    actionName(pair.second), static_cast<unsigned long long>(r.schedules),
                    static_cast<unsigned long long>(r.steps), static_cast<unsigned long long>(r.stalls));
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Campaign, ::testing::Range(0, kActions),
                         [](const ::testing::TestParamInfo<int>& info) {
                             std::string name = actionName(Action(info.param));
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// Schedules the campaign found failing, kept with their seeds. The first ran a file or queue event
// of an application thread into the release of the hardware on the PnP thread: the handle's
// cleanup used the device object after the release had freed it, a client registered during the
// release was never freed, an I/O control reached the pipes the release had deleted.
TEST(CampaignRegression, SchedulesThatFoundAFault) {
    struct Case {
        Action first;
        Action second;
        uint64_t seed;
    };
    const Case cases[] = {
        {Action::SurpriseRemoval, Action::CloseHandle, 24},
        {Action::Start, Action::Register, 22},
        {Action::SurpriseRemoval, Action::SetRate, 10},
        {Action::SurpriseRemoval, Action::SetBufferSize, 10},
        {Action::Stop, Action::MidiWrite, 48},
        // An I/O control sent while the device powered down for its removal waited in the held
        // queue for ever (the handle stays open, so the device object stays).
        {Action::Start, Action::Detach, 61},
        {Action::Start, Action::Unregister, 61},
        {Action::Start, Action::EventReadCancel, 26},
        {Action::SurpriseRemoval, Action::Unregister, 19},
        // A stream restart of an I/O control ran into the self-managed suspend of a sleep: the
        // suspend's stop found it starting and went on, the start sent to a device going to D3,
        // and at the resume the device did not answer: it was removed.
        {Action::Suspend, Action::SetRate, 8},
        {Action::Suspend, Action::SetBufferSize, 8},
    };
    for (const Case& c : cases) {
        const Pair pair{c.first, c.second};
        kmachine::ExploreResult r = kmachine::explore(
            [&](const kmachine::Schedule& s) { return runSchedule(pair, s, Completions::Inline); }, c.seed, 1,
            2);
        EXPECT_FALSE(r.failing.has_value()) << actionName(c.first) << " against " << actionName(c.second)
                                            << ", seed " << c.seed << ": " << r.failure;
    }
}

// One schedule again, from the environment (what a failing run printed).
TEST(CampaignReplay, ScheduleFromTheEnvironment) {
    std::optional<kmachine::Schedule> s = kmachine::scheduleFromEnvironment();
    const char* pairText = std::getenv("KORVA_EXPLORER_PAIR");
    if (!s || pairText == nullptr) GTEST_SKIP() << "set KORVA_SCHEDULE and KORVA_EXPLORER_PAIR to replay";
    std::string text = pairText;
    const size_t comma = text.find(',');
    ASSERT_NE(comma, std::string::npos);
    std::optional<Action> a = actionNamed(text.substr(0, comma));
    std::optional<Action> b = actionNamed(text.substr(comma + 1));
    ASSERT_TRUE(a && b) << "unknown action in " << text;
    const Pair pair{*a, *b};
    kmachine::ExploreResult r = kmachine::explore(
        [&](const kmachine::Schedule& sch) { return runSchedule(pair, sch); }, s->seed, 1, s->bound);
    EXPECT_FALSE(r.failing.has_value()) << r.failure;
}

}  // namespace
}  // namespace explorercampaign
