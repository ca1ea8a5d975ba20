// One simulated machine per command; see session.h. User mode, the machine's thread.
#include "korva/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include "control/debug.h"
#include "control/pool.h"
#include "control/verifier.h"
#include "frame/debug.h"
#include "frame/pool.h"
#include "korva/fileio.h"
#include "korva/interrupt.h"
#include "korva/live.h"
#include "korvasession.h"
#include "korva/progress.h"
#include "korva/timeline.h"
#include "korva_audiomidi.h"
#include "korva_build_ids.h"
#include "korva_firmware.h"
#include "container/desctable.h"
#include "container/image.h"
#include "korva_usbaccess.h"
#include "usbdriver/productdriver.h"

namespace korvatool {
namespace {

using kmachine::kMillisecond;
using kmachine::kSecond;

// Gives a command one device session, either on a simulated machine it boots itself or on a
// session already running on the same state folder. The constructor checks the options first, then
// attaches to the running session, or takes the folder's lock, copies the registry, opens the
// outputs and calls boot. Boot builds the machine, system, bus and device model in that order, and
// bringUp waits until the driver runs the device and opens the handles that later calls use. The
// working methods branch on m_attached, sending requests instead of touching the model. close()
// writes the outputs, keeps the settings if asked and reports problems; the destructor only tears
// down what close() did not.
constexpr const char* kDriverName = "korva";

// Each byte becomes one UTF-16 unit, which is right for ASCII alone. The callers keep to that: hex
// text, a port number in digits, or a serial instanceId has found usable.
std::u16string widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// This text must equal the hardware ID the bus reports on arrival, since boot binds the driver to
// it.
std::u16string productHardwareId() {
    char text[32];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", korvaids::kVendorId, korvaids::kProductId);
    return widen(text);
}

// The firmware's serial-number field holds 16 characters: a longer serial would change at the
// first upload, so it is refused where it is given.
constexpr size_t kMaxSerial = 16;

// The instance ID the bus driver gives a USB device: its serial number when it has one made of
// characters an instance ID may hold, otherwise a number of the port it is plugged into. The
// driver key, and so the settings, follow the instance: one set per device, kept across an
// upload's re-enumeration.
std::u16string instanceId(const std::optional<std::string>& serial, simusb::PortId port) {
    // A missing or empty serial falls back to the port, and so does one with a space, comma,
    // backslash, bar or equals sign: "AB 12" on port 1 gives "1", while "AB12" gives "AB12".
    bool usable = serial && !serial->empty();
    if (usable)
        for (char c : *serial)
            if (c <= 0x20 || c >= 0x7F || c == ',' || c == '\\' || c == '|' || c == '=') usable = false;
    return widen(usable ? *serial : std::to_string(port));
}

// Pads to at least four digits, so 0x100 prints as "0100", the form --release and the messages
// use.
std::string hex4(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", v);
    return t;
}

// A container the driver would refuse or replace at once, or one the device would not come back
// from as the product, refused before the machine boots with the reason: the driver checks the
// same things when it uploads its own.
}  // namespace

// Kept outside the unnamed namespace because Session::boot, a member of a class declared in a
// header, has it in its signature.
struct CheckedContainer {
    // Empty when no --firmware was given; boot takes that as nothing to upload.
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> release;  // of its descriptor table; none: the device keeps its identity
};

namespace {

// Checks in the order the container would be used: its format, the device and release in its
// header, where its records land, and last the descriptor table those records leave in RAM. Any
// failure throws a ToolError naming the file, before a machine exists.
CheckedContainer checkedContainer(const std::string& path) {
    // Anything over 1 MiB is refused at reading.
    std::vector<uint8_t> bytes = readFile(path, 1u << 20, "firmware container");
    const korvafw::ImageInfo info = korvafw::inspectImage(bytes);
    if (!info.ok) {
        char where[32];
        std::snprintf(where, sizeof where, "0x%zX", info.errorOffset);
        throw ToolError(path, std::string("malformed container at offset ") + where + ": " + info.error);
    }
    const std::string product = hex4(korvaids::kVendorId) + ":" + hex4(korvaids::kProductId);
    if (info.ids.vendorId != korvaids::kVendorId || info.ids.productId != korvaids::kProductId)
        throw ToolError(path, "is for " + hex4(info.ids.vendorId) + ":" + hex4(info.ids.productId) +
                                  ", the device is " + product +
                                  "; the driver refuses a container for another device");
    const auto builtIn = static_cast<int32_t>(korvaBuiltInFirmware()->m_nVersion);
    const std::string later =
        "; build it with --version " + hex4(static_cast<unsigned>(builtIn)) + " or later";
    // An equal release passes; only a smaller one is refused. The descriptor table has a release
    // of its own, compared separately below, because the device comes back with that one.
    if (info.ids.version < builtIn)
        throw ToolError(path, "release " + hex4(static_cast<unsigned>(info.ids.version)) +
                                  " is older than the driver's built-in " +
                                  hex4(static_cast<unsigned>(builtIn)) +
                                  ": the driver would replace it at the device's next start" + later);
    // The device's loader writes its RAM only; its boot code takes the identity from the table.
    std::vector<uint8_t> ram(korvafw::kControllerRamSize, 0);
    // Replays the load into a zeroed image of the RAM, in record order, so where two records
    // overlap the later one counts, as it would on the device.
    for (const korvafw::LoadRecord& r : info.records) {
        // The end is exclusive: with RAM ending at 3FFF, a record at 3FF0 of 16 bytes just fits
        // and one of 32 bytes is refused. This test must come before the copy, which would
        // otherwise write past the vector.
        if (r.address + r.length > korvafw::kControllerRamSize)
            throw ToolError(path, "record at 0x" + hex4(r.address) +
                                      " lies outside the device's RAM (0000-3FFF); its loader refuses it");
        const std::span<const uint8_t> data = korvafw::recordData(bytes, r);
        std::copy(data.begin(), data.end(), ram.begin() + r.address);
    }
    // The bytes are moved out here, so from this point only the records' addresses and lengths and
    // the RAM image are used.
    CheckedContainer c{std::move(bytes), std::nullopt};
    bool inTable = false;
    // One byte at or past the table's start is enough. With the table at 3C00, a record at 3B00 of
    // 0x200 bytes ends at 3D00 and counts; one that ends exactly at 3C00 does not.
    for (const korvafw::LoadRecord& r : info.records)
        if (r.address + r.length > korvafw::kDescTableAddress) inTable = true;
    if (!inTable) return c;  // the device boots it with the identity it has
    std::string why;
    // Bytes no record wrote are still zero in this image, so a container that touches the table
    // has to bring a complete one.
    const std::optional<korvafw::Identity> id = korvafw::readDescTable(ram, &why);
    if (!id)
        throw ToolError(
            path,
            "its data at 3C00-3FFF is not a descriptor table the device's boot code takes (" + why + ")");
    if (id->vendorId() != korvaids::kVendorId || id->productId() != korvaids::kProductId)
        throw ToolError(path, "its descriptor table names " + hex4(id->vendorId()) + ":" +
                                  hex4(id->productId()) +
                                  ": the device would come back as another product, which the driver "
                                  "does not drive");
    if (id->release() < builtIn)
        throw ToolError(path, "its descriptor table gives release " + hex4(id->release()) +
                                  ", older than the driver's built-in " +
                                  hex4(static_cast<unsigned>(builtIn)) +
                                  ": the driver would replace it at the device's next start");
    // uploadFirmware waits for the device to report this release. Without a table it stays empty
    // and any started device will do.
    c.release = id->release();
    return c;
}

// A bcdDevice written in hex, with or without 0x.
uint16_t parseRelease(const std::string& text) {
    // The prefix goes before the digits are counted: "0x0203" and "203" both pass and give 515.
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // Refuses an empty rest such as "0x" alone, and more than four digits, so that std::stoul
    // below cannot throw and its result fits 16 bits.
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("--release " + text, "expected 1 to 4 hex digits (a bcdDevice such as 0100)");
    return static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
}

// PORT=HEX or CODE=HEX.
std::pair<unsigned, std::vector<uint8_t>> parseAssignment(const std::string& text, const std::string& option,
                                                          const char* form) {
    // Splits at the first equals sign: "2=0A0B" gives the number 2 and the bytes 0A 0B. The bytes
    // are parsed first, so bad hex is reported before a bad number.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError(option + " " + text, std::string("expected ") + form);
    std::vector<uint8_t> bytes = parseHex(text.substr(eq + 1), option + " " + text);
    if (bytes.empty()) throw UsageError(option + " " + text, "no bytes");
    // The limit of 255 lets the constructor narrow the number to uint8_t without loss.
    return {parseUnsigned(text.substr(0, eq), 255, option + " " + text), std::move(bytes)};
}

}  // namespace

// CLI11 keeps references to the fields of o and fills them at parse time, so o must outlive the
// parse. The default_str texts are for the help alone: an option left out leaves its field empty,
// and the constructor then keeps the device model's own default.
void addSessionOptions(CLI::App* cmd, SessionOptions& o) {
    const std::string run = "Session options";
    cmd->add_option("--trace", o.trace, "Write the session's USB traffic as usbmon pcap (Wireshark, tshark)")
        ->group(run);
    cmd->add_option(
           "--timeline", o.timeline,
           "Write the session as Chrome trace-event JSON (Perfetto, chrome://tracing), on the virtual clock")
        ->group(run);
    cmd->add_flag("--realtime", o.realtime,
                  "Pace the simulated machine to the wall clock (free-running otherwise)")
        ->group(run);
    const std::string dev = "Device model options";
    cmd->add_option("--serial", o.serial,
                    "Serial number of the device, at most 16 characters (the firmware's serial field); the "
                    "settings persist per serial")
        ->group(dev);
    cmd->add_option(
           "--release", o.release,
           "Firmware release (hex bcdDevice) the device boots with; older than the driver's built-in "
           "one means an upload")
        ->default_str("0100")
        ->group(dev);
    cmd->add_option("--drift-ppm", o.driftPpm, "Device clock against the bus in ppm, -1000 to 1000")
        ->group(dev);
    cmd->add_option("--firmware", o.firmware,
                    "Firmware container (korva firmware build) to upload once the driver runs, as fxload "
                    "does; its release must be at least the driver's built-in one")
        ->group(dev);
    cmd->add_option(
           "--source", o.sources,
           "CH=silence|tone:FREQ[:AMP]|wav:FILE[:FILECH]|loopback[:OUTCH]: an input channel's source; "
           "channels are numbered from 0, AMP is of full scale [0.5], FILECH [0], OUTCH [CH]")
        ->default_str("silence")
        ->group(dev);
    cmd->add_option("--midi-in", o.midiIn,
                    "PORT=HEX: MIDI input the device sends once the driver runs (ports from 0)")
        ->default_str("none")
        ->group(dev);
    cmd->add_option("--event", o.events,
                    "CODE=HEX: an event (codes 2, 3, 4) the device sends once the driver runs")
        ->default_str("none")
        ->group(dev);
    addCommonOptions(cmd, o.common);
}

// Finds the files that --source assignments read, so that the constructor can declare them as
// inputs. "0=wav:take.wav:1" gives "take.wav", the part after the last colon being the channel in
// the file; sources of other kinds are passed over.
std::vector<std::string> sourceFiles(const SessionOptions& o) {
    std::vector<std::string> files;
    for (const std::string& s : o.sources) {
        const size_t at = s.find("=wav:");
        if (at == std::string::npos) continue;
        const std::string rest = s.substr(at + 5);
        const size_t colon = rest.rfind(':');
        files.push_back(colon == std::string::npos ? rest : rest.substr(0, colon));
    }
    return files;
}

// Turns a failed status into a ToolError, which main prints as one line with exit status 1. An ok
// status passes silently, so calls can be wrapped in it directly.
void Session::check(const korvaclient::Status& s, const std::string& what) {
    if (!s.ok()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(s.code));
        throw ToolError(what, std::string("failed with ") + code + " (" + s.name() + ")");
    }
}

