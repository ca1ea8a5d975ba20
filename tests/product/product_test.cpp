// What the product class adds to the protocol device: the names of its audio pins as the audio
// driver asks for them, and the built-in firmware image, the same for every device and never
// changed by an upload.
#include <algorithm>
#include <cstring>

#include "korva_events.h"
#include "korva_firmware.h"
#include "korva_usbaccess.h"

#include "korvaclient.h"
#include "korvaevents.h"

#include "productfixture.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;

class ProductTest : public ProductFixture {
  protected:
    std::unique_ptr<korvasim::KorvaDevice> m_pSecond;  // goes after the bus (TearDown)
};

TEST_F(ProductTest, PinNames) {
    bringUp();
    QV::DRV::AudioMidiDeviceClient* pClient = attachAudioDriver();
    ASSERT_NE(pClient, nullptr);
    const GUID in0 = {0xCF020517, 0x0AA8, 0x49AD, {0xBD, 0x89, 0xDD, 0x3C, 0xF3, 0x83, 0xBA, 0xF5}};
    const GUID in1 = {0x6B474FBC, 0xBDE2, 0x4D03, {0xAC, 0x92, 0xD3, 0x8F, 0x08, 0x08, 0xA1, 0x55}};
    const GUID out0 = {0xB08622E2, 0xA778, 0x4D12, {0xB4, 0x8B, 0x0E, 0x15, 0x62, 0x5B, 0xA2, 0x38}};
    const GUID out1 = {0x290AD1B2, 0x4E89, 0x4EB2, {0xBE, 0x2B, 0x67, 0x93, 0x10, 0x63, 0x68, 0x2C}};
    struct Case {
        LONG nKind, nIndex;
        const GUID* pExpected;
    };
    const Case cases[] = {
        {ePinAudioInput, 0, &in0},
        {ePinAudioInput, 1, &in1},
        {ePinAudioOutput, 0, &out0},
        {ePinAudioOutput, 1, &out1},
        {ePinAudioOutput, 2, nullptr},
        {ePinAudioInput, -1, nullptr},
        {ePinMidiInput, 0, nullptr},
        {ePinMidiOutput, 0, nullptr},
        {0, 0, nullptr},
        {5, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.nKind << ", index " << c.nIndex);
        const GUID* pName = pClient->getPinName(c.nKind, c.nIndex);
        if (c.pExpected == nullptr) {
            EXPECT_EQ(pName, nullptr);
        } else {
            ASSERT_NE(pName, nullptr);
            EXPECT_EQ(memcmp(pName, c.pExpected, sizeof(GUID)), 0);
        }
    }
}

TEST_F(ProductTest, AFreshDeviceStreams44100HzKorva2WithFourChannelsEachWay) {
    bringUp();
    korvaclient::Device app;
    ASSERT_TRUE(app.open().ok());
    tChannelInfo channels{};
    ASSERT_TRUE(app.getChannels(channels).ok());
    EXPECT_EQ(channels.m_nNumInputChannels, 4u);
    EXPECT_EQ(channels.m_nNumOutputChannels, 4u);
    korvaclient::AudioClient client(app);
    ASSERT_TRUE(client.registerClient().ok());
    ASSERT_TRUE(client.attach().ok());
    run(20 * kMillisecond);
    // The device's status reply: streaming, rate code 0 (44100 Hz); it accepted the streaming
    // command only with the Korva2 packet size of four output channels (4 x 4 x 7 bytes).
    korvaclient::EventChannel channel;
    ASSERT_TRUE(channel.open().ok());
    std::vector<uint8_t> status;
    ASSERT_TRUE(channel.sendCommand(std::vector<uint8_t>{0x00}, &status).ok());
    ASSERT_EQ(status.size(), 8u);
    EXPECT_EQ(status[1], 1);
    EXPECT_EQ(status[2], 0);
    EXPECT_EQ(device().controlCounters().malformed, 0u);
    ASSERT_TRUE(client.detach().ok());
}

// The serial number an application reads from the device on the port.
std::string serialOf(ProductFixture& f, HANDLE h) {
    (void)f;
    tDeviceInfo info{};
    DWORD n = 0;
    if (!DeviceIoControl(h, IOCTL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof(info), &n, nullptr)) return "?";
    return info.m_szSerialNumber;
}

