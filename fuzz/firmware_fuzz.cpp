// Fuzz target: a firmware container, any bytes, read twice: as `korva firmware inspect` reads a
// file (the firmware library's checker, the records laid out in memory and the descriptor table
// the device would present), and as the driver uploads its image into the simulated device (the
// protocol tests' driver, whose image is the input). User mode: the machine runs on the fuzzer's
// thread.
//
// The machine with the driver loaded is brought up once; every input plugs a device that boots
// the old release, so the driver compares and uploads the container, lets the device re-enumerate
// and unplugs it. The driver loads the device only from a container whose records end exactly at
// its end record, and then the device's RAM holds every record as the container says (with the
// device's serial number in the placeholder); otherwise it sends nothing and fails the start.
// Afterwards every device object is gone, the driver's pool holds what it held before, and the
// verifier saw no broken rule.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "container/desctable.h"
#include "container/image.h"
#include "control/bus.h"
#include "control/debug.h"
#include "control/machine.h"
#include "control/pool.h"
#include "control/system.h"
#include "control/verifier.h"
#include "device/korvadevice.h"
#include "frame/debug.h"
#include "frame/pool.h"
#include "harness_entry.h"
#include "korva_build_ids.h"
#include "korva_firmware.h"
#include "protocoldriver.h"

namespace {

using Bytes = std::vector<uint8_t>;
using korvafuzz::check;
using protocoltest::g_world;
using protocoltest::ProtocolWorld;

// What `korva firmware inspect` reports: a refusal with a reason and an offset inside the file, or
// the records in a 64 KB memory and the identity its descriptor table gives.
void inspect(std::span<const uint8_t> container) {
    const korvafw::ImageInfo info = korvafw::inspectImage(container);
    if (!info.ok) {
        check(!info.error.empty(), "a refusal without a reason");
        check(info.errorOffset <= container.size(), "a refusal's offset beyond the container");
        return;
    }
    Bytes memory(0x10000, 0);
    for (const korvafw::LoadRecord& r : info.records) {
        const std::span<const uint8_t> data = korvafw::recordData(container, r);
        check(data.size() == r.length && uint32_t(r.address) + r.length <= memory.size(),
              "an accepted record outside the container or the 16-bit space");
        std::copy(data.begin(), data.end(), memory.begin() + r.address);
    }
    std::string why;
    const std::optional<korvafw::Identity> identity =
        korvafw::readDescTable(std::span<const uint8_t>(memory).first(korvafw::kControllerRamSize), &why);
    if (!identity) {
        check(!why.empty(), "a missing descriptor table without a reason");
        return;
    }
    check(identity->deviceDescriptor.size() == korvafw::kDeviceDescriptorSize,
          "a device descriptor not 18 bytes");
    for (size_t i = 1; i < identity->strings.size(); ++i) {
        const Bytes& s = identity->strings[i];
        if (s.empty()) continue;
        check(s.size() >= 2 && s[0] == s.size() && s[1] == 3, "a string descriptor whose length byte lies");
        check(korvafw::stringDescriptorText(s).size() == (s.size() - 2) / 2,
              "a string's text of the wrong length");
    }
}

// A load record as the loader data say: its address, and where and how long its data are.
struct Record {
    uint16_t address;
    size_t at;  // of the data, from the loader data's first byte
    uint16_t length;
};

// The records of loader data read on their own, or nullopt unless they end exactly where the end
// record (the last five bytes) begins.
std::optional<std::vector<Record>> recordsOf(std::span<const uint8_t> data) {
    if (data.size() < kFirmwareBootHeaderSize + kFirmwareEndRecordSize) return std::nullopt;
    const size_t end = data.size() - kFirmwareEndRecordSize;
    std::vector<Record> records;
    for (size_t at = kFirmwareBootHeaderSize; at < end;) {
        if (end - at < kFirmwareRecordHeaderSize) return std::nullopt;
        const uint16_t length = uint16_t(data[at] << 8 | data[at + 1]);
        const uint16_t address = uint16_t(data[at + 2] << 8 | data[at + 3]);
        if (end - at - kFirmwareRecordHeaderSize < length) return std::nullopt;
        records.push_back({address, at + kFirmwareRecordHeaderSize, length});
        at += kFirmwareRecordHeaderSize + length;
    }
    return records;
}

// The device's serial number in the first placeholder of the loader data, zero-filled.
Bytes patched(std::span<const uint8_t> data, const std::string& serial) {
    Bytes out(data.begin(), data.end());
    Bytes placeholder;
    for (size_t i = 0; i < kFirmwareSerialChars; ++i)
        placeholder.insert(placeholder.end(), {uint8_t(kFirmwareSerialPlaceholder[i]), 0});
    const auto hit = std::search(out.begin(), out.end(), placeholder.begin(), placeholder.end());
    if (hit == out.end()) return out;
    for (size_t i = 0; i < kFirmwareSerialChars; ++i) {
        hit[2 * i] = i < serial.size() ? uint8_t(serial[i]) : 0;
        hit[2 * i + 1] = 0;
    }
    return out;
}

class Harness {
  public:
    void start() {
        m_pMachine = std::make_unique<kmachine::Machine>();
        m_pMachine->verifier().setHandler([](const kmachine::Violation& v) {
            std::fprintf(stderr, "verifier: %s\n", v.text().c_str());
            std::abort();
        });
        g_nDebugLevel = 0;
        g_bBreakOnError = false;
        m_pSystem = std::make_unique<wdfsim::System>();
        m_pBus = std::make_unique<simusb::Bus>();
        m_pBus->connectSystem(*m_pSystem, true);
        // Every arrival, a re-enumeration's too, is on a new port: the harness follows the device.
        m_pBus->onArrival = [this, report = m_pBus->onArrival](simusb::PortId port,
                                                               const std::u16string& id) {
            m_port = port;
            report(port, id);
        };
        char id[32];
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", korvaids::kVendorId, korvaids::kProductId);
        m_pSystem->bindHardwareId(std::u16string(id, id + std::strlen(id)), "korvaprotocol");
        check(m_pSystem->loadDriver("korvaprotocol", protocoltest::protocolDriverEntry) == STATUS_SUCCESS,
              "the driver does not load");
        m_poolBaseline = kpool::outstanding(QV::DRV::kPoolTag);
    }

