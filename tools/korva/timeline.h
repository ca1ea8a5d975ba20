// The session as a timeline in the Chrome trace-event format (Perfetto, chrome://tracing), on the
// virtual clock: requests on each pipe from the usbmon trace, the machine's DISPATCH_LEVEL work,
// and what the tool saw of the stream (input blocks, client underruns, halts, recoveries).
// User mode, the machine's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/machine.h"
#include "korva_audioclient.h"

namespace korvatool {

class OutputFile;

class Timeline {
  public:
    Timeline() = default;

    // A point event on a named track of the session (time in 100 ns units).
    void instant(kmachine::Time at, const std::string& track, const std::string& name,
                 nlohmann::json args = nlohmann::json::object());
    // Compares the streaming status with the previous sample: a state that turns halted is a
    // halt, halted turning running a recovery, a higher underrun count an underrun.
    void sampleStatus(kmachine::Time at, const tStreamingStatus& status);

    // Every submission and completion of a usbmon pcap file, a slice from submission to
    // completion on one of the pipe's tracks ("pipe 0x82 isochronous IN #1", "#2", ...), one
    // for each request in flight at once, so that no two slices of a track overlap. Throws
    // ToolError naming the file when it is malformed.
    void addPcap(const std::string& path);
    // The machine's DISPATCH_LEVEL events (completion routines, DPCs, timers): each ran at one
    // instant of virtual time, so its slice has no length.
    void addMachineLog(const std::vector<kmachine::LogEntry>& log);

    // Writes {"traceEvents": [...]} and commits the file.
    void write(OutputFile& out);
    size_t size() const { return m_events.size(); }

  private:
    int track(const std::string& name);

    std::vector<nlohmann::json> m_events;
    std::vector<std::string> m_tracks;  // index + 1 is the trace's thread id
    bool m_haveStatus = false;
    tStreamingStatus m_last{};
};

}  // namespace korvatool
