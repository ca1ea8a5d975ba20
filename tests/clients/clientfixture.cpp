// The clients' test machine: the test driver, the looped-back model and the fixture.
#include "clientfixture.h"

#include "control/debug.h"
#include "control/pool.h"
#include "datapathrules.h"
#include "frame/debug.h"
#include "frame/driver.h"
#include "iodeadline.h"

namespace clienttest {

// Builds the simulated machine for a test, takes it down again, and supplies the device class that
// the test driver creates. SetUp loads the driver and binds it to the model's hardware id; bringUp
// then plugs the model and runs the machine until a ClientTestDevice has stored itself in g_world.
// The device's overrides and the tests share that global: the overrides count starts, stops and
// frames there, and the tests set what the audio driver's client plays and takes.
ClientWorld g_world;

namespace {

constexpr uint16_t kVendorId = 0x1234;
constexpr uint16_t kProductId = 0x7E02;
constexpr char kDriverName[] = "clienttest";

class TestDriver : public QV::DRV::Driver {
  public:
    [[nodiscard]] QV::DRV::Device* createDevice() override { return new ClientTestDevice(); }
};

NTSTATUS driverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<TestDriver>(pDriverObject, pRegistryPath);
}

}  // namespace

ClientTestDevice::~ClientTestDevice() {
    // Only the device still registered clears the pointer; a newer device that has stored itself
    // meanwhile keeps its entry.
    if (g_world.pDevice == this) g_world.pDevice = nullptr;
}

NTSTATUS ClientTestDevice::startAudioStreamingOnDevice(const tStreamFormat& format) {
    ++g_world.nDeviceStarts;
    return ModelAudioDevice::startAudioStreamingOnDevice(format);
}

NTSTATUS ClientTestDevice::stopAudioStreamingOnDevice() {
    ++g_world.nDeviceStops;
    return ModelAudioDevice::stopAudioStreamingOnDevice();
}

bool ClientTestDevice::processKSClientAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                                            ULONG nSampleRate, ULONG nFrames) {
    (void)nSampleRate;
    if (testsupport::DataPathRules* rules = testsupport::DataPathRules::active()) rules->ranHere();
    if (g_world.bKSTakesInput) {
        g_world.nKSFramesIn += inBuffer.available();
        // Moving the read index up to the write index discards all waiting input without copying
        // it.
        inBuffer.m_nReadIndex = inBuffer.m_nWriteIndex;
    }
    for (ULONG f = 0; f < nFrames && !outBuffer.isFull(); ++f) {
        for (ULONG c = 0; c < outBuffer.m_nNumChannels; ++c)
            outBuffer.m_arrChannels[c][outBuffer.m_nWriteIndex] = g_world.nKSSample;
        // The loop ends early at a full ring, so fewer than nFrames may be written and the result
        // is still true.
        outBuffer.advanceWrite();
    }
    return true;
}

void ClientFixture::SetUp() {
    MachineTest::SetUp();
    g_world.reset();
    g_nDebugLevel = 0;
    g_bBreakOnError = false;
    kdebug::clear();
    m_pSystem = std::make_unique<wdfsim::System>();
    ASSERT_EQ(m_pSystem->loadDriver(kDriverName, driverEntry), STATUS_SUCCESS);
    // The digits must match kVendorId and kProductId, which bringUp gives the model; otherwise no
    // ClientTestDevice is made and bringUp fails on the null pDevice.
    m_pSystem->bindHardwareId(u"USB\\VID_1234&PID_7E02", kDriverName);
    m_pBus = std::make_unique<simusb::Bus>();
    m_pBus->connectSystem(*m_pSystem);
    m_pProcess = &machine().createProcess(64);
    m_pScope = std::make_unique<kmachine::ProcessScope>(m_pProcess);
}

void ClientFixture::TearDown() {
    // The system shuts down while the bus and the model it works with still exist. The pool check
    // further down has to follow, since the driver's blocks count as leaks until then.
    if (m_pSystem) m_pSystem->shutdown();
    m_pSystem.reset();
    m_pBus.reset();
    m_pModel.reset();
    m_pScope.reset();
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
    EXPECT_EQ(kdebug::breakpoints(), 0u);
    MachineTest::TearDown();
}

kmachine::Process& ClientFixture::process32() {
    if (m_pProcess32 == nullptr) m_pProcess32 = &machine().createProcess(32);
    return *m_pProcess32;
}