// A throw from here means ~Session does not run. What has been acquired by then is released by the
// members' own destructors, among them WorkFile and StateLock; after boot begins, by the explicit
// teardown below.
Session::Session(const SessionOptions& o) : m_options(o) {
    // Every option and output is checked before the machine boots.
    korvasim::DeviceConfig config;
    config.driftPpb = driftPpb(o.driftPpm);
    if (o.serial.size() > kMaxSerial)
        throw UsageError("--serial", "at most 16 characters (the firmware's serial field), not " +
                                         std::to_string(o.serial.size()));
    for (char c : o.serial)
        if (c < 0x20 || c > 0x7E) throw UsageError("--serial", "printable ASCII characters only");
    // An empty serial is passed on as no serial at all, which makes instanceId use the port
    // number.
    config.serial = o.serial.empty() ? std::nullopt : std::optional<std::string>(o.serial);
    if (!o.release.empty()) config.release = parseRelease(o.release);
    for (const std::string& m : o.midiIn) {
        auto [port, bytes] = parseAssignment(m, "--midi-in", "PORT=HEX");
        // Checked against the model's own port count. The parsed messages are held until
        // injectDeviceMessages sends them, in the order given.
        if (port >= config.midiInPorts)
            throw UsageError("--midi-in " + m, "the device has one MIDI input port, 0");
        m_midiIn.emplace_back(static_cast<uint8_t>(port), std::move(bytes));
    }
    for (const std::string& e : o.events) {
        auto [code, bytes] = parseAssignment(e, "--event", "CODE=HEX");
        if (code < 2 || code > 4 || bytes.size() > 511)
            throw UsageError("--event " + e, "events have codes 2, 3 and 4 and at most 511 bytes");
        m_events.emplace_back(static_cast<uint8_t>(code), std::move(bytes));
    }
    // Input files are declared before any OutputFile is made, so that an output naming one of them
    // can be told apart from a harmless path.
    for (const std::string& f : sourceFiles(o)) declareInput(f);
    CheckedContainer container;
    if (!o.firmware.empty()) {
        declareInput(o.firmware);
        container = checkedContainer(o.firmware);
    }
    const std::filesystem::path state = stateDirectory(o.common);
    // Attaching returns before the lock, the registry copy and the outputs, so an attached session
    // has no machine, system, bus or model. Methods that use those must test m_attached first.
    if (std::optional<std::string> socket = runningSession(state)) {
        attach(*socket);
        return;
    }
    const std::filesystem::path registry = state / "registry";
    // The state folder's files are this command's own; no output may replace them.
    declareInput(registry.string());
    declareInput((state / "lock").string());
    // Taken before the registry is examined or copied. Otherwise another command could replace it
    // in between, and this one would start from settings already out of date.
    lockState(state);
    if (std::filesystem::exists(registry)) {
        // The driver's few keys take a few kilobytes; anything else in its place is refused
        // before it is read.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(registry, ec))
            throw ToolError(registry.string(), "is not a regular file");
        if (std::filesystem::file_size(registry, ec) > (1u << 20))
            throw ToolError(registry.string(),
                            "larger than 1048576 bytes, more than the driver's settings take");
        // A trial load into an object of its own, so that a damaged file is reported here with its
        // reason and not later as a driver that fails to start.
        wdfsim::Registry check(registry);
        std::string why;
        if (!check.load(&why)) {
            const std::string lead = registry.string() + ":";
            throw ToolError(registry.string(),
                            why.rfind(lead, 0) == 0 ? "line " + why.substr(lead.size()) : why);
        }
    }
    // The driver writes into this command's own copy; close() renames it over the registry when
    // the settings are to be kept, any other end leaves the registry as it was.
    m_registryFile = registry.string();
    {
        // Made in the state folder itself, so that close() can rename it over the registry within
        // one file system; rename fails across two. With no registry yet the copy stays empty and
        // the driver starts without settings.
        std::string work = (state / ".registry.XXXXXX").string();
        const int fd = mkstemp(work.data());
        if (fd < 0)
            throw ToolError(state.string(), std::string("cannot create a file: ") + std::strerror(errno));
        ::close(fd);
        // From here the WorkFile removes the copy on any exit by exception, and registerUnfinished
        // records it for an end that runs no destructors.
        m_registryWork.path = work;
        registerUnfinished(work);
        std::error_code ec;
        if (std::filesystem::exists(registry))
            std::filesystem::copy_file(registry, work, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) throw ToolError(registry.string(), "cannot be read: " + ec.message());
    }
    // When neither a trace nor a timeline is asked for, m_tracePath stays empty and boot starts no
    // trace.
    if (!o.trace.empty()) m_traceFile = std::make_unique<OutputFile>(o.trace);
    if (!o.timeline.empty()) {
        m_timelineFile = std::make_unique<OutputFile>(o.timeline);
        m_timeline = std::make_unique<Timeline>();
    }
    // The bus writes the trace into the file's temporary; a trace written in place (standard
    // output, a FIFO) streams as the session goes. The timeline reads the pipes' requests back from
    // a trace: without --trace, or with one that cannot be read back, the bus writes a scratch
    // file of this command's, copied to the trace at the end.
    if (m_traceFile && (!m_traceFile->inPlace() || !m_timeline)) {
        // With --trace to a regular file the timeline can read this same temporary back, so no
        // scratch file is needed even when both are asked for.
        m_tracePath = m_traceFile->writePath();
    } else if (m_timeline) {
        std::string scratch = (std::filesystem::temp_directory_path() / "korva-trace.XXXXXX").string();
        const int fd = mkstemp(scratch.data());
        if (fd < 0)
            throw ToolError(std::filesystem::temp_directory_path().string(),
                            std::string("cannot create a file: ") + std::strerror(errno));
        ::close(fd);
        m_traceScratch.path = scratch;
        registerUnfinished(scratch);
        // Equal to m_traceScratch.path in this case, and close() uses that equality to tell that
        // the trace must still be copied to its output.
        m_tracePath = scratch;
    }

    // A failure from here on tears down in the order the destructor does, before the members go.
    try {
        boot(config, container);
    } catch (...) {
        // Without this the members would be destroyed in reverse order of declaration, whatever
        // the handles and drivers need.
        teardown();
        throw;
    }
}

