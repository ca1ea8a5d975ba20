// Trace-event JSON of a session; see timeline.h. User mode, the machine's thread.
#include "korva/timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "korva/commands.h"
#include "korva/fileio.h"

namespace korvatool {
namespace {

// Microseconds of the trace-event format from 100 ns units.
double micros(kmachine::Time t) {
    // A double keeps the part below a microsecond: 25 units give 2.5, where integer division would
    // give 2.
    return static_cast<double>(t) / 10.0;
}

// Copies the bytes out because a field need not be aligned for T in the buffer. Nothing is
// bounds-checked here: the caller must already know that at + sizeof(T) lies inside b, as addPcap
// does from its size tests.
template <typename T>
T field(const std::vector<uint8_t>& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Bit 7 of the endpoint address is the direction, so 0x82 with type 0 gives "pipe 0x82 isochronous
// IN". addPcap groups requests by this text, so it must keep different pipes apart.
std::string pipeName(uint8_t endpoint, uint8_t xfer) {
    static const char* kinds[] = {"isochronous", "interrupt", "control", "bulk"};
    char text[48];
    std::snprintf(text, sizeof text, "pipe 0x%02X %s %s", endpoint, xfer < 4 ? kinds[xfer] : "?",
                  (endpoint & 0x80) ? "IN" : "OUT");
    return text;
}

}  // namespace

int Timeline::track(const std::string& name) {
    // Names are only appended, so an id once handed out stays valid and write() can rebuild it
    // from the index.
    for (size_t i = 0; i < m_tracks.size(); ++i)
        if (m_tracks[i] == name) return static_cast<int>(i + 1);
    m_tracks.push_back(name);
    return static_cast<int>(m_tracks.size());
}

void Timeline::instant(kmachine::Time at, const std::string& trackName, const std::string& name,
                       nlohmann::json args) {
    m_events.push_back({{"name", name},
                        {"ph", "i"},
                        {"s", "t"},
                        {"ts", micros(at)},
                        {"pid", 1},
                        {"tid", track(trackName)},
                        {"args", std::move(args)}});
}

void Timeline::sampleStatus(kmachine::Time at, const tStreamingStatus& s) {
    // The first sample only sets the baseline, so a stream first seen halted gives no halt event.
    // Later samples report changes: an underrun count going from 2 to 5 gives one event that
    // carries 5.
    if (m_haveStatus) {
        if (s.m_nState == eStatusHalted && m_last.m_nState != eStatusHalted)
            instant(at, "stream", "halt",
                    {{"input_errors", s.m_nInputErrors}, {"output_errors", s.m_nOutputErrors}});
        if (s.m_nState == eStatusStreaming && m_last.m_nState == eStatusHalted)
            instant(at, "stream", "recovery");
        if (s.m_nClientUnderruns > m_last.m_nClientUnderruns)
            instant(at, "stream", "client underrun", {{"client_underruns", s.m_nClientUnderruns}});
    }
    m_last = s;
    m_haveStatus = true;
}

void Timeline::addPcap(const std::string& path) {
    const std::vector<uint8_t> b = readFile(path, size_t{1} << 36, "session trace");
    // The size test comes first so that the reads at 0 and 20 stay inside the 24-byte file header.
    if (b.size() < 24 || field<uint32_t>(b, 0) != 0xA1B2C3D4u || field<uint32_t>(b, 20) != 220)
        throw ToolError(path, "not a usbmon pcap file");
    struct Open {
        double ts;
        uint32_t length;
    };
    std::map<uint64_t, Open> open;  // submissions by URB id
    // Each pipe's requests from submission to completion, in the order the pipes first appear.
    struct Request {
        double ts, end;
        nlohmann::json event;
    };
    std::vector<std::pair<std::string, std::vector<Request>>> pipes;
    size_t at = 24;
    while (at + 16 <= b.size()) {
        const uint32_t captured = field<uint32_t>(b, at + 8);
        // The furthest field read below ends at r + 56, so the 64-byte minimum keeps those reads
        // inside the record.
        if (captured < 64 || at + 16 + captured > b.size())
            throw ToolError(path, "record at offset " + std::to_string(at) + " runs past the end");
        const size_t r = at + 16;
        const uint64_t id = field<uint64_t>(b, r);
        const char type = static_cast<char>(b[r + 8]);
        const uint8_t xfer = b[r + 9], endpoint = b[r + 10];
        // Seconds and microseconds are stored apart: 2 s and 500 us give 2000500.
        const double ts = static_cast<double>(field<int64_t>(b, r + 16)) * 1e6 + field<int32_t>(b, r + 24);
        const int32_t status = field<int32_t>(b, r + 28);
        const uint32_t length = field<uint32_t>(b, r + 32);
        if (type == 'S') {
            open[id] = {ts, length};
        } else if (type == 'C') {
            auto it = open.find(id);
            // A completion whose submission was not recorded has no start time and is dropped; a
            // submission still open at the end gives no slice.
            if (it != open.end()) {
                nlohmann::json args = {{"asked", it->second.length}, {"moved", length}, {"status", status}};
                if (xfer == 0) args["start_frame"] = field<int32_t>(b, r + 52);
                const std::string pipe = pipeName(endpoint, xfer);
                auto p =
                    std::find_if(pipes.begin(), pipes.end(), [&](const auto& e) { return e.first == pipe; });
                if (p == pipes.end()) p = pipes.insert(pipes.end(), {pipe, {}});
                // The event has no tid yet: its track depends on which requests overlap, worked
                // out after the whole file is read.
                p->second.push_back({it->second.ts,
                                     ts,
                                     {{"name", (endpoint & 0x80) ? "IN request" : "OUT request"},
                                      {"ph", "X"},
                                      {"ts", it->second.ts},
                                      {"dur", ts - it->second.ts},
                                      {"pid", 1},
                                      {"args", std::move(args)}}});
                // Forgetting the id lets a later request reuse it without being paired with this
                // submission.
                open.erase(it);
            }
        }
        at += 16 + captured;
    }
    // Several requests of a pipe are in flight at once, and slices of one track must nest: each
    // request goes on the pipe's first track ("#1", "#2", ...) that is free by its submission, so
    // a pipe has as many tracks as it had requests in flight at most.
    for (auto& [pipe, requests] : pipes) {
        // Requests were collected in completion order, but the choice of tracks below needs them
        // in submission order.
        std::stable_sort(requests.begin(), requests.end(),
                         [](const Request& a, const Request& b) { return a.ts < b.ts; });
        std::vector<double> busyUntil;  // per track of the pipe
        for (Request& q : requests) {
            // Requests at 0-10, 2-12 and 10-20 get #1, #2 and #1: the third starts just as the
            // first ends, and the test is strict, so the track counts as free.
            size_t lane = 0;
            while (lane < busyUntil.size() && busyUntil[lane] > q.ts) ++lane;
            if (lane == busyUntil.size()) busyUntil.push_back(q.end);
            busyUntil[lane] = q.end;
            q.event["tid"] = track(pipe + " #" + std::to_string(lane + 1));
            m_events.push_back(std::move(q.event));
        }
    }
}

void Timeline::addMachineLog(const std::vector<kmachine::LogEntry>& log) {
    const int tid = track("DISPATCH_LEVEL: completion routines, DPCs, timers");
    for (const kmachine::LogEntry& e : log) {
        if (e.level != DISPATCH_LEVEL) continue;
        m_events.push_back(
            {{"name", e.what}, {"ph", "X"}, {"ts", micros(e.time)}, {"dur", 0}, {"pid", 1}, {"tid", tid}});
    }
}

void Timeline::write(OutputFile& out) {
    nlohmann::json events = nlohmann::json::array();
    events.push_back(
        {{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"args", {{"name", "korva session"}}}});
    for (size_t i = 0; i < m_tracks.size(); ++i)
        events.push_back({{"name", "thread_name"},
                          {"ph", "M"},
                          {"pid", 1},
                          {"tid", static_cast<int>(i + 1)},
                          {"args", {{"name", m_tracks[i]}}}});
    // The events are moved out, not copied, so the timeline is empty afterwards and size() returns
    // 0.
    for (nlohmann::json& e : m_events) events.push_back(std::move(e));
    m_events.clear();
    const nlohmann::json doc = {{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
    // With the replace handler, a name or argument that is not valid UTF-8 gets replacement
    // characters; the default handler would throw and lose the whole trace.
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    writeFile(out, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace korvatool
