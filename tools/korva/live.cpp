// korva up and korva down, and a command's session attached to a running one: the requests an
// attached command makes of the machine and the device model, and the running session's answers.
// User mode; the session's requests run on its machine's thread.
#include "korva/live.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "control/debug.h"
#include "control/system.h"
#include "korva/interrupt.h"
#include "korva/session.h"
#include "korva/sessionserver.h"
#include "korvasession.h"

namespace korvatool {

namespace fs = std::filesystem;
using nlohmann::json;

// These four names are fixed inside the state folder, so korva up, korva down and the attached
// commands find one session with nothing but the folder to go by.
fs::path sessionSocketPath(const fs::path& state) {
    return state / "session.sock";
}
fs::path sessionPidPath(const fs::path& state) {
    return state / "session.pid";
}
fs::path sessionLogPath(const fs::path& state) {
    return state / "session.log";
}
// Removed by runUp before the fork, written by serveSession as its last act, and read by runDown
// once the process is gone.
fs::path sessionResultPath(const fs::path& state) {
    return state / "session.result";
}

namespace {

// A missing, empty or non-numeric file gives nullopt. Zero and negative numbers are refused too,
// because kill() takes them as process groups and not as one process.
std::optional<pid_t> pidInFile(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Connects and hangs up at once, sending nothing. A socket file left behind by a dead process
// refuses the connection, so the file's mere existence is not taken for a session.
bool answers(const std::string& socket) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // With >= at least one byte of the zeroed sun_path stays free after the name, which keeps it
    // NUL-terminated.
    if (socket.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, socket.data(), socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Works on UTF-16 units, not characters: a surrogate pair comes out as two question marks.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

// A WAV source is read by the session, which runs in another folder: its file is named whole.
std::string absoluteSource(const std::string& s) {
    // For "x=wav:a.wav:2" in /tmp, the file part "a.wav:2" splits into "a.wav" and ":2", and the
    // result is "x=wav:/tmp/a.wav:2". Text without "=wav:" passes through unchanged.
    const size_t at = s.find("=wav:");
    if (at == std::string::npos) return s;
    std::string file = s.substr(at + 5), channel;
    const size_t colon = file.rfind(':');
    // Only a last colon followed by nothing but digits marks a channel; "a:b.wav" or a name ending
    // in a bare colon stays whole as the file name.
    if (colon != std::string::npos && colon + 1 < file.size() &&
        file.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        channel = file.substr(colon);
        file.resize(colon);
    }
    return s.substr(0, at + 5) + fs::absolute(file).string() + channel;
}

// Both tests must pass: the pid in the file is alive, and something accepts connections on the
// socket. The pid alone could by now belong to an unrelated process.
std::optional<pid_t> runningSessionPid(const fs::path& state) {
    std::optional<pid_t> pid = pidInFile(sessionPidPath(state));
    // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it
    // does, under another user.
    if (!pid || (::kill(*pid, 0) != 0 && errno != EPERM)) return std::nullopt;
    if (!answers(sessionSocketPath(state).string())) return std::nullopt;
    return pid;
}

std::optional<std::string> runningSession(const fs::path& state) {
    if (!runningSessionPid(state)) return std::nullopt;
    return sessionSocketPath(state).string();
}

// --- a command attached to a running session ---

void Session::attach(const std::string& socket) {
    // What shapes the machine is the running session's.
    const char* machineOption = !m_options.trace.empty()      ? "--trace"
                                : !m_options.timeline.empty() ? "--timeline"
                                : !m_options.firmware.empty() ? "--firmware"
                                : !m_options.release.empty()  ? "--release"
                                : m_options.driftPpm != 0     ? "--drift-ppm"
                                                              : nullptr;
    // The first option set in the order above is the one named: with both --trace and --release
    // given, the message says --trace. It is thrown before connecting, so there is nothing to
    // undo.
    if (machineOption != nullptr)
        throw UsageError(machineOption,
                         "a session is running on this state folder: give it to korva up, "
                         "or korva down first");
    check(korvaclient::connectSession(socket), "connecting to the running session at " + socket);
    m_attached = true;
    check(m_device.open(), "opening the device");
    check(m_channel.open(), "opening the device's event channel");
    // The running session may have counted problems before this command came. The counts at this
    // moment are the baseline that tells those from later ones.
    const json p = call({{"op", "problems"}});
    m_problemsAtAttach = {p.at("violations").get<uint64_t>(), p.at("breakpoints").get<uint64_t>()};
}

// The asking side of serve(): sends the request as JSON text and returns the parsed answer. Each
// kind of failure becomes a ToolError, so callers only see answers to requests that succeeded.
json Session::call(const json& request) const {
    const std::string text = request.dump();
    std::vector<uint8_t> reply;
    const korvaclient::Status s =
        korvaclient::sessionCall({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, reply);
    if (s.code == STATUS_PIPE_BROKEN || korvaclient::sessionLost())
        throw ToolError("session", "the running session went away");
    // The last argument turns parse exceptions off. An empty or garbled reply becomes a discarded
    // value, so a failed request is still reported by its status below.
    json answer = json::parse(reply.begin(), reply.end(), nullptr, false);
    if (!s.ok())
        throw ToolError("session", answer.is_object() && answer.contains("error")
                                       ? answer["error"].get<std::string>()
                                       : "the request failed with " + s.name());
    if (answer.is_discarded()) throw ToolError("session", "an unreadable answer");
    return answer;
}

// Answers one request, either posted by serveSession for an attached command or called directly by
// a session that is not attached. A missing or mistyped field throws from the JSON library, and
// serveSession turns that into an error reply.
json Session::serve(const json& r) {
    const std::string op = r.at("op").get<std::string>();
    if (op == "problems") {
        return {{"violations", m_violations.load()}, {"breakpoints", kdebug::breakpoints()}};
    }
    // This changes the running session itself, not just the asking command's stay: no request here
    // sets it back.
    if (op == "keep") {
        m_keepAsked = true;
        m_options.keepSettings = true;
        return json::object();
    }
    if (op == "sources") {
        const unsigned rate = r.at("rate").get<unsigned>();
        // Settings are parsed and applied one at a time, so if the third text throws, the first
        // two remain applied.
        for (const std::string& text : r.at("sources").get<std::vector<std::string>>()) {
            ChannelSource setting = parseSource(text, rate);
            applySource(m_model->audio(), setting);
        }
        return json::object();
    }
    if (op == "inject") {
        // Each entry is a pair of a number and its bytes. All MIDI goes in before the events, and
        // a refusal stops there with the earlier entries already injected.
        for (const json& m : r.at("midi"))
            if (!m_model->injectMidiInput(m.at(0).get<uint8_t>(), m.at(1).get<std::vector<uint8_t>>()))
                throw ToolError("--midi-in", "the device could not send it");
        for (const json& e : r.at("events"))
            if (!m_model->injectEvent(e.at(0).get<uint8_t>(), e.at(1).get<std::vector<uint8_t>>()))
                throw ToolError("--event", "the device could not send it");
        return json::object();
    }
    if (op == "child") {
        std::string id, text;
        // Each child overwrites the one before, so the last one listed is reported; with no
        // children both strings are empty.
        for (wdfsim::NodeId c : m_system->children(node())) {
            const wdfsim::DeviceIdentity d = m_system->identity(c);
            id = narrow(d.instancePath);
            text = narrow(d.description);
        }
        return {{"id", id}, {"description", text}};
    }
    if (op == "midi_out") {
        const unsigned port = r.at("port").get<unsigned>();
        std::vector<uint8_t> bytes;
        // The bytes of the port's messages are joined in the model's order, so message boundaries
        // are lost. A port without messages gives an empty array.
        for (const korvasim::MidiOutMessage& m : m_model->midiOut())
            if (m.port == port) bytes.insert(bytes.end(), m.bytes.begin(), m.bytes.end());
        return {{"bytes", bytes}};
    }
    if (op == "clock") {
        return {{"counter", m_machine->performanceCounter()},
                {"frequency", m_machine->config().performanceFrequency}};
    }
    if (op == "dpc") {
        // The request counts in microseconds and the factor turns that into machine time. The
        // setting belongs to the session's machine, so it outlasts the command that asked.
        m_machine->setDpcLatency(r.at("delay_us").get<kmachine::Time>() * kmachine::kMicrosecond,
                                 r.at("jitter_us").get<kmachine::Time>() * kmachine::kMicrosecond);
        return json::object();
    }
    // "down" never gets this far from a client: the handler in serveSession answers it before
    // anything is posted to the machine.
    throw ToolError("session", "no request " + op);
}

// Attached or not, the same request is answered by the same serve() code, here or in the running
// session, so both ways return the same fields. The four methods below work alike.
std::pair<std::string, std::string> Session::childDevice() {
    const json r = m_attached ? call({{"op", "child"}}) : serve({{"op", "child"}});
    return {r.at("id").get<std::string>(), r.at("description").get<std::string>()};
}

std::vector<uint8_t> Session::midiReceived(unsigned port) {
    const json q = {{"op", "midi_out"}, {"port", port}};
    return (m_attached ? call(q) : serve(q)).at("bytes").get<std::vector<uint8_t>>();
}

int64_t Session::performanceCounter() {
    const json q = {{"op", "clock"}};
    return (m_attached ? call(q) : serve(q)).at("counter").get<int64_t>();
}

int64_t Session::performanceFrequency() {
    const json q = {{"op", "clock"}};
    return (m_attached ? call(q) : serve(q)).at("frequency").get<int64_t>();
}

void Session::setDpcLatency(unsigned delayUs, unsigned jitterUs) {
    const json q = {{"op", "dpc"}, {"delay_us", delayUs}, {"jitter_us", jitterUs}};
    (void)(m_attached ? call(q) : serve(q));
}

// --- korva up, korva down ---

namespace {

struct UpOptions {
    SessionOptions session;
};

struct DownOptions {
    CommonOptions common;
    // In seconds; the command line accepts 1 to 600.
    double timeout = 30;
};

// Writes beside the target and then renames over it, so a reader sees the old content or the new,
// not half a file. The inner block closes the stream first, so the text is flushed before the
// rename.
void writeText(const fs::path& file, const std::string& text) {
    const fs::path work = file.string() + ".tmp";
    {
        std::ofstream out(work, std::ios::trunc);
        out << text;
    }
    fs::rename(work, file);
}

// The session process: the machine follows the wall clock until korva down (or SIGTERM/SIGINT),
// then every connection ends and the session closes as a command's does. Returns its exit code.
int serveSession(UpOptions o, const fs::path& state, int ready) {
    // Reports to the waiting korva up at most once. After "up\n" the descriptor is closed and set
    // to -1, so an error later in the session's life sends nothing here.
    auto tell = [&](const std::string& line) {
        if (ready < 0) return;
        (void)!::write(ready, line.data(), line.size());
        ::close(ready);
        ready = -1;
    };
    // The outcome starts as a failure and turns only after s.close() has returned, so an exception
    // on the way there leaves "clean" false and the exit code 1.
    json result = {{"clean", false}};
    int code = 1;
    try {
        o.session.realtime = true;
        // Declaration order matters: the server's handler refers to s and downAsked, and the
        // server, declared after them, is destroyed before them.
        Session s(o.session);
        // Sources and messages go in before the server exists, so no attached command's request
        // can come between them.
        s.applySources(s.settings().latency.m_nSampleRate);
        s.injectDeviceMessages();
        std::atomic<bool> downAsked{false};
        kmachine::Machine& m = s.machine();
        SessionServer server(
            m, sessionSocketPath(state).string(),
            [&](std::span<const uint8_t> in, int32_t* status) -> std::vector<uint8_t> {
                json request = json::parse(in.begin(), in.end(), nullptr, false);
                std::string answer;
                if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
                    *status = STATUS_INVALID_PARAMETER;
                    answer = json{{"error", "not a request"}}.dump();
                } else if (request["op"] == "down") {
                    // Only raises the flag. The loop below notices it after its current slice and
                    // does the stopping.
                    downAsked.store(true);
                    answer = json{{"pid", ::getpid()}}.dump();
                } else {
                    // The device model and the machine belong to the machine's thread.
                    auto done = std::make_shared<std::promise<std::pair<int32_t, std::string>>>();
                    // The handler may give up waiting and return before the posted work runs. The
                    // work therefore shares ownership of the promise and holds its own copy of the
                    // request.
                    std::future<std::pair<int32_t, std::string>> f = done->get_future();
                    m.post(m.now(), PASSIVE_LEVEL, "session request", [&s, request, done] {
                        try {
                            done->set_value({STATUS_SUCCESS, s.serve(request).dump()});
                        } catch (const std::exception& e) {
                            // The exception must not escape into the machine's loop. Its text
                            // travels back as "error", and call() throws it again in the attached
                            // command.
                            done->set_value({STATUS_INVALID_PARAMETER, json{{"error", e.what()}}.dump()});
                        }
                    });
                    // A plain get() could wait forever once the machine has stopped taking work.
                    // Looking up every 100 ms lets a stop end the wait; the empty reply then makes
                    // call() report the status name.
                    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                        if (downAsked.load() || interruptRequested()) {
                            *status = STATUS_CANCELLED;
                            return {};
                        }
                    std::tie(*status, answer) = f.get();
                }
                return {answer.begin(), answer.end()};
            });
        // Written before "up" is reported, so a command started after korva up returns already
        // finds the pid.
        writeText(sessionPidPath(state), std::to_string(::getpid()) + "\n");
        std::fprintf(stderr, "korva: session %d up on %s\n", int(::getpid()), state.string().c_str());
        tell("up\n");
        // The 10 ms slices bound how long a stop request goes unnoticed. A false from run() leads
        // into the same orderly stop.
        while (!downAsked.load() && !interruptRequested())
            if (!s.run(10 * kmachine::kMillisecond)) break;
        std::fprintf(stderr, "korva: session stopping: %zu connections open, %llu served\n", server.open(),
                     static_cast<unsigned long long>(server.accepted()));
        // The connections end while the machine still runs: their processes' handles close as the
        // programs' would.
        std::atomic<bool> stopped{false};
        // stop() gets a thread of its own because this one must go on running the machine, 1 ms at
        // a time, until stop() has returned.
        std::thread stopper([&] {
            server.stop();
            stopped.store(true);
        });
        while (!stopped.load()) m.runFor(kmachine::kMillisecond);
        stopper.join();
        ::unlink(sessionPidPath(state).c_str());
        // Read and stored before close(), so the counts reach the result file even if close()
        // throws.
        const SessionProblems p = s.problems();
        result["violations"] = p.verifierViolations;
        result["breakpoints"] = p.breakpoints;
        s.close();
        result["clean"] = true;
        code = 0;
    } catch (const std::exception& e) {
        result["error"] = e.what();
        std::fprintf(stderr, "korva: %s\n", e.what());
        tell(std::string("error ") + e.what() + "\n");
    }
    ::unlink(sessionPidPath(state).c_str());
    // A failed write is swallowed: the exit code still stands, and runDown reports that the
    // session left no outcome.
    try {
        writeText(sessionResultPath(state), result.dump() + "\n");
    } catch (const std::exception&) {
    }
    return code;
}

void runUp(const UpOptions& o) {
    const fs::path state = stateDirectory(o.session.common);
    if (std::optional<pid_t> pid = runningSessionPid(state))
        throw ToolError(state.string(),
                        "a session is running on it already (pid " + std::to_string(*pid) + ")");
    std::error_code ec;
    // An outcome left by an earlier session must not be taken for this one's. A file that is not
    // there is no error.
    fs::remove(sessionResultPath(state), ec);
    // The session waits for a command that holds the folder; its own log is not the terminal.
    if (stateInUse(state)) sayWaitingForState(state);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw ToolError("up", std::string("cannot create a pipe: ") + std::strerror(errno));
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw ToolError("up", std::string("cannot start the session: ") + std::strerror(errno));
    if (child == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        // Its own log, its own standard input: the terminal it started from may close.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Truncated at each start, so the log covers the latest session only. If either open
        // fails, the inherited stream stays in place and the session starts all the same.
        const int log = ::open(sessionLogPath(state).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (null >= 0) ::dup2(null, 0);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::_exit(serveSession(o, state, pipeFds[1]));
    }
    ::close(pipeFds[1]);
    // The parent's copy of the write end had to be closed first: now a child that dies without a
    // word ends the read, where an open copy would keep it waiting.
    std::string line;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipeFds[0]);
    // Three outcomes: "up"; "error " and a message, of which substr(6) keeps the message; or
    // anything else, such as an empty line from a child that died early, which points to the log.
    if (line != "up") {
        int status = 0;
        ::waitpid(child, &status, 0);
        throw ToolError("up", line.rfind("error ", 0) == 0 ? line.substr(6)
                                                           : "the session ended while starting (see " +
                                                                 sessionLogPath(state).string() + ")");
    }
    if (o.session.common.json)
        printJson({{"pid", child}, {"state", state.string()}, {"socket", sessionSocketPath(state).string()}});
    else
        std::printf("session up: pid %d, socket %s\n", int(child), sessionSocketPath(state).c_str());
}

void runDown(const DownOptions& o) {
    const fs::path state = stateDirectory(o.common);
    // Taken before asking, because the session deletes its pid file while stopping and the wait
    // below still needs the number.
    std::optional<pid_t> pid = runningSessionPid(state);
    if (!pid) throw ToolError(state.string(), "no session is running on it");
    Session::check(korvaclient::connectSession(sessionSocketPath(state).string()),
                   "connecting to the session");
    const std::string ask = json{{"op", "down"}}.dump();
    std::vector<uint8_t> reply;
    Session::check(
        korvaclient::sessionCall({reinterpret_cast<const uint8_t*>(ask.data()), ask.size()}, reply),
        "asking the session to stop");
    // Hangs up before waiting, so this command's own connection is not left for the session to
    // end.
    korvaclient::disconnectSession();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(o.timeout * 1000));
    // The session is not this process's child, so waitpid() cannot be used; the loop probes every
    // 20 ms until the pid is gone. Running out of time only ends the wait: nothing kills the
    // session.
    while (::kill(*pid, 0) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            throw ToolError("down", "the session (pid " + std::to_string(*pid) + ") did not stop within " +
                                        std::to_string(int(o.timeout)) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The session writes this before it exits, so with the process gone the file is final. A
    // missing or garbled one parses to a discarded value and is caught by the object test.
    std::ifstream in(sessionResultPath(state));
    json result = json::parse(in, nullptr, false);
    if (!result.is_object())
        throw ToolError(sessionResultPath(state).string(), "the session left no outcome");
    if (o.common.json) {
        printJson(result);
    } else {
        std::printf("session %d stopped: %s", int(*pid),
                    result.value("clean", false) ? "clean" : "NOT clean");
        // A session that failed before its problems were read has no counts in its result, and the
        // line leaves them out.
        if (result.contains("violations"))
            std::printf(", %llu verifier findings",
                        static_cast<unsigned long long>(result["violations"].get<uint64_t>()));
        std::printf("\n");
    }
    // Thrown after printing, so the outcome is shown, as text or JSON, even when the command
    // fails.
    if (!result.value("clean", false))
        throw ToolError("session", result.value("error", std::string("did not end cleanly")) + " (see " +
                                       sessionLogPath(state).string() + ")");
}

}  // namespace

void addLiveCommands(CLI::App& app) {
    {
        // The parser keeps references to these fields and runs the callback after this function
        // has returned; the callback's copy of the pointer keeps the options alive until then.
        auto o = std::make_shared<UpOptions>();
        CLI::App* c = app.add_subcommand(
            "up", "Start a session in the background, paced by the wall clock; the other commands use it");
        addSessionOptions(c, o->session);
        c->callback([o] { runUp(*o); });
    }
    {
        auto o = std::make_shared<DownOptions>();
        CLI::App* c = app.add_subcommand(
            "down", "Stop the running session: unplug, unload, the verifier's report; 0 only when clean");
        c->add_option("--timeout", o->timeout, "Seconds to wait for the session to end")
            ->check(CLI::Range(1.0, 600.0));
        addCommonOptions(c, o->common);
        c->callback([o] { runDown(*o); });
    }
}

}  // namespace korvatool
