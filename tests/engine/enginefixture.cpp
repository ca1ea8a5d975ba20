// The engine's test machine: the recording model, the test driver and the fixture.
#include "enginefixture.h"

#include "control/debug.h"
#include "control/faults.h"
#include "control/pool.h"
#include "datapathrules.h"
#include "frame/debug.h"
#include "frame/driver.h"
#include "korva_build_ids.h"

namespace enginetest {

// Sets up a simulated machine in which a driver creating TestAudioDevice objects is loaded and a
// RecordingModel is plugged into the bus. A test writes its wishes into g_world before bringUp;
// the device, the model and KSAudioDriver read them there and write back what they saw. SetUp
// loads and binds the driver, bringUp plugs the model and connects the audio driver, and
// startWithKSClient starts the stream. While it runs, the model counts the frames it sends and
// KSAudioDriver those it receives, so a test can compare the two ends.
EngineWorld g_world;

// Only forgets the device and model pointers; their owners destroy them. A test that loops over
// cases unplugs first, calls this, and then sets its rate and transfer length, because both return
// to 48000 and 1 here.
void EngineWorld::reset() {
    pDevice = nullptr;
    pModel = nullptr;
    nSampleRate = 48000;
    nUSBBufferMS = 1;
    bInputPipe = true;
    deviceStartStatus = STATUS_SUCCESS;
    onDeviceStart = nullptr;
    deviceStartTimes.clear();
    nDeviceStarts = 0;
    nDeviceStops = 0;
    nDevicesDestroyed = 0;
    nWireFormat = QV::DRV::eWireFormatKorva2;
    bInitStreamingResult = false;
    bPipesSet = false;
    nKSFramesIn = 0;
    nKSFramesAsked = 0;
    nKSSample = 0x123456;
}

namespace {

constexpr char kDriverName[] = "enginetest";

// The control channel's streaming command: code, rate code (0xFF: off), packet size.
constexpr uint8_t kStreamingCommand = 0x09;
constexpr uint8_t kStreamingOff = 0xFF;

// The text is 21 characters, so it fits the buffer with its terminator, and being plain ASCII it
// can be widened one character at a time.
std::u16string hardwareId() {
    char text[32];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", korvaids::kVendorId, korvaids::kProductId);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

class TestDriver : public QV::DRV::Driver {
  public:
    // The constructor publishes the new object in g_world.pDevice, which is how the fixture
    // reaches a device it did not create itself.
    [[nodiscard]] QV::DRV::Device* createDevice() override { return new TestAudioDevice(); }
};

NTSTATUS driverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<TestDriver>(pDriverObject, pRegistryPath);
}

}  // namespace

simusb::Bytes RecordingModel::configurationDescriptor(uint8_t index) {
    simusb::Bytes bytes = KorvaDevice::configurationDescriptor(index);
    if (g_world.bInputPipe || bytes.size() < 4) return bytes;
    // Drops the endpoint descriptor of 0x82 with the class-specific ones that follow it, and counts
    // it out of its interface descriptor and of the total length.
    simusb::Bytes out;
    // Offset in out, not in bytes, of the interface descriptor copied last; the two offsets differ
    // once something has been dropped.
    size_t nInterface = SIZE_MAX;
    bool bSkipping = false;
    // A length below 2 ends the walk, since a zero would never advance i, and so does a descriptor
    // that would run past the end.
    for (size_t i = 0; i + 1 < bytes.size() && bytes[i] >= 2 && i + bytes[i] <= bytes.size(); i += bytes[i]) {
        const uint8_t nType = bytes[i + 1];
        if (nType == 0x05)
            bSkipping = bytes[i] >= 3 && bytes[i + 2] == KorvaDevice::kEpAudioIn;
        else if (nType == 0x04)
            bSkipping = false;
        // The flag stays set over the class-specific descriptors after the endpoint, until the
        // next endpoint or interface descriptor decides again. Only the endpoint descriptor itself
        // lowers the interface's endpoint count, at byte 4.
        if (bSkipping) {
            if (nType == 0x05 && nInterface != SIZE_MAX) --out[nInterface + 4];
            continue;
        }
        if (nType == 0x04) nInterface = out.size();
        out.insert(out.end(), bytes.begin() + ptrdiff_t(i), bytes.begin() + ptrdiff_t(i + bytes[i]));
    }
    // The total length is little-endian at bytes 2 and 3: 0x0123 is stored as 0x23, 0x01.
    out[2] = uint8_t(out.size());
    out[3] = uint8_t(out.size() >> 8);
    return out;
}

// Counts and hooks run before the base class sees the command, so onDeviceStart runs before the
// model has acted on the start.
void RecordingModel::bulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
    if (endpoint == kEpControlOut && data.size() >= 2 && data[0] == kStreamingCommand) {
        if (data[1] == kStreamingOff) {
            ++g_world.nDeviceStops;
        } else {
            ++g_world.nDeviceStarts;
            g_world.deviceStartTimes.push_back(kmachine::Machine::current().now());
            if (g_world.onDeviceStart) g_world.onDeviceStart();
            // Has to be armed before the base class handles the command below, or the reply would
            // already be out. Any status but success has this same effect; its value is not passed
            // on.
            if (g_world.deviceStartStatus != STATUS_SUCCESS) setReplyFault(korvasim::ReplyFault::Drop, 1);
        }
    }
    KorvaDevice::bulkOut(endpoint, data);
}

