// The engine's test machine: the recording model, the test driver and the fixture.
#include "enginefixture.h"

#include "control/debug.h"
#include "control/faults.h"
#include "control/pool.h"
#include "frame/debug.h"
#include "frame/driver.h"

namespace enginetest {

EngineWorld g_world;

void EngineWorld::reset() {
    pDevice = nullptr;
    pModel = nullptr;
    nSampleRate = 48000;
    nUSBBufferMS = 1;
    bInputPipe = true;
    deviceStartStatus = STATUS_SUCCESS;
    bDriveModel = true;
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

constexpr uint16_t kVendorId = 0x1234;
constexpr uint16_t kProductId = 0x7E01;
constexpr char kDriverName[] = "enginetest";

// Rate code and packet factor of the streaming command, by rate.
struct RateCode {
    ULONG rate;
    uint8_t code;
    uint16_t factor;
};
constexpr RateCode kRateCodes[] = {
    {44100, 0, 7}, {48000, 1, 7}, {88200, 4, 13}, {96000, 2, 14}, {192000, 3, 27}};

class TestDriver : public QV::DRV::Driver {
  public:
    [[nodiscard]] QV::DRV::Device* createDevice() override { return new TestAudioDevice(); }
};

NTSTATUS driverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<TestDriver>(pDriverObject, pRegistryPath);
}

}  // namespace

size_t RecordingModel::isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) {
    const size_t n = KorvaDevice::isoIn(endpoint, frame, microframe, out);
    const uint64_t m = uint64_t(frame) * 8 + microframe;
    if (record) ins.push_back({m, n});
    auto mark = m_marks.find(m);
    if (mark != m_marks.end()) mark->second = m_nFramesIn;
    m_recent.emplace_back(m, m_nFramesIn);
    if (m_recent.size() > 4096) m_recent.pop_front();
    m_nFramesIn += n / korvasim::AudioEngine::kFrameBytes;
    m_nNextIn = m + 1;
    return rewriteIn ? rewriteIn(out, n) : n;
}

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

TestAudioDevice::~TestAudioDevice() {
    if (g_world.pDevice == this) g_world.pDevice = nullptr;
    ++g_world.nDevicesDestroyed;
}

