// Fuzz target: a device that describes itself with any device and configuration descriptors
// (interfaces, alternate settings and endpoints of any count, address, direction, type, size and
// interval, total lengths that cut or overrun the block), plugged into the product driver while
// the audio driver on its child device asks for a stream. User mode: the simulated machine runs on
// the fuzzer's thread.
//
// Input: one flags byte (bit 0: keep the input's vendor and product IDs, otherwise the product's;
// bit 1: keep wTotalLength as given, otherwise the block's size; bit 2: keep bcdDevice as given,
// otherwise the release the driver carries, so nothing is uploaded), 18 bytes of device
// descriptor, then the configuration block. The device model behind the descriptors is the real
// one; after an upload it describes itself with the loaded firmware's device descriptor and the
// input's configuration.
//
// The machine is brought up once and reused. After every input the device is refused (by the bus
// or by the driver's start, which then says why) or started; a started device streams only when
// setting 1 describes both audio endpoints as isochronous, and only on them, and says why when the
// setting lacks either; once it is unplugged the driver's and the
// audio driver's pools hold what they held before, as many framework objects are alive, and the
// verifier saw no broken rule.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "bytereader.h"
#include "control/debug.h"
#include "control/pool.h"
#include "control/usbdescriptors.h"
#include "frame/debug.h"
#include "frame/pool.h"
#include "harness_entry.h"
#include "korva_audiomidi.h"
#include "korva_build_ids.h"
#include "product_harness.h"
#include "standin.h"

namespace {

using kmachine::kMillisecond;
using korvafuzz::check;
using korvasim::KorvaDevice;

// The model, remembering the isochronous endpoints the host moved data on.
class WatchedDevice : public KorvaDevice {
  public:
    using KorvaDevice::KorvaDevice;
    size_t isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) override {
        endpoints.insert(endpoint);
        return KorvaDevice::isoIn(endpoint, frame, microframe, out);
    }
    void isoOut(uint8_t endpoint, uint32_t frame, uint8_t microframe,
                std::span<const uint8_t> data) override {
        endpoints.insert(endpoint);
        KorvaDevice::isoOut(endpoint, frame, microframe, data);
    }
    std::set<uint8_t> endpoints;
};

// Whether the host's reading of the block describes the endpoint as isochronous in the setting
// the driver selects (index 1 of the first interface).
bool describedIsochronous(const simusb::host::ConfigInfo& config, uint8_t address) {
    if (config.interfaces.empty() || config.interfaces.front().settings.size() < 2) return false;
    for (const auto& ep : config.interfaces.front().settings[1].endpoints)
        if (ep.address == address && ep.type() == 0x01) return true;
    return false;
}