size_t RecordingModel::isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) {
    const size_t n = KorvaDevice::isoIn(endpoint, frame, microframe, out);
    const uint64_t m = uint64_t(frame) * 8 + microframe;
    if (record) ins.push_back({m, n});
    auto mark = m_marks.find(m);
    // Stored before this packet is added, so a mark excludes its own microframe. With 6 frames in
    // each packet and the first at 800, marks at 800 and 802 hold 0 and 12.
    if (mark != m_marks.end()) mark->second = m_nFramesIn;
    m_recent.emplace_back(m, m_nFramesIn);
    // 4096 microframes are 512 ms of polling; an older position can be looked up only if it was
    // marked.
    if (m_recent.size() > 4096) m_recent.pop_front();
    m_nFramesIn += n / audio().frameBytes();
    m_nNextIn = m + 1;
    return rewriteIn ? rewriteIn(out, n) : n;
}

// Tries the marks, then the next microframe to be polled, which has no entry yet, then the recent
// ones. A mark not yet polled still holds UINT64_MAX, so ask only after the stream has passed it.
uint64_t RecordingModel::framesBefore(uint64_t microframe) const {
    auto mark = m_marks.find(microframe);
    if (mark != m_marks.end()) return mark->second;
    if (microframe == m_nNextIn) return m_nFramesIn;
    for (const auto& [m, before] : m_recent)
        if (m == microframe) return before;
    ADD_FAILURE() << "microframe " << microframe << " was neither marked nor polled lately";
    return 0;
}

uint64_t RecordingModel::framesBetween(uint64_t from, uint64_t to) const {
    return framesBefore(to) - framesBefore(from);
}

void RecordingModel::isoOut(uint8_t endpoint, uint32_t frame, uint8_t microframe,
                            std::span<const uint8_t> data) {
    KorvaDevice::isoOut(endpoint, frame, microframe, data);
    if (record) outs.push_back({uint64_t(frame) * 8 + microframe, data.size()});
}

// Reads g_world when the object is created, so the rate and wire format must be set before the
// model is plugged.
TestAudioDevice::TestAudioDevice() {
    m_streamFormat = {g_world.nSampleRate, g_world.nWireFormat, 4, 4};
    g_world.pDevice = this;
}

TestAudioDevice::~TestAudioDevice() {
    // The comparison keeps a late destruction from clearing the pointer to a newer device.
    if (g_world.pDevice == this) g_world.pDevice = nullptr;
    ++g_world.nDevicesDestroyed;
}

NTSTATUS TestAudioDevice::prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) {
    // Baseline for the count of blocks left behind by a failed call.
    const uint64_t nPoolBlocks = kpool::outstanding(QV::DRV::kPoolTag).blocks;
    NTSTATUS status = ProductDevice::prepareHardware(hRaw, hTranslated);
    g_world.bInitStreamingResult = NT_SUCCESS(status);
    const QV::DRV::tAudioDeviceSnapshot probe = snapshot();
    g_world.bPipesSet = probe.m_input.m_hPipe != nullptr || probe.m_output.m_hPipe != nullptr;
    if (!NT_SUCCESS(status)) {
        g_world.bStreamingSetUpLeft =
            probe.m_input.m_bAllocated || probe.m_output.m_bAllocated || probe.m_nMixChannels != 0;
        // The unsigned difference wraps when fewer blocks remain, and the cast makes it negative:
        // 10 before and 8 after give -2.
        g_world.nPoolBlocksLeft = int64_t(kpool::outstanding(QV::DRV::kPoolTag).blocks - nPoolBlocks);
        return status;
    }
    // The transfer length the test asks for (0: the settings' own); the next start re-creates the
    // rings for it.
    if (g_world.nUSBBufferMS != 0) m_bufferSizePreset.m_nUSBBufferMS = g_world.nUSBBufferMS;
    return STATUS_SUCCESS;
}

bool KSAudioDriver::processAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                                 ULONG nSampleRate, ULONG nFrames) {
    (void)nSampleRate;
    if (testsupport::DataPathRules* rules = testsupport::DataPathRules::active()) rules->ranHere();
    // Counted before the read index catches up with the write index, which empties the buffer.
    g_world.nKSFramesIn += inBuffer.available();
    inBuffer.m_nReadIndex = inBuffer.m_nWriteIndex;
    g_world.nKSFramesAsked += nFrames;
    // Stops early when outBuffer is full, so nKSFramesAsked can exceed the frames really written.
    for (ULONG f = 0; f < nFrames && !outBuffer.isFull(); ++f) {
        for (ULONG c = 0; c < outBuffer.m_nNumChannels; ++c)
            outBuffer.m_arrChannels[c][outBuffer.m_nWriteIndex] = g_world.nKSSample;
        outBuffer.advanceWrite();
    }
    return true;
}