// Builds the parts in the order they depend on each other: machine, system, bus, drivers, model.
// The drivers are bound and loaded before bringUp plugs the device, so that its arrival finds
// them.
void Session::boot(korvasim::DeviceConfig& config, const CheckedContainer& container) {
    const SessionOptions& o = m_options;
    kmachine::Config mc;
    mc.seed = o.common.seed;
    mc.mode = o.realtime ? kmachine::RunMode::Paced : kmachine::RunMode::FreeRunning;
    // The log is recorded only for a timeline, the one thing that reads it, in close().
    mc.recordLog = m_timeline != nullptr;
    m_machine = std::make_unique<kmachine::Machine>(mc);
    // A finding is printed and counted but does not stop the run; close() turns a count above zero
    // into a failure.
    m_machine->verifier().setHandler([this](const kmachine::Violation& v) {
        ++m_violations;
        std::fprintf(stderr, "korva: verifier: %s\n", v.text().c_str());
    });
    // These debug settings are globals of the process, not of the session, so they are set afresh
    // and old entries and breakpoint counts are cleared before the driver loads.
    g_nDebugLevel = o.common.debugLevel;
    g_bBreakOnError = false;
    kdebug::clear();
    kdebug::resetBreakpoints();
    kdebug::setEcho(o.common.debugLevel > 0 ? stderr : nullptr);

    wdfsim::System::Options so;
    so.registryFile = m_registryWork.path;
    m_system = std::make_unique<wdfsim::System>(so);
    m_bus = std::make_unique<simusb::Bus>();
    if (!m_tracePath.empty()) {
        std::string why;
        if (!m_bus->startTrace(m_tracePath, why))
            throw ToolError(m_traceFile ? m_traceFile->path() : m_tracePath, why);
    }
    m_bus->connectSystem(*m_system, true);
    // Runs on each arrival, including the one after an upload. It reads m_model, so the model must
    // exist before anything is plugged.
    m_bus->onArrival = [this](simusb::PortId port, const std::u16string& hardwareId) {
        // Port 0 stands for none yet. Keeping the first port keeps the instance: a device without
        // a usable serial that arrives on port 1 and returns on port 2 is instance "1" both times
        // and finds its settings again.
        if (m_firstPort == 0) m_firstPort = port;
        const wdfsim::NodeId n = m_system->reportDevice(
            hardwareId + u"\\" + instanceId(m_model->config().serial, m_firstPort), {hardwareId});
        m_bus->bindNode(n, port);
        (void)m_system->start(n);  // a failing start is the driver's outcome, reported by bringUp
    };
    m_system->bindHardwareId(productHardwareId(), kDriverName);
    m_system->bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
    Session::check({m_system->loadDriver(kDriverName, DriverEntry)}, "loading the driver");
    Session::check({m_system->loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry)},
                   "loading the stand-in audio driver");
    // config is moved from here; its values are read back through m_model->config() afterwards.
    m_model = std::make_unique<korvasim::KorvaDevice>(std::move(config));
    m_model->audio().setKeepOutput(m_options.keepDeviceOutput);
    // Noted before bringUp, during which the driver may replace an older release, so the release
    // the device was plugged with would be lost.
    m_releaseAtPlug = m_model->config().release;
    bringUp();
    if (!container.bytes.empty()) uploadFirmware(container.bytes, container.release);
}