TEST_F(ProductTest, EveryDeviceIsLoadedWithItsOwnSerialAndTheImageStaysAsBuilt) {
    const std::vector<uint8_t> before(
        reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware()),
        reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware()) + korvaBuiltInFirmwareSize());
    loadDriver();
    korvasim::DeviceConfig a;
    a.serial = "KVA0000001";
    korvasim::DeviceConfig b;
    b.serial = "KVB02";
    m_pSecond = std::make_unique<korvasim::KorvaDevice>(b);
    korvasim::KorvaDevice& second = *m_pSecond;
    plug(a);
    ASSERT_EQ(system().start(node()), STATUS_SUCCESS);
    run(20 * kMillisecond);
    simusb::PortId secondPort = m_pBus->plug(second);
    ASSERT_NE(secondPort, 0);
    ASSERT_EQ(system().start(system().nodes().back()), STATUS_SUCCESS);
    run(20 * kMillisecond);

    ASSERT_TRUE(device().runsLoadedFirmware());
    ASSERT_TRUE(second.runsLoadedFirmware());
    // Both came back: start them and read the serial numbers their loaded firmware reports.
    for (wdfsim::NodeId n : system().nodes()) {
        if (system().state(n) == wdfsim::DeviceState::Added) {
            ASSERT_EQ(system().start(n), STATUS_SUCCESS);
        }
    }
    run(10 * kMillisecond);
    std::vector<std::string> serials;
    for (const std::u16string& link : EnumerateDeviceInterfaces(
             {0x76A66953, 0x369C, 0x4D22, {0xA1, 0x89, 0xC6, 0xE4, 0x03, 0xD4, 0xA1, 0x9F}})) {
        HANDLE h =
            CreateFileW(link.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        serials.push_back(serialOf(*this, h));
        CloseHandle(h);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"KVA0000001", "KVB02"}));

    const std::vector<uint8_t> after(
        reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware()),
        reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware()) + korvaBuiltInFirmwareSize());
    EXPECT_EQ(before, after);
}

// The raw control transfer that holds the controller's CPU in reset (value 1) or starts it (0).
std::vector<uint8_t> cpuControl(uint8_t value) {
    tControlRequest header{
        eUsbDirectionHostToDevice, eUsbRequestTypeVendor, eUsbRecipientDevice, 0xA0, 0xE600, 0, 1};
    std::vector<uint8_t> input(sizeof header);
    std::memcpy(input.data(), &header, sizeof header);
    input.push_back(value);
    return input;
}

// Every audio application can open the device; only a process that may load drivers reaches the
// controller's loader through the raw control transfer.
TEST_F(ProductTest, OnlyAProcessThatMayLoadDriversReachesTheDeviceLoader) {
    bringUp();
    HANDLE hApp = open();
    ASSERT_NE(hApp, nullptr);
    EXPECT_EQ(ioctl(hApp, IOCTL_USB_CONTROL_TRANSFER, cpuControl(1), 0).status, STATUS_ACCESS_DENIED);
    run(5 * kMillisecond);
    EXPECT_TRUE(device().cpuRunning());
    EXPECT_EQ(device().loaderCounters().refusedWrites, 0u);

    kmachine::Process& loader = machine().createProcess(64);
    loader.setPrivilege(SE_LOAD_DRIVER_PRIVILEGE, true);
    {
        kmachine::ProcessScope scope(&loader);
        std::vector<std::u16string> links = EnumerateDeviceInterfaces(
            {0x76A66953, 0x369C, 0x4D22, {0xA1, 0x89, 0xC6, 0xE4, 0x03, 0xD4, 0xA1, 0x9F}});
        ASSERT_EQ(links.size(), 1u);
        HANDLE h = CreateFileW(links[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ioctl(h, IOCTL_USB_CONTROL_TRANSFER, cpuControl(1), 0).status, STATUS_SUCCESS);
        EXPECT_FALSE(device().cpuRunning());
        EXPECT_EQ(ioctl(h, IOCTL_USB_CONTROL_TRANSFER, cpuControl(0), 0).status, STATUS_SUCCESS);
        EXPECT_TRUE(device().cpuRunning());
        CloseHandle(h);
    }
}

}  // namespace
}  // namespace producttest
