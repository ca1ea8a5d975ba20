// One schedule of the campaign; see explorerrig.h.
#include "explorerrig.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "control/debug.h"
#include "control/pool.h"
#include "control/verifier.h"
#include "frame/debug.h"
#include "frame/pool.h"
#include "korva_audiomidi.h"
#include "korva_build_ids.h"
#include "standin.h"
#include "usbdriver/productdriver.h"

namespace explorercampaign {

using kmachine::kMicrosecond;
using kmachine::kMillisecond;
using kmachine::Time;

// The strings stand in the order of Action, since the enum value is the index; a new action needs
// its string at the same position. Too few strings would still compile and leave null pointers at
// the end of the array.
const char* actionName(Action a) {
    static const char* const names[kActions] = {"start",
                                                "stop",
                                                "suspend",
                                                "resume",
                                                "surprise-removal",
                                                "audio-register",
                                                "audio-unregister",
                                                "audio-notify",
                                                "transfer-failure",
                                                "recovery",
                                                "register",
                                                "attach",
                                                "detach",
                                                "unregister",
                                                "close-handle",
                                                "set-rate",
                                                "set-buffer-size",
                                                "midi-write",
                                                "event-read-cancel"};
    return names[int(a)];
}

// Relies on the order of Action: Start to Recovery (0 to 9) run as machine events, Register to
// EventReadCancel (10 to 18) on application threads. An action added in the wrong group would be
// sent to the switch that ignores it.
bool onMachineThread(Action a) {
    return int(a) <= int(Action::Recovery);
}

namespace {

// The ids print as four upper-case hex digits each, so 0x1F becomes 001F. Widening char by char is
// enough because the text is plain ASCII.
std::u16string hardwareId() {
    char text[32];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", korvaids::kVendorId, korvaids::kProductId);
    std::string s(text);
    return std::u16string(s.begin(), s.end());
}

// An application actor's side: its process, open handle, client and event channel.
struct App {
    // Null until bringUp() reaches this application; tearDown() skips an App whose process is
    // still null.
    kmachine::Process* process = nullptr;
    // Declared before the clients built on it, so that implicit destruction takes the clients
    // first.
    korvaclient::Device device;
    std::unique_ptr<korvaclient::AudioClient> client;
    std::unique_ptr<korvaclient::AudioClient> second;  // of Register and Attach
    korvaclient::EventChannel events;
    bool attached = false;  // the client should stream at the end
    int registered = 0;     // clients of this process the driver should hold, by what their calls returned
    // Written by the check actor of explore() and read there once the actors have ended.
    std::string failure;
};

// One object serves one run(). The steps hand failures back as text, empty meaning success:
// bringUp() builds the system, explore() runs the two actors and the checks, and tearDown()
// follows in either case. The first failure is the one kept, and verifier reports are appended to
// it.
class Schedule {
  public:
    Schedule(const Pair& pair, const kmachine::Schedule& schedule) : m_pair(pair), m_schedule(schedule) {}

    std::string run() {
        kmachine::Config config;
        // The machine's own seed is the same in each run, so what varies is the pair and the
        // schedule given to the constructor.
        config.seed = 1;
        m_machine.emplace(config);
        // Reports are stored, not raised, so the schedule runs on to its teardown. Eight are kept,
        // so a rule broken over and over does not flood the result; the lock serialises reports
        // from different threads.
        m_machine->verifier().setHandler([this](const kmachine::Violation& v) {
            std::lock_guard g(m_lock);
            if (m_violations.size() < 8) m_violations.push_back(v.text());
        });
        g_nDebugLevel = std::getenv("KORVA_EXPLORER_VERBOSE") != nullptr ? 1 : 0;
        // A debug break does not stop the run; tearDown() reads the count of breakpoints and turns
        // it into a failure.
        g_bBreakOnError = false;
        kdebug::clear();
        std::string failure = bringUp();
        if (failure.empty()) failure = explore();
        // Printed before tearDown(), so the output ends where the failure was found, without the
        // unload's messages.
        if (!failure.empty() && std::getenv("KORVA_EXPLORER_VERBOSE") != nullptr)
            std::fprintf(stderr, "--- driver output of the failing schedule ---\n%s\n",
                         kdebug::text().c_str());
        // Runs even when bring-up stopped half way; its own failure counts only if there was none
        // before.
        std::string teardown = tearDown();
        if (failure.empty()) failure = teardown;
        // The machine goes before the violations are read, because its teardown can still report
        // through the handler, which writes to members of this object.
        m_machine.reset();
        // Verifier reports join whatever failed already: a failure "x" with one report "y" becomes
        // "x; verifier: y". Reports alone are enough to fail the schedule.
        for (const std::string& v : m_violations)
            failure += (failure.empty() ? "" : "; ") + std::string("verifier: ") + v;
        return failure;
    }