// What fxload does, through the driver's vendor-request control: hold the controller's CPU,
// write every load record into its RAM (the serial placeholder patched as the driver patches
// it), let it run. The device re-enumerates with the container's descriptors.
void Session::uploadFirmware(const std::vector<uint8_t>& container, std::optional<uint16_t> release) {
    const korvafw::ImageInfo info = korvafw::inspectImage(container);
    // The driver's control takes one buffer, the request header followed directly by the data. A
    // failed write throws with the address it was meant for.
    auto write = [this](uint16_t address, const uint8_t* data, uint16_t length) {
        std::vector<uint8_t> in(sizeof(tControlRequest) + length);
        tControlRequest r{};
        r.m_nDirection = eUsbDirectionHostToDevice;
        r.m_nRequestType = eUsbRequestTypeVendor;
        r.m_nRecipient = eUsbRecipientDevice;
        r.m_nRequest = 0xA0;  // the controller's memory
        r.m_nValue = address;
        r.m_nLength = length;
        std::memcpy(in.data(), &r, sizeof r);
        std::memcpy(in.data() + sizeof r, data, length);
        uint32_t n = 0;
        check(m_device.control(IOCTL_USB_CONTROL_TRANSFER, in.data(), static_cast<uint32_t>(in.size()),
                               nullptr, 0, &n),
              m_options.firmware + ": writing the controller's memory at 0x" + hex4(address));
    };
    // The placeholder's 16 UTF-16 characters become the serial number, zero-filled.
    std::vector<uint8_t> placeholder, serial(2 * kFirmwareSerialChars, 0);
    for (size_t i = 0; i < kFirmwareSerialChars; ++i) {
        placeholder.insert(placeholder.end(), {static_cast<uint8_t>(kFirmwareSerialPlaceholder[i]), 0});
        if (i < m_options.serial.size()) serial[2 * i] = static_cast<uint8_t>(m_options.serial[i]);
    }
    // fxload runs with the right to load drivers; the tool's process holds it for the upload only.
    struct LoaderRight {
        kmachine::Process* p;
        explicit LoaderRight(kmachine::Process* process) : p(process) {
            if (p) p->setPrivilege(SE_LOAD_DRIVER_PRIVILEGE, true);
        }
        ~LoaderRight() {
            if (p) p->setPrivilege(SE_LOAD_DRIVER_PRIVILEGE, false);
        }
    } right(m_process);
    const uint8_t hold = 0x01, run = 0x00;
    // A copy, not a reference: the counters run from the device's start and may already include
    // the driver's own upload, so only their growth says anything about this one.
    const korvasim::LoaderCounters before = m_model->loaderCounters();
    // The CPU is held for the whole load, since it would otherwise run memory that is half old and
    // half new.
    write(kFirmwareCpuControlAddress, &hold, 1);
    for (const korvafw::LoadRecord& rec : info.records) {
        const std::span<const uint8_t> d = korvafw::recordData(container, rec);
        // Patched in a copy, leaving the container's bytes as read. The placeholder is found only
        // when it lies whole within one record, and the first match in a record is replaced.
        std::vector<uint8_t> data(d.begin(), d.end());
        auto at = std::search(data.begin(), data.end(), placeholder.begin(), placeholder.end());
        if (at != data.end()) std::copy(serial.begin(), serial.end(), at);
        write(rec.address, data.data(), rec.length);
    }
    // The model counts refusals on its own, so they are checked before the CPU is let run on an
    // incomplete image.
    const uint64_t refused = m_model->loaderCounters().refusedWrites - before.refusedWrites;
    if (refused != 0)
        throw ToolError(m_options.firmware,
                        "the device's loader refused " + std::to_string(refused) + " of its writes");
    write(kFirmwareCpuControlAddress, &run, 1);
    // The device leaves the bus and comes back running the container, with the identity of its
    // descriptor table; a container without one keeps the table the device's RAM holds.
    m_channel.close();
    m_device.close();
    // Five seconds of the machine's clock; the loop advances it a millisecond at a time.
    const kmachine::Time deadline = m_machine->now() + 5 * kSecond;
    for (;;) {
        const korvasim::LoaderCounters& now = m_model->loaderCounters();
        if (now.bootFailures > before.bootFailures)
            throw ToolError(m_options.firmware,
                            "the device's boot code found no valid descriptor table at 3C00 "
                            "and did not start it");
        std::optional<wdfsim::NodeId> n = findNode();
        // The growth in re-enumerations matters: right after the run write the old node may still
        // be started with its interface present, and would otherwise pass for the new one.
        if (now.reenumerations > before.reenumerations && n &&
            m_system->state(*n) == wdfsim::DeviceState::Started &&
            !m_system->interfaces(korvaclient::kDeviceInterfaceGuid).empty()) {
            // When the container gave a release, a device running another one is waited out until
            // the deadline, whose message names the release it does run.
            if (!release || m_model->currentRelease() == *release) break;
        }
        if (m_machine->now() >= deadline)
            throw ToolError(m_options.firmware,
                            "the device did not come back " +
                                (release ? "running release " + hex4(*release) : std::string("started")) +
                                " within 5 s (it runs " + hex4(m_model->currentRelease()) + ")");
        m_machine->runFor(kMillisecond);
    }
    m_machine->runFor(5 * kMillisecond);
    m_uploaded = true;
    m_userFirmware = true;
    check(m_device.open(), "opening the device");
    check(m_channel.open(), "opening the device's event channel");
}

