// The smallest machine that runs the protocol class against the device model; see
// protocolfixture.h.
#include "protocolfixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "control/debug.h"
#include "control/pool.h"
#include "frame/debug.h"
#include "frame/pool.h"
#include "korva_build_ids.h"
#include "korva_firmware.h"

namespace protocoltest {

namespace {

// Builds a simulated system and bus with the driver loaded, lets a test plug in a device model,
// and checks at the end that the driver left nothing behind. SetUp() stops short of a device;
// plug() adds one and bringUp() also demands that it started. Tests then judge the driver by its
// debug output, which takeOutput() empties, and by the bus trace, which trace() closes and the two
// filters at the end reduce to the messages sent.
std::u16string hardwareId() {
    char text[32];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", korvaids::kVendorId, korvaids::kProductId);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

void ProtocolFixture::SetUp() {
    MachineTest::SetUp();
    g_world.reset();
    g_nDebugLevel = 1;
    g_bBreakOnError = false;
    kdebug::clear();
    m_pSystem = std::make_unique<wdfsim::System>();
    m_pBus = std::make_unique<simusb::Bus>();
    m_pBus->connectSystem(*m_pSystem, true);
    m_pSystem->bindHardwareId(hardwareId(), "korvaprotocol");
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id keep test processes running side by side from writing to the same
    // file.
    m_tracePath =
        (std::filesystem::temp_directory_path() / (std::string("protocol_") + info->test_suite_name() + "_" +
                                                   info->name() + "_" + std::to_string(getpid()) + ".pcap"))
            .string();
    std::string why;
    // Started before a device is plugged in, so the trace also holds the bring-up, such as the
    // first features command.
    ASSERT_TRUE(m_pBus->startTrace(m_tracePath, why)) << why;
    ASSERT_EQ(m_pSystem->loadDriver("korvaprotocol", protocolDriverEntry), STATUS_SUCCESS);
    m_pProcess = &machine().createProcess(64);
    m_pScope = std::make_unique<kmachine::ProcessScope>(m_pProcess);
}

void ProtocolFixture::TearDown() {
    // Orderly removal of what is left; then nothing of the driver may remain.
    m_pSystem.reset();
    m_pBus.reset();
    // The model goes after the bus, which was given a reference to it by plug().
    m_pModel.reset();
    m_pScope.reset();
    EXPECT_EQ(g_world.nConstructed, g_world.nDestroyed) << "every device object is destroyed";
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
    EXPECT_EQ(kdebug::breakpoints(), 0u);
    std::filesystem::remove(m_tracePath);
    g_nDebugLevel = 0;
    MachineTest::TearDown();
}

korvasim::DeviceConfig ProtocolFixture::currentRelease() {
    korvasim::DeviceConfig config;
    config.release = uint16_t(korvaBuiltInFirmware()->m_nVersion);
    return config;
}

void ProtocolFixture::plug(korvasim::DeviceConfig config) {
    // The old model must leave the bus before the assignment below destroys it.
    unplug();
    m_pModel = std::make_unique<korvasim::KorvaDevice>(std::move(config));
    m_port = m_pBus->plug(*m_pModel);
    ASSERT_NE(m_port, 0);
}

void ProtocolFixture::bringUp(korvasim::DeviceConfig config) {
    plug(std::move(config));
    // The debug text is drained only if this assertion fails; after a good start it is still there
    // for the test to take.
    ASSERT_EQ(lastState(), wdfsim::DeviceState::Started) << takeOutput();
    ASSERT_NE(g_world.pDevice, nullptr);
}

void ProtocolFixture::unplug() {
    if (m_port == 0) return;
    m_pBus->unplug(m_port);
    m_port = 0;
}

simusb::PortId ProtocolFixture::portOfModel() const {
    // Asks the bus instead of m_port, which keeps the number plug() got. The search starts at 1
    // because 0 means no port.
    for (simusb::PortId port = 1; port < 128; ++port)
        if (m_pBus->connected(port) && m_pBus->device(port) == m_pModel.get()) return port;
    return 0;
}

wdfsim::NodeId ProtocolFixture::lastNode() const {
    // The audio driver's child devices are nodes too.
    std::vector<wdfsim::NodeId> nodes = m_pSystem->nodes();
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (m_pSystem->identity(*it).instancePath.rfind(u"USB\\", 0) == 0) return *it;
    ADD_FAILURE() << "no device was reported";
    return 0;
}

ProtocolTestDevice& ProtocolFixture::device() {
    EXPECT_NE(g_world.pDevice, nullptr);
    return *g_world.pDevice;
}

std::vector<UsbmonRecord> ProtocolFixture::trace() {
    // Stopping comes first so that the file is complete when read; later transfers are not
    // captured.
    m_pBus->stopTrace();
    return readUsbmonTrace(m_tracePath);
}

std::string ProtocolFixture::takeOutput() {
    std::string text = kdebug::text();
    kdebug::clear();
    return text;
}

std::vector<ControllerWrite> controllerWrites(const std::vector<UsbmonRecord>& trace) {
    std::vector<ControllerWrite> writes;
    for (const UsbmonRecord& r : trace) {
        // Only submissions ('S') count, so a transfer is not listed again at its completion. Type
        // 2 is a control transfer, and 0x40 a vendor request from host to device.
        if (r.type == 'S' && r.xfer == 2 && r.hasSetup && r.bmRequestType() == 0x40 && r.bRequest() == 0xA0)
            writes.push_back({r.wValue(), r.data});
    }
    return writes;
}

std::vector<std::vector<uint8_t>> bulkOutMessages(const std::vector<UsbmonRecord>& trace) {
    // Type 3 is bulk. As submissions are what is matched, a write that fails later is listed too.
    std::vector<std::vector<uint8_t>> messages;
    for (const UsbmonRecord& r : trace)
        if (r.type == 'S' && r.xfer == 3 && r.endpoint == 0x01) messages.push_back(r.data);
    return messages;
}

}  // namespace protocoltest