  private:
    kmachine::Machine& machine() { return *m_machine; }

    // Returns at the first step that fails. The system and the bus are made before any of these
    // returns, because tearDown() unloads the drivers through the system without testing for null.
    std::string bringUp() {
        m_system = std::make_unique<wdfsim::System>();
        m_bus = std::make_unique<simusb::Bus>();
        if (m_system->loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry) !=
            STATUS_SUCCESS)
            return "stand-in not loaded";
        // Both ids are bound before plug(), so a driver is known for the device, and for the child
        // it creates, by the time each is reported.
        m_system->bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
        m_system->bindHardwareId(hardwareId(), "korva");
        if (m_system->loadDriver("korva", DriverEntry) != STATUS_SUCCESS) return "driver not loaded";
        m_bus->connectSystem(*m_system, true);
        plug();
        machine().runFor(30 * kMillisecond);
        // Start-up happens in virtual time, so the state is read only after the 30 ms run above.
        // The driver's debug text goes into the message, as nothing else would tell why the start
        // failed.
        if (node() == kNoNode || m_system->state(node()) != wdfsim::DeviceState::Started)
            return std::string("device did not start: ") +
                   (node() == kNoNode ? "no node " + nodeList()
                                      : wdfsim::deviceStateName(m_system->state(node()))) +
                   " " + kdebug::text();
        korvastandin::StandinAudioDriver* standin = this->standin();
        if (standin == nullptr) return "no stand-in on the child";
        // 48000 here and 44100 in AudioRegister, so that the action is a change of rate and not a
        // repeat.
        standin->registerStream(48000);
        machine().runFor(20 * kMillisecond);
        for (App& app : m_apps) {
            app.process = &machine().createProcess(64);
            // The handle, the registration and the event channel are all opened inside this
            // process's scope; later calls for the same App enter the same scope again.
            kmachine::ProcessScope scope(app.process);
            app.client = std::make_unique<korvaclient::AudioClient>(app.device);
            if (!app.device.open().ok() || !app.client->registerClient().ok() || !app.client->attach().ok() ||
                !app.events.open().ok() || !app.events.setQueueSize(16).ok())
                return "an application client did not come up";
            // Set only after the whole chain of calls succeeded, so an App that came up half way
            // is never counted as streaming.
            app.attached = true;
            app.registered = 1;
        }
        machine().runFor(20 * kMillisecond);
        return {};
    }