NTSTATUS TestAudioDevice::prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) {
    NTSTATUS status = USBDevice::prepareHardware(hRaw, hTranslated);
    if (!NT_SUCCESS(status)) return status;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(m_hUsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    m_hInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
    status = selectAlternateSetting(m_hInterface, 1);
    if (!NT_SUCCESS(status)) return status;

    m_streamFormat = {g_world.nSampleRate, g_world.nWireFormat, 4, 4};
    WDFUSBPIPE hIn = findPipe(m_hInterface, 0x82, QV::DRV::ePipeTypeIsochronous);
    WDFUSBPIPE hOut = findPipe(m_hInterface, 0x06, QV::DRV::ePipeTypeIsochronous);
    g_world.bInitStreamingResult = initUSBAudioStreaming(g_world.bInputPipe ? hIn : nullptr, hOut);
    g_world.bPipesSet = audioIn.m_hPipe != nullptr || audioOut.m_hPipe != nullptr;
    if (!g_world.bInitStreamingResult) return STATUS_INSUFFICIENT_RESOURCES;
    // The transfer length the test asks for (0: the settings' own); the next start re-creates the
    // rings for it.
    if (g_world.nUSBBufferMS != 0) m_bufferSizePreset.m_nUSBBufferMS = g_world.nUSBBufferMS;
    return STATUS_SUCCESS;
}

// What the protocol layer does at release: the state back to stopped, clients and rings freed.
NTSTATUS TestAudioDevice::releaseHardware(WDFCMRESLIST hTranslated) {
    InterlockedExchange(&m_nStreamingState, QV::DRV::eStreamingStopped);
    while (m_pClientListHead != nullptr) {
        QV::DRV::KSClient* p = m_pClientListHead;
        m_pClientListHead = p->next;
        freeClient(p);
    }
    m_pClientListTail = nullptr;
    m_nNumClients = m_nNumActiveClients = 0;
    audioIn.m_queue.release();
    audioOut.m_queue.release();
    return USBDevice::releaseHardware(hTranslated);
}

NTSTATUS TestAudioDevice::startAudioStreamingOnDevice(const tStreamFormat& format) {
    ++g_world.nDeviceStarts;
    if (!g_world.bDriveModel) return STATUS_SUCCESS;
    g_world.deviceStartTimes.push_back(kmachine::Machine::current().now());
    if (g_world.onDeviceStart) g_world.onDeviceStart();
    if (g_world.deviceStartStatus != STATUS_SUCCESS) return g_world.deviceStartStatus;
    for (const RateCode& r : kRateCodes) {
        if (r.rate != format.m_nSampleRate) continue;
        const uint16_t nPacketSize = uint16_t(4 * format.m_nNumOutputChannels * r.factor);
        return g_world.pModel->audio().configure(r.code, nPacketSize) ? STATUS_SUCCESS
                                                                      : STATUS_INVALID_PARAMETER;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS TestAudioDevice::stopAudioStreamingOnDevice() {
    ++g_world.nDeviceStops;
    if (g_world.bDriveModel) g_world.pModel->audio().stop();
    return STATUS_SUCCESS;
}

bool TestAudioDevice::processKSClientAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                                           ULONG nSampleRate, ULONG nFrames) {
    (void)nSampleRate;
    g_world.nKSFramesIn += inBuffer.available();
    inBuffer.m_nReadIndex = inBuffer.m_nWriteIndex;
    g_world.nKSFramesAsked += nFrames;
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
    m_pSystem->bindHardwareId(u"USB\\VID_1234&PID_7E01", kDriverName);
    m_pBus = std::make_unique<simusb::Bus>();
    m_pBus->connectSystem(*m_pSystem);
}

void EngineFixture::TearDown() {
    if (m_pSystem) m_pSystem->shutdown();
    m_pSystem.reset();
    m_pBus.reset();
    m_pModel.reset();
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
    g_nDebugLevel = 0;
    MachineTest::TearDown();
}

void EngineFixture::bringUp() {
    korvasim::DeviceConfig config;
    config.vendorId = kVendorId;
    config.productId = kProductId;
    m_pModel = std::make_unique<RecordingModel>(config);
    g_world.pModel = m_pModel.get();
    m_port = m_pBus->plug(*m_pModel);
    ASSERT_NE(m_port, 0);
    run(10 * kMillisecond);
    ASSERT_NE(g_world.pDevice, nullptr);
    std::vector<wdfsim::NodeId> nodes = m_pSystem->nodes();
    ASSERT_FALSE(nodes.empty());
    m_node = nodes.back();
}

void EngineFixture::bringUpExpectingFailure() {
    korvasim::DeviceConfig config;
    config.vendorId = kVendorId;
    config.productId = kProductId;
    m_pModel = std::make_unique<RecordingModel>(config);
    g_world.pModel = m_pModel.get();
    m_port = m_pBus->plug(*m_pModel);
    ASSERT_NE(m_port, 0);
    run(10 * kMillisecond);
    EXPECT_EQ(g_world.pDevice, nullptr);
    std::vector<wdfsim::NodeId> nodes = m_pSystem->nodes();
    ASSERT_FALSE(nodes.empty());
    m_node = nodes.back();
    EXPECT_EQ(m_pSystem->state(m_node), wdfsim::DeviceState::Failed);
}

ULONG EngineFixture::startWithKSClient() {
    device().registerKSClient(g_world.nSampleRate);
    EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    std::vector<ULONG> frames = inputStartFrames();
    EXPECT_FALSE(frames.empty());
    return frames.empty() ? 0 : frames.front();
}

void EngineFixture::failNthSend(uint64_t n) {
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

ULONG EngineFixture::inFlight(const QV::DRV::IsocUSBRequestQueue& queue) {
    return (queue.m_nPutIndex + QV::DRV::kAudioRequestsPerPipe - queue.m_nGetIndex) %
           QV::DRV::kAudioRequestsPerPipe;
}

std::vector<ULONG> EngineFixture::inputStartFrames() {
    std::vector<ULONG> frames;
    const QV::DRV::IsocUSBRequestQueue& q = device().audioIn.m_queue;
    for (ULONG i = q.m_nGetIndex; i != q.m_nPutIndex; i = (i + 1) % QV::DRV::kAudioRequestsPerPipe)
        frames.push_back(q.m_arrRequests[i].m_pUrb->StartFrame);
    return frames;
}

std::string EngineFixture::takeOutput() {
    std::string text = kdebug::text();
    kdebug::clear();
    return text;
}

}  // namespace enginetest