// Plugs the device and runs the machine until the driver has started it on a release it accepts,
// then opens the handles. The process is created only then, as nothing before it needs one.
void Session::bringUp() {
    m_port = m_bus->plug(*m_model);
    if (m_port == 0) throw ToolError("device", "the bus refused its descriptors");
    const uint16_t builtIn = static_cast<uint16_t>(korvaBuiltInFirmware()->m_nVersion);
    const kmachine::Time deadline = m_machine->now() + 5 * kSecond;
    // The node, its state and the interface are looked up afresh each time, because an upload by
    // the driver replaces the node while this waits.
    auto ready = [&] {
        std::optional<wdfsim::NodeId> n = findNode();
        if (!n || m_system->state(*n) != wdfsim::DeviceState::Started) return false;
        if (m_system->interfaces(korvaclient::kDeviceInterfaceGuid).empty()) return false;
        // An older release is replaced; once the new one runs, its start is the one that counts.
        return m_model->currentRelease() >= builtIn || m_model->loaderCounters().bootFailures > 0;
    };
    while (!ready()) {
        if (m_machine->now() >= deadline) {
            std::optional<wdfsim::NodeId> n = findNode();
            if (!n) throw ToolError("device", "no device node after 5 s");
            korvaclient::Status s{m_system->lastStatus(*n)};
            throw ToolError("device", std::string("the driver did not start it (") +
                                          wdfsim::deviceStateName(m_system->state(*n)) + ", " + s.name() +
                                          ")");
        }
        m_machine->runFor(kMillisecond);
    }
    m_machine->runFor(5 * kMillisecond);  // the child device and its audio driver follow
    // The controller's CPU is restarted only by an upload, so any start counted by now means the
    // driver replaced the firmware.
    m_uploaded = m_model->loaderCounters().cpuStarts > 0;
    m_process = &m_machine->createProcess(64);
    // The handles opened next need a current process; teardown drops this scope only after they
    // are closed.
    m_scope = std::make_unique<kmachine::ProcessScope>(m_process);
    check(m_device.open(), "opening the device");
    check(m_channel.open(), "opening the device's event channel");
}