    void plug() {
        korvasim::DeviceConfig config;
        config.release = korvaids::kFirmwareVersion;
        // Appended, not replaced: after a replug the earlier device model lives on until
        // tearDown(), and back() is the one on the port now.
        m_devices.push_back(std::make_unique<korvasim::KorvaDevice>(std::move(config)));
        m_port = m_bus->plug(*m_devices.back());
    }
    void unplug() {
        // Can be called again after the device has gone; clearing m_port also makes node() answer
        // kNoNode from then on.
        if (m_port != 0 && m_bus->connected(m_port)) m_bus->unplug(m_port);
        m_port = 0;
    }
    static constexpr wdfsim::NodeId kNoNode = ~wdfsim::NodeId(0);
    // The node of the device on the port now, or kNoNode.
    wdfsim::NodeId node() {
        if (m_port == 0) return kNoNode;
        // A node in the Removed state is passed over, so an orderly removal ends in kNoNode
        // although the port is still occupied.
        for (wdfsim::NodeId n : m_system->nodes())
            if (m_bus->portOfNode(n) == m_port && m_system->state(n) != wdfsim::DeviceState::Removed)
                return n;
        return kNoNode;
    }
    std::string nodeList() {
        // Each entry reads node@port:state, for the message of a device that did not start.
        std::string t;
        for (wdfsim::NodeId n : m_system->nodes())
            t += std::to_string(n) + "@" + std::to_string(m_bus->portOfNode(n)) + ":" +
                 wdfsim::deviceStateName(m_system->state(n)) + " ";
        return t;
    }
    korvastandin::StandinAudioDriver* standin() {
        const wdfsim::NodeId n = node();
        if (n == kNoNode) return nullptr;
        for (wdfsim::NodeId child : m_system->children(n))
            if (auto* p = korvastandin::standinForDevice(m_system->functionDevice(child))) return p;
        return nullptr;
    }

    // The PnP manager runs one PnP or power operation at a time: a second one that comes while the
    // first waits (nested on the machine's thread) runs once the first is over.
    void machineActionWhenFree(Action a) {
        // Covers Start to SurpriseRemoval, values 0 to 4. The audio and transfer-failure actions
        // are not held back and may land in the middle of a PnP operation.
        const bool pnp = int(a) <= int(Action::SurpriseRemoval);
        if (pnp && m_pnpBusy) {
            // Tries again each 125 microseconds of virtual time until the first operation has
            // cleared the flag.
            machine().postAfter(125 * kMicrosecond, PASSIVE_LEVEL, "campaign: machine action",
                                [this, a] { machineActionWhenFree(a); });
            return;
        }
        // machineAction() can wait and let other events run nested inside it; the flag marks that
        // stretch. A plain bool is enough because both sides run on the machine's thread.
        if (pnp) m_pnpBusy = true;
        machineAction(a);
        if (pnp) m_pnpBusy = false;
    }

    // The machine's side of an action (an event at PASSIVE_LEVEL, as the PnP thread or a work item).
    void machineAction(Action a) {
        const wdfsim::NodeId n = node();
        switch (a) {
            case Action::Start:
                unplug();
                plug();
                // Makes explore() drop its demand for streaming and skip countersAgree(), as the
                // clients were attached to the device that was unplugged.
                m_deviceReplaced = true;
                break;
            case Action::Stop:
                if (n != kNoNode) m_system->remove(n);
                // The device stays on the bus port; only its node is removed. tearDown() unplugs
                // it.
                m_deviceGone = true;
                break;
            case Action::Suspend:
                if (n != kNoNode) (void)m_system->sleep(n);
                // Tells explore() to wake the device before the clients are checked, in case
                // nothing else did.
                m_asleep = true;
                break;
            case Action::Resume:
                if (n != 0 && m_system->sleep(n) == STATUS_SUCCESS) (void)m_system->resume(n);
                break;
            case Action::SurpriseRemoval:
                unplug();
                m_deviceGone = true;
                break;
            case Action::AudioRegister:
                if (auto* s = standin()) s->registerStream(44100);
                break;
            case Action::AudioUnregister:
                // A rate of 0 withdraws the stream; tearDown() uses the same call.
                if (auto* s = standin()) s->registerStream(0);
                break;
            case Action::AudioNotify:
                if (auto* s = standin()) s->requestNotification();
                break;
            case Action::TransferFailure:
                m_bus->failTransfer(korvasim::KorvaDevice::kEpAudioIn, 1, USBD_STATUS_CRC);
                break;
            case Action::Recovery:
                m_bus->failTransfer(korvasim::KorvaDevice::kEpAudioOut, 1, USBD_STATUS_CRC);
                break;
            default:
                break;
        }
    }

