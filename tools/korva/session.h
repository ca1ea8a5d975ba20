// One simulated machine for one command: the system with the product driver and the stand-in
// audio driver loaded, the bus with the device model plugged in, the driver's settings kept in
// the state folder, and the command's application process. User mode, the machine's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/bus.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/system.h"
#include "device/korvadevice.h"
#include "korva/commands.h"
#include "korva/deviceoptions.h"
#include "korvaclient.h"
#include "korvaevents.h"
#include "standin.h"

namespace korvatool {

class OutputFile;
class Timeline;
struct CheckedContainer;  // a --firmware container, checked before the machine boots

// Options of every command that runs the driver.
struct SessionOptions {
    CommonOptions common;
    std::string trace;      // usbmon pcap of the session's USB traffic; empty: none
    std::string timeline;   // trace-event JSON of the session; empty: none
    bool realtime = false;  // virtual time paced to the wall clock
    // The settings the driver saves persist in the state folder only when this is set (korva
    // settings, --save); otherwise every change is this command's alone, whatever way it ends.
    bool keepSettings = false;
    std::string firmware;  // a container uploaded once the driver runs (fxload's job); empty: none
    // The device model.
    std::string serial = "KV2600000001";
    std::string release;               // hex bcdDevice the device boots with; empty: the boot firmware's
    double driftPpm = 0;               // sample clock against the bus
    std::vector<std::string> sources;  // CH=..., checked against the stream's rate
    std::vector<std::string> midiIn;   // PORT=HEX, sent by the device once the session is up
    std::vector<std::string> events;   // CODE=HEX, likewise
    // The device model keeps every frame it plays, for play --sink; otherwise it keeps none, so a
    // long session's memory stays flat.
    bool keepDeviceOutput = false;
};
void addSessionOptions(CLI::App* cmd, SessionOptions& o);
// The WAV files --source reads, so that no output may overwrite one.
std::vector<std::string> sourceFiles(const SessionOptions& o);

// Stream settings as the driver holds them, read through the client library.
struct StreamSettings {
    tBufferSizePreset preset{};
    tLatencyInfo latency{};
};

// Counters of the device model and of the session, for the commands' reports.
struct SessionProblems {
    uint64_t verifierViolations = 0;
    uint64_t breakpoints = 0;  // the driver's failure reports that would break into a debugger
};

// Whether another korva command holds the state folder (its Session waits for it), and the line
// that says so.
bool stateInUse(const std::filesystem::path& dir);
void sayWaitingForState(const std::filesystem::path& dir);

class Session {
  public:
    // Checks every option and output, boots the machine, plugs the device and runs until the
    // driver has brought it up (uploading firmware when the device runs an older release) and
    // the application interface is there. Throws ToolError naming what failed.
    explicit Session(const SessionOptions& o);
    // Tears the machine down without saving anything when close() was not called.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Removes the device and unloads the drivers (the driver saves its settings into the state
    // folder), finishes the trace and the timeline. Throws ToolError when a file cannot be written.
    void close();

    // The parts of a machine of the command's own; a command attached to a running session has
    // none (ToolError naming what it needed).
    kmachine::Machine& machine() { return own(m_machine, "the machine"); }
    wdfsim::System& system() { return own(m_system, "the system"); }
    simusb::Bus& bus() { return own(m_bus, "the bus"); }
    korvasim::KorvaDevice& model() { return own(m_model, "the device model"); }
    // Whether the command works against a running session (korva up) instead of a machine of its
    // own: the device and the channel are then that session's, through its control socket.
    [[nodiscard]] bool attached() const { return m_attached; }
    korvaclient::Device& device() { return m_device; }
    // The event and command channel of the client library, a handle of its own.
    korvaclient::EventChannel& channel() { return m_channel; }
    Timeline* timeline() { return m_timeline.get(); }
    const SessionOptions& options() const { return m_options; }

    // The device node on the bus now (it changes when the device re-enumerates).
    wdfsim::NodeId node() const;
    // The stand-in audio driver on the device's child; null when it did not load.
    korvastandin::StandinAudioDriver* standin() const;
    // Release the device reported when it was plugged in, and the one it runs now.
    uint16_t releaseAtPlug() const { return m_releaseAtPlug; }
    bool uploaded() const { return m_uploaded; }
    // Whether the device runs the container of --firmware.
    bool userFirmware() const { return m_userFirmware; }

    StreamSettings settings();
    // Applies --source assignments (and the command's own) for a stream at rate.
    void applySources(unsigned rate, const std::vector<std::string>& extra = {});
    // Sends the --midi-in and --event messages from the device.
    void injectDeviceMessages();