// Goes from the model to its current port and from there to the node, so the result should not be
// kept across an upload. Empty while the device is between leaving and coming back.
std::optional<wdfsim::NodeId> Session::findNode() const {
    // A re-enumeration plugs the device in again, on a port of its own.
    simusb::PortId port = 0;
    // The loop stops at the first port holding this very model, compared by address.
    for (simusb::PortId p = 1; p <= 64 && port == 0; ++p)
        if (m_bus->connected(p) && m_bus->device(p) == m_model.get()) port = p;
    if (port == 0) return std::nullopt;
    // A node in state Removed is passed over, as the node of an earlier plug may still be listed.
    for (wdfsim::NodeId n : m_system->nodes())
        if (m_bus->portOfNode(n) == port && m_system->state(n) != wdfsim::DeviceState::Removed) return n;
    return std::nullopt;
}

// For callers that cannot go on without the device: what findNode reports as empty is an error
// here.
wdfsim::NodeId Session::node() const {
    std::optional<wdfsim::NodeId> n = findNode();
    if (!n) throw ToolError("device", "not present");
    return *n;
}

korvastandin::StandinAudioDriver* Session::standin() const {
    std::optional<wdfsim::NodeId> n = findNode();
    if (!n) return nullptr;
    for (wdfsim::NodeId child : m_system->children(*n)) {
        WDFDEVICE h = m_system->functionDevice(child);
        if (h == nullptr) continue;
        if (korvastandin::StandinAudioDriver* s = korvastandin::standinForDevice(h)) return s;
    }
    return nullptr;
}

// Asks the driver each time and keeps nothing, so the result reflects a change made since the last
// call.
StreamSettings Session::settings() {
    StreamSettings s;
    check(m_device.getBufferSize(s.preset), "reading the buffer size");
    check(m_device.getLatency(s.latency), "reading the latency");
    return s;
}