    // An application thread's side.
    static void appAction(App& app, Action a) {
        // Most results are dropped on purpose: the other actor may be removing the device at that
        // moment, so a refused call is a legal outcome. Results matter only where they change what
        // countersAgree() expects.
        switch (a) {
            case Action::Register:
                app.second = std::make_unique<korvaclient::AudioClient>(app.device);
                // Counted only on success, so the sum matches what the driver told its callers.
                if (app.second->registerClient().ok()) ++app.registered;
                break;
            case Action::Attach:
                app.second = std::make_unique<korvaclient::AudioClient>(app.device);
                if (app.second->registerClient().ok()) {
                    ++app.registered;
                    (void)app.second->attach();
                }
                break;
            case Action::Detach:
                (void)app.client->detach();
                // Cleared whatever detach() returned, so the client is left out of the streaming
                // check.
                app.attached = false;
                break;
            case Action::Unregister:
                (void)app.client->detach();
                if (app.client->unregisterClient().ok()) --app.registered;
                app.attached = false;
                break;
            case Action::CloseHandle:
                // Both clients go before the handle they were built on. The count drops to 0
                // because closing the handle must leave the driver with none of this process's
                // clients.
                app.client.reset();
                app.second.reset();
                app.device.close();
                app.attached = false;
                app.registered = 0;
                break;
            case Action::SetRate:
                (void)app.device.setSampleRate(44100);
                break;
            case Action::SetBufferSize: {
                tBufferSizePreset preset{};
                if (app.device.getBufferSize(preset).ok()) {
                    // A preset of 2 becomes 3 and any other value becomes 2, so the call always
                    // carries a change.
                    preset.m_nUSBBufferMS = preset.m_nUSBBufferMS == 2 ? 3 : 2;
                    (void)app.device.setBufferSize(preset);
                }
                break;
            }
            case Action::MidiWrite: {
                // A MIDI note-on for channel 1, key 64, at full velocity 127.
                const uint8_t note[] = {0x90, 0x40, 0x7F};
                (void)app.events.sendMidi(0, note);
                break;
            }
            case Action::EventReadCancel: {
                korvaclient::Event event;
                (void)app.events.readEvent(event, 1);
                (void)app.events.cancelReads();
                break;
            }
            default:
                break;
        }
    }

    // Each actor starts a few microframes after the other, by the seed (the same for a replay).
    Time startOffset(int actor) const {
        // Gives 0 to 16 steps of 125 microseconds, so at most 2 ms. The products wrap in 64 bits,
        // which is intended. With seed 0, actor 0 gets remainder 0 and starts at once, while actor
        // 1 gets 11 and starts 1.375 ms later.
        uint64_t x = (m_schedule.seed + 1) * 0x9E3779B97F4A7C15ull + uint64_t(actor) * 0xBF58476D1CE4E5B9ull;
        x ^= x >> 31;
        return Time(x % 17) * 125 * kMicrosecond;
    }