class Harness : public korvafuzz::ProductHarness {
  public:
    void begin() {
        SetUp();
        machine().verifier().setHandler([](const kmachine::Violation& v) {
            std::fprintf(stderr, "verifier: %s\n", v.text().c_str());
            std::abort();
        });
        check(system().loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry) ==
                  STATUS_SUCCESS,
              "the audio driver did not load");
        system().bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
        loadDriver();
        m_pBus->connectSystem(system(), true);
        // A device that re-enumerates (after an upload) arrives on a new port.
        m_pBus->onArrival = [this, inner = m_pBus->onArrival](simusb::PortId id,
                                                              const std::u16string& hardwareId) {
            m_lastArrival = id;
            inner(id, hardwareId);
        };
        // The driver's reports are the evidence of a refusal or of a device that does not stream.
        g_nDebugLevel = 1;
        m_driverPool = kpool::outstanding(QV::DRV::kPoolTag);
        m_standinPool = kpool::outstanding(korvastandin::kPoolTag);
    }

    void one(korvafuzz::ByteReader& r) {
        const uint8_t flags = r.u8();
        const auto deviceBytes = r.bytes(18);
        const auto configBytes = r.rest();
        simusb::Bytes deviceDescriptor(deviceBytes.begin(), deviceBytes.end());
        if (deviceDescriptor.size() == 18) {
            if ((flags & 1) == 0) {
                deviceDescriptor[8] = uint8_t(korvaids::kVendorId);
                deviceDescriptor[9] = uint8_t(korvaids::kVendorId >> 8);
                deviceDescriptor[10] = uint8_t(korvaids::kProductId);
                deviceDescriptor[11] = uint8_t(korvaids::kProductId >> 8);
            }
            if ((flags & 4) == 0) {
                deviceDescriptor[12] = uint8_t(korvaids::kFirmwareVersion);
                deviceDescriptor[13] = uint8_t(korvaids::kFirmwareVersion >> 8);
            }
        }
        simusb::Bytes config(configBytes.begin(), configBytes.end());
        if ((flags & 2) == 0 && config.size() >= 4) {
            config[2] = uint8_t(config.size());
            config[3] = uint8_t(config.size() >> 8);
        }

        korvasim::DeviceConfig deviceConfig = producttest::currentFirmwareDevice();
        WatchedDevice* pModel = nullptr;
        deviceConfig.rewriteDeviceDescriptor = [&pModel, deviceDescriptor](simusb::Bytes own) {
            return pModel != nullptr && pModel->runsLoadedFirmware() ? own : deviceDescriptor;
        };
        deviceConfig.rewriteConfiguration = [config](uint8_t index, simusb::Bytes own) {
            return index == 0 ? config : own;
        };
        auto model = std::make_unique<WatchedDevice>(std::move(deviceConfig));
        pModel = model.get();
        m_pDevice = std::move(model);

        kdebug::clear();
        m_port = m_pBus->plug(*m_pDevice);
        if (m_port != 0) {
            run(30 * kMillisecond);
            const Outcome outcome = stream();
            simusb::host::ConfigInfo parsed;
            std::string why;
            const bool bParsed = simusb::host::parseConfiguration(config, parsed, why);
            // A refusal by the driver, or a started device whose streaming setting lacks an
            // isochronous audio endpoint, comes with the driver's word on it.
            const bool bReported = kdebug::text().find("QV::") != std::string::npos;
            if (outcome.bRefused) check(bReported, "the driver refused the device without a report");
            if (outcome.bStarted && !(bParsed && describedIsochronous(parsed, KorvaDevice::kEpAudioIn) &&
                                      describedIsochronous(parsed, KorvaDevice::kEpAudioOut)))
                check(bReported, "a device without its audio endpoints came up and nothing says why");
            // Whatever the host moved data on was an audio endpoint the selected setting describes
            // as isochronous.
            for (uint8_t ep : pModel->endpoints) {
                check(ep == KorvaDevice::kEpAudioIn || ep == KorvaDevice::kEpAudioOut,
                      "data moved on an endpoint that is not an audio endpoint");
                check(bParsed && describedIsochronous(parsed, ep),
                      "data moved on an endpoint the device does not describe as isochronous");
            }
            followModel();
            if (m_port != 0) m_pBus->unplug(m_port);
            run(10 * kMillisecond);
        }
        m_port = 0;
        m_pDevice.reset();

        const kpool::Usage driver = kpool::outstanding(QV::DRV::kPoolTag);
        check(driver.blocks == m_driverPool.blocks && driver.bytes == m_driverPool.bytes,
              "the driver's pool holds more than before the device came");
        const kpool::Usage standin = kpool::outstanding(korvastandin::kPoolTag);
        check(standin.blocks == m_standinPool.blocks && standin.bytes == m_standinPool.bytes,
              "the audio driver's pool holds more than before the device came");
    }

  private:
    // Points m_port at the port the model is on now, or 0.
    void followModel() {
        if (m_port != 0 && m_pBus->connected(m_port) && m_pBus->device(m_port) == m_pDevice.get()) return;
        m_port = m_lastArrival != 0 && m_pBus->connected(m_lastArrival) &&
                         m_pBus->device(m_lastArrival) == m_pDevice.get()
                     ? m_lastArrival
                     : 0;
    }

    struct Outcome {
        bool bRefused = false;  // the driver's add or start failed
        bool bStarted = false;
        bool bAsked = false;  // started, and the audio driver asked for a stream
    };

    // A started device: the audio driver asks for a stream long enough for the first transfers.
    Outcome stream() {
        Outcome outcome;
        followModel();
        if (m_port == 0) return outcome;
        // Node ids start at 0.
        std::optional<wdfsim::NodeId> found;
        for (wdfsim::NodeId n : system().nodes())
            if (m_pBus->portOfNode(n) == m_port) found = n;
        if (!found) return outcome;
        const wdfsim::NodeId nodeId = *found;
        outcome.bRefused = system().state(nodeId) == wdfsim::DeviceState::Failed;
        outcome.bStarted = system().state(nodeId) == wdfsim::DeviceState::Started;
        if (!outcome.bStarted) return outcome;
        korvastandin::StandinAudioDriver* pStandin = nullptr;
        for (wdfsim::NodeId child : system().children(nodeId))
            if (auto* p = korvastandin::standinForDevice(system().functionDevice(child))) pStandin = p;
        if (pStandin == nullptr) return outcome;
        outcome.bAsked = true;
        pStandin->registerStream(48000);
        run(120 * kMillisecond);
        pStandin->registerStream(0);
        run(2 * kMillisecond);
        return outcome;
    }

    kpool::Usage m_driverPool{};
    kpool::Usage m_standinPool{};
    simusb::PortId m_lastArrival = 0;
};

}  // namespace

KORVA_FUZZ_ENTRY_POINTS(Harness, begin)