void Session::applySources(unsigned rate, const std::vector<std::string>& extra) {
    std::vector<std::string> all = extra;
    // Later assignments replace earlier ones for the same channel: with "0=silence" in extra and
    // "0=tone:440" from the user, channel 0 ends with the tone.
    all.insert(all.end(), m_options.sources.begin(), m_options.sources.end());  // the user's win
    if (m_attached) {
        for (std::string& text : all) {
            (void)parseSource(text, rate);  // refused here, not there
            // The running session may have another working directory, so a relative WAV path would
            // name a different file there.
            text = absoluteSource(text);
        }
        if (!all.empty()) (void)call({{"op", "sources"}, {"rate", rate}, {"sources", all}});
        return;
    }
    for (const std::string& text : all) {
        ChannelSource setting = parseSource(text, rate);
        applySource(m_model->audio(), setting);
    }
}

void Session::injectDeviceMessages() {
    if (m_attached) {
        // Each message travels as a pair of number and byte list: --midi-in 0=903C64 becomes [0,
        // [144, 60, 100]]. With neither kind given nothing is sent.
        nlohmann::json midi = nlohmann::json::array(), events = nlohmann::json::array();
        for (const auto& [port, bytes] : m_midiIn) midi.push_back({port, bytes});
        for (const auto& [code, bytes] : m_events) events.push_back({code, bytes});
        if (!midi.empty() || !events.empty())
            (void)call({{"op", "inject"}, {"midi", midi}, {"events", events}});
        return;
    }
    for (const auto& [port, bytes] : m_midiIn)
        if (!m_model->injectMidiInput(port, bytes))
            throw ToolError("--midi-in", "the device could not send it");
    for (const auto& [code, bytes] : m_events)
        if (!m_model->injectEvent(code, bytes)) throw ToolError("--event", "the device could not send it");
}

// Runs in steps of one simulated millisecond, calling each step after it, and returns false when
// interrupted, leaving the caller to decide what follows. A fraction of a millisecond in the
// duration is dropped.
bool Session::run(kmachine::Time duration, const std::vector<Step>& steps, bool showProgress) {
    const uint64_t total = static_cast<uint64_t>(duration / kMillisecond);
    GracefulStop graceful;
    // A length of 0 makes Progress show nothing, which is how display is switched off here and in
    // runClient.
    Progress progress(showProgress ? total : 0);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t ms = 0; ms < total; ++ms) {
        if (interruptRequested()) {
            progress.done();
            return false;
        }
        // A running session's machine follows the wall clock on its own.
        if (m_attached)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
        else
            m_machine->runFor(kMillisecond);
        for (const Step& step : steps) step();
        if (m_timeline) {
            tStreamingStatus status{};
            if (m_device.getStatus(status).ok()) m_timeline->sampleStatus(m_machine->now(), status);
        }
        progress.at(ms + 1);
    }
    progress.done();
    return true;
}

// Like run, but measured in blocks and driven by the client's own loop. Returns false on an
// interrupt between chunks; a failed block loop throws.
bool Session::runClient(korvaclient::AudioClient& client,
                        const korvaclient::AudioClient::BlockFunction& onBlock, uint64_t nBlocks,
                        bool showProgress, bool alwaysProgress) {
    const uint32_t rate = settings().latency.m_nSampleRate;
    const uint64_t frames = client.framesPerBlock();
    GracefulStop graceful;
    Progress progress(showProgress && rate != 0 ? nBlocks * frames * 1000 / rate : 0, alwaysProgress);
    korvaclient::AudioClient::BlockFunction each = onBlock;
    if (m_timeline) {
        // Wraps the caller's function to mark each block on the timeline first. It captures by
        // reference, which holds because it is used only within this call.
        each = [&](const korvaclient::Block& b) {
            m_timeline->instant(m_machine->now(), "application client", "input block",
                                {{"number", b.m_nNumber}});
            onBlock(b);
        };
    }
    // Chunks of about 10 ms, so that a signal or the progress display is seen between them.
    const uint64_t chunk = std::max<uint64_t>(1, rate / 100 / std::max<uint64_t>(frames, 1));
    for (uint64_t done = 0; done < nBlocks;) {
        if (interruptRequested()) {
            progress.done();
            return false;
        }
        const uint64_t n = std::min(chunk, nBlocks - done);
        const uint64_t before = client.stats().m_nBlocks;
        check(client.run(each, n, 1000), "the application client's block loop");
        // Advances by the blocks the client counted, not by the number asked for, so a round that
        // delivers fewer is made up by the next.
        done += client.stats().m_nBlocks - before;
        if (m_timeline) {
            tStreamingStatus status{};
            if (m_device.getStatus(status).ok()) m_timeline->sampleStatus(m_machine->now(), status);
        }
        if (rate != 0) progress.at(done * frames * 1000 / rate);
    }
    progress.done();
    return true;
}

SessionProblems Session::problems() const {
    if (m_attached) {
        // The running session counts over its whole life, so the counts found at attach are
        // subtracted: 3 findings then and 5 now make 2 for this command.
        const nlohmann::json r = call({{"op", "problems"}});
        return {r.at("violations").get<uint64_t>() - m_problemsAtAttach.verifierViolations,
                r.at("breakpoints").get<uint64_t>() - m_problemsAtAttach.breakpoints};
    }
    return {m_violations, kdebug::breakpoints()};
}