    // Runs the two actions against each other, lets the driver settle, then checks streaming and
    // counters. Returns the first thing that broke, or an empty string.
    std::string explore() {
        kmachine::Explorer explorer(m_schedule);
        const Action actions[2] = {m_pair.first, m_pair.second};
        for (int i = 0; i < 2; ++i) {
            const Action a = actions[i];
            const Time at = machine().now() + startOffset(i);
            if (onMachineThread(a)) {
                machine().post(at, PASSIVE_LEVEL, "campaign: machine action",
                               [this, a] { machineActionWhenFree(a); });
            } else {
                // Actor i works on m_apps[i], so two application actions never share a process or
                // a handle.
                App* app = &m_apps[i];
                // The event only spawns the actor; the calls themselves run on the actor's thread,
                // where they may block. The explorer is captured by reference, so the event has to
                // run before explore() returns.
                machine().post(at, PASSIVE_LEVEL, "campaign: application action", [&explorer, app, a] {
                    explorer.spawn(actionName(a), [app, a] {
                        kmachine::ProcessScope scope(app->process);
                        appAction(*app, a);
                    });
                });
            }
        }
        // The limit is virtual time: an actor still waiting after two seconds counts as a hang and
        // is named in the failure.
        if (!explorer.runUntilActorsEnd(machine().now() + 2 * kmachine::kSecond))
            return "stuck: " + names(explorer.unfinished()) + " did not end";
        // Let the driver settle (a halt recovers within about a second), then each client still
        // attached must stream: its buffer event keeps coming, or a change told it why not.
        machine().runFor(20 * kMillisecond);
        if (m_asleep && node() != kNoNode && m_system->state(node()) == wdfsim::DeviceState::Sleeping)
            (void)m_system->resume(node());
        // After a removal or a replug the checks still run, but they only have to end; no blocks
        // are demanded.
        const bool expectStreaming = !m_deviceGone && !m_deviceReplaced && node() != kNoNode;
        for (App& app : m_apps) {
            if (!app.attached || app.client == nullptr) continue;
            explorer.spawn("check", [&app, expectStreaming] {
                kmachine::ProcessScope scope(app.process);
                uint64_t blocks = 0;
                korvaclient::Status s =
                    app.client->run([&](const korvaclient::Block&) { ++blocks; }, 3, 1500);
                if (std::getenv("KORVA_EXPLORER_VERBOSE"))
                    std::fprintf(stderr, "check: %llu blocks, %s\n", (unsigned long long)blocks,
                                 s.name().c_str());
                // Fails only when all three hold: 2 blocks and no change is a failure, 0 blocks
                // with one change reported is not.
                if (expectStreaming && blocks < 3 && app.client->stats().m_nChanges == 0)
                    app.failure = "an attached client got " + std::to_string(blocks) +
                                  " blocks and no change in 1.5 s (" + s.name() + ")";
            });
        }
        // Longer than the 1.5 s a client may wait for its blocks, so a slow check is not mistaken
        // for a hang.
        if (!explorer.runUntilActorsEnd(machine().now() + 3 * kmachine::kSecond))
            return "stuck: " + names(explorer.unfinished()) + " did not end";
        m_steps = explorer.steps();
        for (App& app : m_apps)
            if (!app.failure.empty()) return app.failure;
        if (expectStreaming) return countersAgree(explorer);
        return {};
    }

    // The driver's status against what the clients' calls returned and what the device model saw:
    // streaming on both sides, every client the calls left registered and no other (the audio
    // driver's may be one more), no input that failed to decode, no output packet the device
    // could not parse, and no input polled out of order.
    std::string countersAgree(kmachine::Explorer& explorer) {
        App* probe = nullptr;
        int registered = 0;
        for (App& app : m_apps) {
            registered += app.registered;
            if (app.device.isOpen()) probe = &app;
        }
        // With both handles closed by the actions there is nobody to ask, and the schedule passes
        // without this comparison.
        if (probe == nullptr) return {};
        tStreamingStatus status{};
        bool got = false;
        // Read on an actor in the owner's process, as an application would. It writes to locals by
        // reference, so they are used only after the actor has ended.
        explorer.spawn("counters", [&] {
            kmachine::ProcessScope scope(probe->process);
            got = probe->device.getStatus(status).ok();
        });
        if (!explorer.runUntilActorsEnd(machine().now() + kmachine::kSecond)) return "stuck: the status read";
        if (!got) return "the driver's status could not be read";
        const korvasim::AudioEngine& audio = m_devices.back()->audio();
        const korvasim::AudioCounters& c = audio.counters();
        std::string wrong;
        if (status.m_nState != eStatusStreaming || !audio.streaming())
            wrong += "state " + std::to_string(status.m_nState) + " while the device " +
                     (audio.streaming() ? "streams" : "does not stream") + "; ";
        // With 2 clients left by the calls, 2 or 3 pass, the third being the audio driver's; 1
        // means a lost client and 4 a stale one.
        if (status.m_nNumClients < uint32_t(registered) || status.m_nNumClients > uint32_t(registered) + 1)
            wrong += std::to_string(status.m_nNumClients) + " clients where the calls left " +
                     std::to_string(registered) + " (and the audio driver's); ";
        if (status.m_nInputDataErrors != 0)
            wrong += std::to_string(status.m_nInputDataErrors) + " input data errors; ";
        if (c.outputMarkerErrors != 0)
            wrong += std::to_string(c.outputMarkerErrors) + " output marker errors; ";
        if (c.inputPollsOutOfOrder != 0)
            wrong += std::to_string(c.inputPollsOutOfOrder) + " input polls out of order; ";
        // Each complaint ends in "; ", and the last two characters are cut off.
        return wrong.empty() ? std::string() : "counters: " + wrong.substr(0, wrong.size() - 2);
    }

