// A running session (korva up) and programs in processes of their own: korva commands attached to
// it, the example program recording and playing a tone, a client killed mid-stream, malformed
// messages, and a session that goes away under its clients. Every program is a real child process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "livetest.h"
#include "runtool.h"
#include "sessionwire.h"

namespace {

using livetest::Child;
using tooltest::runKorva;
using tooltest::TempDir;
namespace wire = korvaclient::wire;

struct ToneFigures {
    double peakDbfs = -999;
    double frequency = 0;
    unsigned long lost = 0;
};

ToneFigures parseTone(const std::string& out) {
    std::smatch m;
    ToneFigures f;
    if (std::regex_search(out, m, std::regex(R"(lost (\d+) peak_dbfs (-?[\d.]+) frequency ([\d.]+))"))) {
        f.lost = std::stoul(m[1]);
        f.peakDbfs = std::stod(m[2]);
        f.frequency = std::stod(m[3]);
    }
    return f;
}

class LiveSession : public ::testing::Test {
  protected:
    void SetUp() override {
        const tooltest::ToolRun up = runKorva("up --state " + state() + " --source 0=loopback");
        ASSERT_EQ(up.status, 0) << up.out;
        std::ifstream pid(dir.file("state/session.pid"));
        pid >> sessionPid;
        ASSERT_GT(sessionPid, 0);
    }
    void TearDown() override {
        if (sessionPid > 0 && ::kill(sessionPid, 0) == 0) {
            const tooltest::ToolRun down = runKorva("down --state " + state());
            EXPECT_EQ(down.status, 0) << down.out;
        }
    }
    std::string state() const { return dir.file("state"); }
    std::string socket() const { return dir.file("state/session.sock"); }
    std::string tone(double seconds, const std::string& extra = "") const {
        return std::string(KORVA_TONE_EXE) + " --session " + socket() + " --seconds " +
               std::to_string(seconds) + " " + extra;
    }
    nlohmann::json status() const {
        const tooltest::ToolRun r = runKorva("status --json --state " + state());
        EXPECT_EQ(r.status, 0) << r.out;
        return nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
    }
    // Waits until the driver counts n clients (the audio driver's own not among them).
    bool clientsReach(unsigned n, double seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const nlohmann::json s = status();
            if (s.is_object() && s.value("clients", 999u) == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    TempDir dir;
    pid_t sessionPid = -1;
};

// Commands and programs share the running device: a second up is refused, status sees the other
// programs' clients, a record and an event monitor run beside a program playing and recording its
// tone, and the tone comes back whole through the device's loopback.
TEST_F(LiveSession, CommandsAndProgramsShareTheRunningDevice) {
    const tooltest::ToolRun again = runKorva("up --state " + state());
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("a session is running on it already (pid " + std::to_string(sessionPid) + ")"),
              std::string::npos)
        << again.out;

    Child program;
    livetest::start(program, tone(3), dir.file("tone.log"));
    ASSERT_TRUE(clientsReach(1, 5)) << program.output();
    const nlohmann::json during = status();
    EXPECT_EQ(during.value("state", ""), "streaming");
    const tooltest::ToolRun record = runKorva("record -d 1 --state " + state() + " " + dir.file("rec.wav"));
    EXPECT_EQ(record.status, 0) << record.out;
    EXPECT_NE(record.out.find("44100 frames at 44100 Hz"), std::string::npos) << record.out;

    const tooltest::ToolRun events =
        runKorva("events --json --seconds 0.3 --event 2=0102 --state " + state() + " --midi-in 0=904010");
    EXPECT_EQ(events.status, 0) << events.out;
    EXPECT_NE(events.out.find(R"("bytes":"01 02","code":2)"), std::string::npos) << events.out;
    EXPECT_NE(events.out.find(R"("midi":"90 40 10")"), std::string::npos) << events.out;

    ASSERT_TRUE(program.wait(10));
    EXPECT_EQ(program.status, 0) << program.output();
    const ToneFigures f = parseTone(program.output());
    EXPECT_EQ(f.lost, 0u) << program.output();
    EXPECT_NEAR(f.peakDbfs, -6.02, 0.05) << program.output();
    EXPECT_NEAR(f.frequency, 1000.0, 2.0) << program.output();
    EXPECT_TRUE(clientsReach(0, 5));
}

// A program killed mid-stream is cleaned up as a closed handle is: its client goes, the other
// program streams on untouched, and the session still ends clean (nothing leaked, no finding).
TEST_F(LiveSession, AKilledProgramIsCleanedUpAndTheOtherStreamsOn) {
    Child doomed, survivor;
    livetest::start(doomed, tone(30), dir.file("doomed.log"));
    livetest::start(survivor, tone(4, "--frequency 500"), dir.file("survivor.log"));
    ASSERT_TRUE(clientsReach(2, 5)) << doomed.output() << survivor.output();
    ::kill(doomed.pid, SIGKILL);
    ASSERT_TRUE(doomed.wait(5));
    EXPECT_TRUE(clientsReach(1, 5));
    ASSERT_TRUE(survivor.wait(15));
    EXPECT_EQ(survivor.status, 0) << survivor.output();
    const ToneFigures f = parseTone(survivor.output());
    EXPECT_EQ(f.lost, 0u) << survivor.output();
    EXPECT_NEAR(f.frequency, 500.0, 2.0) << survivor.output();
    EXPECT_TRUE(clientsReach(0, 5));
    const tooltest::ToolRun down = runKorva("down --state " + state());
    EXPECT_EQ(down.status, 0) << down.out;
    EXPECT_NE(down.out.find("clean, 0 verifier findings"), std::string::npos) << down.out;
}

int connectRaw(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv = {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::vector<uint8_t> message(uint32_t magic, uint16_t op, uint16_t reserved, uint32_t length,
                             const std::vector<uint8_t>& payload = {}) {
    wire::RequestHeader h = {magic, op, reserved, length};
    std::vector<uint8_t> m(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// A message off the protocol closes its own connection and nothing else: the program streaming
// beside it hears its tone whole, and the session ends clean.
TEST_F(LiveSession, AMalformedMessageClosesThatConnectionOnly) {
    Child program;
    livetest::start(program, tone(4), dir.file("tone.log"));
    ASSERT_TRUE(clientsReach(1, 5)) << program.output();
    wire::ControlRequest badControl = {0x40, 0, 0, 0, 7};
    std::vector<uint8_t> control(reinterpret_cast<uint8_t*>(&badControl),
                                 reinterpret_cast<uint8_t*>(&badControl) + sizeof badControl);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"another magic", message(0x12345678, wire::eOpEnumerate, 0, 0)},
        {"op 0", message(wire::kMagic, 0, 0, 0)},
        {"an unknown op", message(wire::kMagic, 99, 0, 0)},
        {"the reserved word set", message(wire::kMagic, wire::eOpEnumerate, 1, 0)},
        {"a length past the limit", message(wire::kMagic, wire::eOpControl, 0, wire::kMaxPayload + 1)},
        {"a link of half a character", message(wire::kMagic, wire::eOpOpen, 0, 5, {0, 0, 0, 0, 'x'})},
        {"a close without its handle", message(wire::kMagic, wire::eOpClose, 0, 3, {1, 2, 3})},
        {"a control's reserved word set",
         message(wire::kMagic, wire::eOpControl, 0, uint32_t(control.size()), control)},
        {"an allocation of no size word", message(wire::kMagic, wire::eOpAlloc, 0, 0)},
    };
    for (const auto& c : cases) {
        const int fd = connectRaw(socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        uint8_t b[64];
        EXPECT_EQ(::recv(fd, b, sizeof b, 0), 0) << c.what << ": the connection should be closed";
        ::close(fd);
    }
    // A well-formed request on a connection of its own is answered.
    const int fd = connectRaw(socket());
    const std::vector<uint8_t> ask = message(wire::kMagic, wire::eOpEnumerate, 0, 0);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
    wire::ReplyHeader r{};
    ASSERT_EQ(::recv(fd, &r, sizeof r, MSG_WAITALL), ssize_t(sizeof r));
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(r.length, 0u);
    ::close(fd);

    ASSERT_TRUE(program.wait(15));
    EXPECT_EQ(program.status, 0) << program.output();
    const ToneFigures f = parseTone(program.output());
    EXPECT_EQ(f.lost, 0u);
    EXPECT_NEAR(f.frequency, 1000.0, 2.0) << program.output();
}

// A session killed under its programs: each of them gets the session's loss as an error at once,
// none hangs.
TEST_F(LiveSession, ASessionThatGoesAwayGivesEveryProgramAClearError) {
    Child a, b;
    livetest::start(a, tone(30), dir.file("a.log"));
    livetest::start(b, tone(30), dir.file("b.log"));
    ASSERT_TRUE(clientsReach(2, 5)) << a.output() << b.output();
    ASSERT_EQ(::kill(sessionPid, SIGKILL), 0);
    for (Child* c : {&a, &b}) {
        ASSERT_TRUE(c->wait(3)) << "a program hangs after its session went away";
        EXPECT_EQ(c->status, 3) << c->output();
        EXPECT_NE(c->output().find("the session went away"), std::string::npos) << c->output();
    }
    sessionPid = -1;
    // The next command finds no session and boots its own.
    const tooltest::ToolRun st = runKorva("status --state " + state());
    EXPECT_EQ(st.status, 0) << st.out;
}

// korva up --trace --timeline records the whole session; down writes both files when it ends.
TEST(LiveSessionRecord, UpWritesTheTraceAndTheTimelineAtDown) {
    TempDir dir;
    const std::string state = dir.file("state");
    ASSERT_EQ(runKorva("up --state " + state + " --source 0=loopback --trace " + dir.file("s.pcap") +
                       " --timeline " + dir.file("s.json"))
                  .status,
              0);
    const tooltest::ToolRun rec = runKorva("record -d 0.5 --state " + state + " " + dir.file("r.wav"));
    EXPECT_EQ(rec.status, 0) << rec.out;
    const tooltest::ToolRun refused =
        runKorva("record -d 0.5 --trace x.pcap --state " + state + " " + dir.file("x.wav"));
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.out.find("--trace: a session is running"), std::string::npos) << refused.out;
    const tooltest::ToolRun down = runKorva("down --state " + state);
    ASSERT_EQ(down.status, 0) << down.out;
    EXPECT_GT(std::filesystem::file_size(dir.file("s.pcap")), 10000u);
    std::ifstream t(dir.file("s.json"));
    const nlohmann::json timeline = nlohmann::json::parse(t, nullptr, false);
    ASSERT_FALSE(timeline.is_discarded());
    EXPECT_FALSE(timeline.at("traceEvents").empty());
    const tooltest::ToolRun none = runKorva("down --state " + state);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("no session is running"), std::string::npos) << none.out;
}

// korva up on a folder another command holds says it waits (its session's log is not the
// terminal) and comes up once the folder is free.
TEST(LiveSessionRecord, UpSaysItWaitsForACommandHoldingTheFolder) {
    TempDir dir;
    const std::string state = dir.file("state");
    std::filesystem::create_directories(state);
    const int lock = ::open((state + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Child up;
    livetest::start(up, std::string(KORVA_EXE) + " up --state " + state, dir.file("up.log"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (up.output().find("waiting for another korva command") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(up.output().find("korva: waiting for another korva command using " + state), std::string::npos)
        << up.output();
    EXPECT_FALSE(up.wait(0.2)) << "korva up went on while the folder was held: " << up.output();
    ::close(lock);
    ASSERT_TRUE(up.wait(30)) << up.output();
    EXPECT_EQ(up.status, 0) << up.output();
    EXPECT_EQ(runKorva("down --state " + state).status, 0);
}

}  // namespace