    // Runs the machine for duration in 1 ms steps; after each step every step function runs
    // (clients take their blocks, the timeline samples the status). Stops early on a signal and
    // returns false then.
    using Step = std::function<void()>;
    bool run(kmachine::Time duration, const std::vector<Step>& steps = {}, bool showProgress = false);
    // Runs an attached application client's block loop for nBlocks blocks, the client waking
    // on its buffer event as a real one does; each block also goes to the timeline. Stops early
    // on a signal and returns false then; a failed loop throws ToolError with its status.
    bool runClient(korvaclient::AudioClient& client, const korvaclient::AudioClient::BlockFunction& onBlock,
                   uint64_t nBlocks, bool showProgress = false, bool alwaysProgress = false);
    // The verifier's findings and the driver's break requests so far (since the command attached,
    // against a running session).
    SessionProblems problems() const;

    // What the commands ask of the machine and the device model, in either kind of session.
    // The child device's instance path and description; empty when it has none.
    std::pair<std::string, std::string> childDevice();
    // The MIDI bytes the device received on an output port so far.
    std::vector<uint8_t> midiReceived(unsigned port);
    int64_t performanceCounter();
    int64_t performanceFrequency();
    void setDpcLatency(unsigned delayUs, unsigned jitterUs);
    // Whether the device model keeps what it plays (a --sink); off for long recordings.

    // A running session's side of those requests: one request of an attached command, carried
    // out on the machine's thread. Throws ToolError for a request it cannot serve.
    nlohmann::json serve(const nlohmann::json& request);
    // Whether a command attached to this session asked for the settings to be kept.
    [[nodiscard]] bool settingsKeptByClient() const { return m_keepAsked; }

    // Throws ToolError naming the call and the NTSTATUS with its name.
    static void check(const korvaclient::Status& s, const std::string& what);

  private:
    template <class T>
    T& own(const std::unique_ptr<T>& part, const char* what) const {
        if (!part)
            throw ToolError(what,
                            "not reachable from a command attached to a running session (korva down first)");
        return *part;
    }
    void attach(const std::string& socket);
    // One request to the running session; throws ToolError with the session's answer.
    nlohmann::json call(const nlohmann::json& request) const;
    // Boots the machine, loads the drivers, plugs the device in and brings it up.
    void boot(korvasim::DeviceConfig& config, const CheckedContainer& container);
    void bringUp();
    void uploadFirmware(const std::vector<uint8_t>& container, std::optional<uint16_t> release);
    void teardown();
    void lockState(const std::filesystem::path& dir);
    std::optional<wdfsim::NodeId> findNode() const;

    // First, so that they go last, after the system that writes the registry copy.
    struct StateLock {
        int fd = -1;  // flock held on the state folder for the whole command
        ~StateLock();
    } m_stateLock;
    struct WorkFile {
        std::string path;  // a file of this command's; removed unless renamed
        ~WorkFile();
    } m_registryWork;
    std::string m_registryFile;  // the state folder's registry
    SessionOptions m_options;
    std::unique_ptr<kmachine::Machine> m_machine;
    std::unique_ptr<wdfsim::System> m_system;
    std::unique_ptr<simusb::Bus> m_bus;
    std::unique_ptr<korvasim::KorvaDevice> m_model;
    std::unique_ptr<Timeline> m_timeline;
    WorkFile m_traceScratch;  // the trace the timeline reads when the bus cannot write --trace's own
    std::string m_tracePath;  // where the bus writes the trace; empty: no trace
    std::unique_ptr<OutputFile> m_traceFile;  // --trace
    std::unique_ptr<OutputFile> m_timelineFile;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> m_midiIn;  // port, bytes
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> m_events;  // code, payload
    simusb::PortId m_port = 0;
    kmachine::Process* m_process = nullptr;
    std::unique_ptr<kmachine::ProcessScope> m_scope;
    korvaclient::Device m_device;
    korvaclient::EventChannel m_channel;
    uint16_t m_releaseAtPlug = 0;
    bool m_uploaded = false;
    bool m_userFirmware = false;
    bool m_closed = false;
    bool m_attached = false;   // works against a running session
    bool m_keepAsked = false;  // a session: an attached command asked to keep the settings
    SessionProblems m_problemsAtAttach;
    std::atomic<uint64_t> m_violations = 0;
    simusb::PortId m_firstPort = 0;  // where the device was plugged in: a re-enumeration keeps it
};

// Stream settings a command asks for; what is not given stays as it is.
struct StreamRequest {
    std::optional<unsigned> rate;
    std::optional<unsigned> bufferSize;  // a custom size
    std::optional<int> preset;
    std::optional<unsigned> transferMs;
    bool empty() const { return !rate && !bufferSize && !preset && !transferMs; }
    // Throws UsageError naming the option and its range; run before the machine boots.
    void validate() const;
};
// --rate (-r with shortForms), --buffer-size, --preset, --transfer-ms.
void addStreamOptions(CLI::App* cmd, StreamRequest& r, bool shortForms);
// The limits of the driver's controls, checked before a machine boots.
void checkRate(unsigned rate);
void checkBufferSize(unsigned frames);
void checkTransferMs(unsigned ms);

// Changes the stream settings through the driver; warns when the driver took another buffer
// size than the one asked.
void applyStreamSettings(Session& s, const StreamRequest& r);

}  // namespace korvatool