// Ends a session that went well enough to be judged; a second call does nothing. Outputs are
// finished first and problems thrown last, so a failing run still leaves its trace and timeline to
// look into.
void Session::close() {
    if (m_closed) return;
    if (m_attached) {
        m_closed = true;
        const bool keep = m_options.keepSettings;
        // Asked, like the keep request below, while the connection still stands; disconnectSession
        // comes after both.
        const SessionProblems p = problems();
        if (keep) (void)call({{"op", "keep"}});
        m_channel.close();
        m_device.close();
        korvaclient::disconnectSession();
        if (p.verifierViolations != 0)
            throw ToolError("driver", std::to_string(p.verifierViolations) +
                                          " verifier findings (see the session's log)");
        return;
    }
    m_channel.close();
    m_device.close();
    // Gives the machine time to finish what closing the handles set off before the system shuts
    // down.
    m_machine->runFor(5 * kMillisecond);
    std::string why;
    const bool saved = m_system->shutdown(&why);
    // The system goes before the pool is counted, since blocks the drivers still rightly hold
    // would otherwise look like leaks. The bus stays for now, to end the trace.
    m_system.reset();
    m_bus->stopTrace();
    const uint64_t leaked = kpool::outstanding(QV::DRV::kPoolTag).blocks;
    std::vector<kmachine::LogEntry> log;
    // Copied out because teardown destroys the machine that holds it.
    if (m_timeline) log = m_machine->log();
    teardown();
    if (m_timeline) {
        m_timeline->addPcap(m_tracePath);
        m_timeline->addMachineLog(log);
        m_timeline->write(*m_timelineFile);
    }
    if (m_traceFile) {
        if (m_tracePath == m_traceScratch.path) copyInto(*m_traceFile, m_tracePath);
        m_traceFile->commit();
    }
    // Checked before the rename, so settings that were not saved completely never replace the
    // registry.
    if (!saved) throw ToolError("--state", "the driver's settings were not saved: " + why);
    if (m_options.keepSettings) {
        if (std::rename(m_registryWork.path.c_str(), m_registryFile.c_str()) != 0)
            throw ToolError(m_registryFile, std::string("cannot replace: ") + std::strerror(errno));
        // The file now has its final name. Clearing the path leaves the WorkFile nothing to
        // delete; if the rename failed, the path is still set and the copy is removed.
        unregisterUnfinished(m_registryWork.path);
        m_registryWork.path.clear();
    }
    // Leaks and verifier findings fail the command after its settings are kept, so they do not
    // undo what the user set.
    if (leaked != 0)
        throw ToolError("driver", std::to_string(leaked) + " pool blocks left after the device was removed");
    if (m_violations != 0)
        throw ToolError("driver", std::to_string(m_violations) + " verifier findings (above)");
}

// Handles first (they need the process and the machine), then the system, which removes the
// device and unloads the drivers, then the bus, the device model and the machine.
void Session::teardown() {
    // Set first, so that the destructor does not repeat the teardown after a failed boot or a
    // finished close().
    m_closed = true;
    if (m_attached) {
        m_channel.close();
        m_device.close();
        korvaclient::disconnectSession();
        return;
    }
    // A boot that failed early may have no machine, and the handles are then not touched. The
    // resets below are harmless on members never made.
    if (m_machine) {
        m_channel.close();
        m_device.close();
    }
    m_system.reset();
    m_scope.reset();
    m_bus.reset();
    m_model.reset();
    m_machine.reset();
    kdebug::setEcho(nullptr);
}

// An empty path means no file was made or close() has put it in place. Otherwise the file and a
// neighbour named with .tmp are removed; unlink on one that does not exist just fails.
Session::WorkFile::~WorkFile() {
    if (path.empty()) return;
    unlink(path.c_str());
    unlink((path + ".tmp").c_str());
    unregisterUnfinished(path);
}

Session::StateLock::~StateLock() {
    if (fd >= 0) ::close(fd);  // releases the lock
}

void sayWaitingForState(const std::filesystem::path& dir) {
    std::fprintf(stderr, "korva: waiting for another korva command using %s\n", dir.string().c_str());
}

// Answers without waiting and without creating the lock file. The result is a snapshot: another
// command may take or release the lock right after.
bool stateInUse(const std::filesystem::path& dir) {
    const int fd = open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;  // no command has used the folder yet
    // Only EWOULDBLOCK means another holder. If the lock was free this call has just taken it, and
    // the close below gives it back.
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

// Two commands on one state folder would each start from the same settings and the later
// would undo the earlier: the second waits for the first.
void Session::lockState(const std::filesystem::path& dir) {
    const std::string file = (dir / "lock").string();
    // Stored in m_stateLock at once, so the descriptor, and with it the lock, is released however
    // the session ends.
    m_stateLock.fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_stateLock.fd < 0) throw ToolError(file, std::string("cannot open: ") + std::strerror(errno));
    // Tried without blocking first, so that the waiting message appears only when the lock was not
    // to be had at once.
    if (flock(m_stateLock.fd, LOCK_EX | LOCK_NB) == 0) return;
    sayWaitingForState(dir);
    // A signal can break off the wait with EINTR, in which case it is taken up again; any other
    // error ends the command.
    while (flock(m_stateLock.fd, LOCK_EX) != 0)
        if (errno != EINTR) throw ToolError(file, std::string("cannot lock: ") + std::strerror(errno));
}

// Reached with m_closed unset when a command fails or is interrupted before close(). The registry
// then stays as it was, because only close() renames the working copy over it.
Session::~Session() {
    if (!m_closed) teardown();
}

}  // namespace korvatool