    void one(korvafuzz::ByteReader& r) {
        const std::span<const uint8_t> container = r.rest();
        inspect(container);
        // The driver's image is always as long as its header says; a header announcing more than
        // the bytes (which the checker refuses) is cut to them here.
        if (container.size() < kFirmwareHeaderSize) return;
        Bytes image(container.begin(), container.end());
        tFirmwareImage header;
        std::memcpy(&header, image.data(), sizeof header);
        header.m_nDataSize =
            std::min<uint32_t>(header.m_nDataSize, uint32_t(image.size() - kFirmwareHeaderSize));
        std::memcpy(image.data(), &header, sizeof header);
        const std::span<const uint8_t> data(image.data() + kFirmwareHeaderSize, header.m_nDataSize);

        g_world.reset();
        g_world.eImage = ProtocolWorld::eTestImage;
        g_world.testImage = image;
        const korvasim::DeviceConfig config;  // boots the old release
        auto model = std::make_unique<korvasim::KorvaDevice>(config);
        check(m_pBus->plug(*model) != 0, "the device cannot be plugged");

        // The start has run: the upload is over, and the device re-enumerates only later.
        const korvasim::LoaderCounters& loader = model->loaderCounters();
        const bool bOurs = header.m_nVendorId == config.vendorId && header.m_nProductId == config.productId;
        const bool bNewer = header.m_nVersion > int32_t(config.release);
        const Bytes sent = patched(data, *config.serial);
        const auto records = recordsOf(data);
        const auto recordsSent = recordsOf(sent);
        if (!bOurs || !bNewer || !records || !recordsSent) {
            check(loader.ramWrites == 0 && loader.refusedWrites == 0 && loader.cpuStarts == 0,
                  "the device was loaded from a container the driver should not load");
        } else {
            check(loader.cpuStarts == 1, "a well-formed newer container was not loaded");
            // Every 16-byte write wholly inside RAM, in order, at its 16-bit address.
            std::vector<int> expected(korvasim::KorvaDevice::kRamSize, -1);
            for (const Record& r : *recordsSent) {
                for (size_t done = 0; done < r.length; done += 16) {
                    const size_t n = std::min<size_t>(16, r.length - done);
                    const uint16_t address = uint16_t(r.address + done);
                    if (address + n > expected.size()) continue;
                    for (size_t k = 0; k < n; ++k) expected[address + k] = sent[r.at + done + k];
                }
            }
            const std::span<const uint8_t> ram = model->ram();
            for (size_t a = 0; a < expected.size(); ++a)
                check(expected[a] < 0 || ram[a] == expected[a],
                      "the device's RAM differs from the container");
        }

        // The device runs what it was given (or keeps its old firmware) until it is pulled.
        m_pMachine->runFor(5 * kmachine::kMillisecond);
        if (m_pBus->connected(m_port) && m_pBus->device(m_port) == model.get()) m_pBus->unplug(m_port);
        // A start still waiting for the device's answers ends first; its removal follows.
        for (int i = 0; i < 2000 && g_world.nConstructed != g_world.nDestroyed; ++i)
            m_pMachine->runFor(kmachine::kMillisecond);
        model.reset();
        check(g_world.nConstructed == g_world.nDestroyed, "a device object outlived its device");
        const kpool::Usage now = kpool::outstanding(QV::DRV::kPoolTag);
        check(now.blocks == m_poolBaseline.blocks && now.bytes == m_poolBaseline.bytes,
              "a container left pool memory behind");
        kdebug::clear();
    }

  private:
    std::unique_ptr<kmachine::Machine> m_pMachine;
    std::unique_ptr<wdfsim::System> m_pSystem;
    std::unique_ptr<simusb::Bus> m_pBus;
    kpool::Usage m_poolBaseline{};
    simusb::PortId m_port = 0;  // of the last arrival
};

}  // namespace

KORVA_FUZZ_ENTRY_POINTS(Harness, start)