void ClientFixture::bringUp() {
    korvasim::DeviceConfig config;
    config.vendorId = kVendorId;
    config.productId = kProductId;
    m_pModel = makeModel ? makeModel(config) : std::make_unique<korvasim::KorvaDevice>(config);
    for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
        ASSERT_TRUE(m_pModel->audio().setSource(c, korvasim::InputSource::loopback(c)));
    m_pModel->audio().setKeepOutput(false);
    g_world.pModel = m_pModel.get();
    m_port = m_pBus->plug(*m_pModel);
    ASSERT_NE(m_port, 0);
    run(10 * kMillisecond);
    ASSERT_NE(g_world.pDevice, nullptr);
    std::vector<wdfsim::NodeId> nodes = m_pSystem->nodes();
    ASSERT_FALSE(nodes.empty());
    m_node = nodes.back();
}

IoResult ClientFixture::ioctl(HANDLE h, ULONG code, const void* pInput, size_t nInput, size_t nOutput,
                              kmachine::Process* p) {
    kmachine::ProcessScope scope(p != nullptr ? p : m_pProcess);
    IoResult r;
    // With nInput 0 the copy is empty and the call passes a null pointer; otherwise pInput must
    // have nInput readable bytes.
    std::vector<uint8_t> in(static_cast<const uint8_t*>(pInput),
                            static_cast<const uint8_t*>(pInput) + nInput);
    r.output.resize(nOutput);
    DWORD n = 0;
    testio::IoDeadline deadline(code);
    BOOL ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), DWORD(nInput),
                              nOutput ? r.output.data() : nullptr, DWORD(nOutput), &n, nullptr);
    r.status = ok ? STATUS_SUCCESS : GetLastNtStatus();
    // Cut to the bytes returned, so a failed call leaves no output.
    r.output.resize(ok ? n : 0);
    return r;
}

HANDLE ClientFixture::openDevice(kmachine::Process* p) {
    kmachine::ProcessScope scope(p != nullptr ? p : m_pProcess);
    std::vector<std::u16string> links = korvaclient::findDevices();
    if (links.empty()) return nullptr;
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(links.front().c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void ClientFixture::closeDevice(HANDLE h, kmachine::Process* p) {
    kmachine::ProcessScope scope(p != nullptr ? p : m_pProcess);
    CloseHandle(h);
}

void RampClient::onBlock(const korvaclient::Block& block) {
    for (uint32_t c = 0; c < block.m_nNumInputChannels && c < 4; ++c)
        input[c].insert(input[c].end(), block.input(c), block.input(c) + block.m_nFrames);
    // Input is recorded even while writing is off; nWritten stands still, so the ramp later
    // resumes without a gap.
    if (!bWrite) return;
    writtenAt.push_back(nWritten);
    for (uint32_t c = 0; c < block.m_nNumOutputChannels; ++c) {
        int32_t* out = block.output(c);
        for (uint32_t f = 0; f < block.m_nFrames; ++f) out[f] = sent(nWritten + f, c);
    }
    nWritten += block.m_nFrames;
}

int64_t RampClient::loopbackDelay(uint64_t* pnMismatches, size_t nFrom) const {
    *pnMismatches = 0;
    size_t j0 = nFrom;
    while (j0 < input[0].size() && input[0][j0] == 0) ++j0;
    // The mismatch count is 0 here too, so callers must check the delay as well.
    if (j0 == input[0].size()) return -1;
    // Invert the ramp of channel 0 at the first frame that came back.
    const int64_t k0 = (int64_t(input[0][j0]) - 1 - nBase) / 4;
    // With nBase 1000 and the value 1041 at input frame 600, k0 is (1041 - 1 - 1000) / 4 = 10 and
    // the delay 590. This inversion holds only until the ramp wraps, after roughly a million
    // frames.
    const int64_t nDelay = int64_t(j0) - k0;
    for (size_t j = j0; j < input[0].size(); ++j) {
        const uint64_t k = uint64_t(int64_t(j) - nDelay);
        if (k >= nWritten) break;  // written after the last block that came back
        for (uint32_t c = 0; c < 4; ++c)
            if (input[c][j] != sent(k, c)) ++*pnMismatches;
    }
    return nDelay;
}

}  // namespace clienttest
