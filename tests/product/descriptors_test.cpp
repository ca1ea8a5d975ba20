// A device whose interface describes fewer audio endpoints than the product has: it comes up
// without streaming, says why, and keeps its control channel while the audio driver on its child
// device and an application ask for a stream.
#include <algorithm>

#include "korvaclient.h"
#include "korvaevents.h"

#include "control/pool.h"
#include "descriptoredit.h"
#include "frame/debug.h"
#include "frame/pool.h"
#include "korva_audiomidi.h"
#include "standinproduct.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;
using korvasim::KorvaDevice;

class MissingEndpoints : public StandinProduct {};

TEST_F(MissingEndpoints, TheDeviceComesUpWithoutStreamingAndKeepsItsControlChannel) {
    struct Case {
        const char* name;
        std::vector<uint8_t> dropped;
        const char* message;
    };
    const Case cases[] = {
        {"no input endpoint", {KorvaDevice::kEpAudioIn}, "no isochronous input endpoint"},
        {"no output endpoint", {KorvaDevice::kEpAudioOut}, "no isochronous output endpoint"},
        {"neither", {KorvaDevice::kEpAudioIn, KorvaDevice::kEpAudioOut}, "no isochronous input or output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nDebugLevel = 1;
        takeOutput();
        korvasim::DeviceConfig config = currentFirmwareDevice();
        config.rewriteConfiguration = [dropped = c.dropped](uint8_t, simusb::Bytes bytes) {
            for (uint8_t address : dropped) bytes = descedit::withoutEndpoints(bytes, {address});
            return bytes;
        };
        plug(std::move(config));
        run(30 * kMillisecond);
        ASSERT_EQ(system().state(node()), wdfsim::DeviceState::Started);
        EXPECT_NE(takeOutput().find(c.message), std::string::npos);
        g_nDebugLevel = 0;
        {
            // The audio driver and an application client both ask for the stream.
            korvastandin::StandinAudioDriver* pStandin = standin();
            ASSERT_NE(pStandin, nullptr);
            pStandin->registerStream(48000);
            korvaclient::Device app;
            ASSERT_TRUE(app.open().ok());
            korvaclient::AudioClient client(app);
            ASSERT_TRUE(client.registerClient().ok());
            (void)client.attach();
            run(300 * kMillisecond);
            EXPECT_EQ(system().state(node()), wdfsim::DeviceState::Started);
            QV::Korva::ProductDevice* pDevice = driverDevice();
            ASSERT_NE(pDevice, nullptr);
            const QV::DRV::tAudioDeviceSnapshot probe = pDevice->snapshot();
            EXPECT_EQ(probe.streamErrors(), 0u);
            EXPECT_EQ(probe.m_input.m_nCompletions + probe.m_output.m_nCompletions, 0u);
            EXPECT_EQ(pStandin->m_counters.m_nProcessCalls, 0u);
            // The control channel still answers.
            korvaclient::EventChannel channel;
            ASSERT_TRUE(channel.open().ok());
            std::vector<uint8_t> status;
            ASSERT_TRUE(channel.sendCommand(std::vector<uint8_t>{0x00}, &status).ok());
            EXPECT_EQ(status.size(), 8u);
            pStandin->registerStream(0);
        }
        unplug();
        run(10 * kMillisecond);
        EXPECT_EQ(kpool::outstanding(korvastandin::kPoolTag).blocks, 0u);
    }
}

}  // namespace
}  // namespace producttest