void EngineFixture::SetUp() {
    MachineTest::SetUp();
    g_world.reset();
    g_nDebugLevel = 1;
    g_bBreakOnError = false;
    kdebug::clear();
    m_pSystem = std::make_unique<wdfsim::System>();
    ASSERT_EQ(m_pSystem->loadDriver(kDriverName, driverEntry), STATUS_SUCCESS);
    // The binding has to exist before a model is plugged, so that the reported device finds its
    // driver.
    m_pSystem->bindHardwareId(hardwareId(), kDriverName);
    m_pBus = std::make_unique<simusb::Bus>();
    m_pBus->connectSystem(*m_pSystem);
}

void EngineFixture::TearDown() {
    // The system shuts down while the bus and the model still exist, because the bus refers to
    // both. The pool is checked only after all three are gone, when any block still outstanding is
    // a leak.
    if (m_pSystem) m_pSystem->shutdown();
    m_pSystem.reset();
    m_pBus.reset();
    m_pModel.reset();
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
    g_nDebugLevel = 0;
    MachineTest::TearDown();
}

// A failed assertion only leaves this function, so m_node or the client callback may then be unset
// while the test body goes on.
void EngineFixture::bringUp() {
    korvasim::DeviceConfig config;
    config.release = korvaids::kFirmwareVersion;  // runs the driver's firmware: no upload
    m_pModel = std::make_unique<RecordingModel>(config);
    g_world.pModel = m_pModel.get();
    m_port = m_pBus->plug(*m_pModel);
    ASSERT_NE(m_port, 0);
    run(10 * kMillisecond);
    ASSERT_NE(g_world.pDevice, nullptr);
    m_node = lastUsbNode();
    // The audio driver finds the operations through the child device's query interface.
    std::vector<wdfsim::NodeId> children = m_pSystem->children(m_node);
    ASSERT_FALSE(children.empty());
    tAudioMidiInterface record{};
    ASSERT_EQ(m_pSystem->queryInterface(children.front(), kAudioMidiInterfaceGuid, sizeof(record),
                                        kAudioMidiInterfaceVersion, reinterpret_cast<PINTERFACE>(&record)),
              STATUS_SUCCESS);
    ASSERT_NE(record.m_pClient, nullptr);
    record.m_pClient->setClientCallback(&m_audioDriver);
}

// No device object exists afterwards, so device() must not be used.
void EngineFixture::bringUpExpectingFailure() {
    korvasim::DeviceConfig config;
    config.release = korvaids::kFirmwareVersion;
    m_pModel = std::make_unique<RecordingModel>(config);
    g_world.pModel = m_pModel.get();
    m_port = m_pBus->plug(*m_pModel);
    ASSERT_NE(m_port, 0);
    run(10 * kMillisecond);
    EXPECT_EQ(g_world.pDevice, nullptr);
    m_node = lastUsbNode();
    EXPECT_EQ(m_pSystem->state(m_node), wdfsim::DeviceState::Failed);
}

wdfsim::NodeId EngineFixture::lastUsbNode() const {
    // The audio driver's child devices are nodes too.
    std::vector<wdfsim::NodeId> nodes = m_pSystem->nodes();
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (m_pSystem->identity(*it).instancePath.rfind(u"USB\\", 0) == 0) return *it;
    ADD_FAILURE() << "no device was reported";
    return 0;
}

// Call it before running the machine further: once the first request completes, the oldest one in
// flight has a later start frame, and marks derived from it would be late.
ULONG EngineFixture::startWithKSClient() {
    device().registerKSClient(g_world.nSampleRate);
    EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    std::vector<ULONG> frames = inputStartFrames();
    EXPECT_FALSE(frames.empty());
    return frames.empty() ? 0 : frames.front();
}

void EngineFixture::failNthSend(uint64_t n) {
    // Shared, so that copies of the predicate keep one count. The name is tested first, so other
    // operations do not advance it: with n = 3, two sends pass and the third fails.
    auto seen = std::make_shared<uint64_t>(0);
    kmachine::Machine::current().faults().failWhen(
        "wdf.request.send",
        [seen, n](const kmachine::FaultPoint& p) { return p.what == "WdfRequestSend" && ++*seen == n; }, 1);
}

ULONG EngineFixture::currentFrame() {
    ULONG nFrame = 0;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(device().m_hUsbDevice, &nFrame), STATUS_SUCCESS);
    return nFrame;
}

std::vector<ULONG> EngineFixture::inputStartFrames() {
    const QV::DRV::tPipeSnapshot input = device().snapshot().m_input;
    return {input.m_arrStartFrames, input.m_arrStartFrames + input.m_nInFlight};
}

std::string EngineFixture::takeOutput() {
    std::string text = kdebug::text();
    kdebug::clear();
    return text;
}

}  // namespace enginetest