    // Goes from the outside in: applications, audio stream, device, drivers, then the simulation
    // itself. Unloading earlier would count blocks still in legitimate use as leaks.
    std::string tearDown() {
        for (App& app : m_apps) {
            if (app.process == nullptr) continue;
            kmachine::ProcessScope scope(app.process);
            app.second.reset();
            app.client.reset();
            app.events.close();
            app.device.close();
        }
        if (auto* s = standin()) s->registerStream(0);
        machine().runFor(5 * kMillisecond);
        unplug();
        machine().runFor(10 * kMillisecond);
        std::string failure;
        // Unloading checks the pool tags (a leak is a verifier report); the framework objects left
        // are reported at the machine's teardown.
        m_system->unloadDriver("korva", QV::DRV::kPoolTag);
        m_system->unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
        if (const uint64_t n = kpool::outstanding(QV::DRV::kPoolTag).blocks; n != 0)
            failure = "leak: " + std::to_string(n) + " blocks of the driver's pool tag after unload";
        // The bus was given references to the device models, so the models are destroyed last.
        m_system.reset();
        m_bus.reset();
        m_devices.clear();
        if (kdebug::breakpoints() != 0 && failure.empty()) failure = "a debug break in the driver";
        return failure;
    }

    static std::string names(const std::vector<std::string>& list) {
        std::string s;
        for (const std::string& n : list) s += (s.empty() ? "" : ", ") + n;
        return s;
    }

    Pair m_pair;
    kmachine::Schedule m_schedule;
    // Optional so that run() can end the machine while the lock and the violations still exist;
    // they are declared later and would otherwise be destroyed before it.
    std::optional<kmachine::Machine> m_machine;
    std::unique_ptr<wdfsim::System> m_system;
    std::unique_ptr<simusb::Bus> m_bus;
    std::vector<std::unique_ptr<korvasim::KorvaDevice>> m_devices;
    // 0 means that nothing is plugged in.
    simusb::PortId m_port = 0;
    App m_apps[2];
    bool m_deviceGone = false;
    bool m_deviceReplaced = false;
    bool m_asleep = false;
    bool m_pnpBusy = false;
    uint64_t m_steps = 0;
    std::mutex m_lock;
    std::vector<std::string> m_violations;
};

}  // namespace

// The seed decides by one bit, so a replay completes sends the same way. The shift folds bit 32
// onto bit 0: seed 0 gives 1 and Deferred, seed 1 gives 0 and Inline.
wdfsim::ImmediateCompletion completionsFor(const kmachine::Schedule& schedule, Completions c) {
    if (c == Completions::Inline) return wdfsim::ImmediateCompletion::Inline;
    uint64_t x = (schedule.seed + 1) * 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return (x & 1) != 0 ? wdfsim::ImmediateCompletion::Deferred : wdfsim::ImmediateCompletion::Inline;
}

// The completion mode is set outside the Schedule object, so a guard declared before it puts
// Inline back after the schedule and its teardown are over, and the next user starts from the
// default.
std::string runSchedule(const Pair& pair, const kmachine::Schedule& schedule, Completions completions) {
    struct Mode {
        explicit Mode(wdfsim::ImmediateCompletion m) { wdfsim::setImmediateCompletion(m); }
        ~Mode() { wdfsim::setImmediateCompletion(wdfsim::ImmediateCompletion::Inline); }
    } mode(completionsFor(schedule, completions));
    Schedule s(pair, schedule);
    return s.run();
}

}  // namespace explorercampaign
