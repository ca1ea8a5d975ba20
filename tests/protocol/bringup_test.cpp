// Bring-up of the protocol class against the device model: configuration, pipes, reader and
// features in the framework's order, and the firmware comparison and upload, read back from the
// bus's trace of the session.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "container/image.h"
#include "control/framework.h"
#include "korva_build_ids.h"
#include "korva_firmware.h"
#include "protocolfixture.h"
#include "utf16bytes.h"

namespace protocoltest {
namespace {

using Bytes = std::vector<uint8_t>;
using kmachine::kMillisecond;

// The submissions of a trace, one line each: control requests with type, request and value,
// bulk transfers with their endpoint. Isochronous traffic is left out.
std::vector<std::string> story(const std::vector<UsbmonRecord>& trace) {
    std::vector<std::string> lines;
    char text[64];
    for (const UsbmonRecord& r : trace) {
        if (r.type != 'S' || r.xfer == 0) continue;
        if (r.xfer == 2)
            std::snprintf(text, sizeof(text), "ctl %02X %02X %04X", r.bmRequestType(), r.bRequest(),
                          r.wValue());
        else
            std::snprintf(text, sizeof(text), "bulk %02X", r.endpoint);
        lines.push_back(text);
    }
    return lines;
}

// The writes an upload of container must make for a device with this serial number, worked out
// with the firmware library's own reading of the container: CPU held, every record in 16-byte
// chunks at 16-bit addresses, CPU held again, CPU run.
std::vector<ControllerWrite> expectedUpload(Bytes container, const std::string& serial) {
    const Bytes placeholder = utf16("SN-XXXXXXXXXXXXX");
    auto at = std::search(container.begin(), container.end(), placeholder.begin(), placeholder.end());
    if (at != container.end()) {
        std::string field = serial.substr(0, 16);
        field.resize(16, '\0');
        const Bytes patched = utf16(field);
        std::copy(patched.begin(), patched.end(), at);
    }
    korvafw::ImageInfo info = korvafw::inspectImage(container);
    EXPECT_TRUE(info.ok) << info.error;
    std::vector<ControllerWrite> writes = {{0xE600, {0x01}}};
    for (const korvafw::LoadRecord& record : info.records) {
        std::span<const uint8_t> data = korvafw::recordData(container, record);
        for (size_t i = 0; i < data.size(); i += 16) {
            const size_t n = std::min<size_t>(16, data.size() - i);
            writes.push_back({uint16_t(record.address + i), Bytes(data.begin() + i, data.begin() + i + n)});
        }
    }
    writes.push_back({0xE600, {0x01}});
    writes.push_back({0xE600, {0x00}});
    return writes;
}

Bytes builtInContainer() {
    const auto* p = reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware());
    return Bytes(p, p + korvaBuiltInFirmwareSize());
}

// A container by hand, for record layouts the firmware library would refuse to build.
struct Record {
    uint16_t address;
    Bytes data;
};
Bytes containerOf(const std::vector<Record>& records, uint32_t productId = korvaids::kProductId,
                  int32_t version = korvaids::kFirmwareVersion) {
    Bytes loader = {0xC2, 0, 0, 0, 0, 0, 0, 0};
    for (const Record& r : records) {
        loader.insert(loader.end(), {uint8_t(r.data.size() >> 8), uint8_t(r.data.size()),
                                     uint8_t(r.address >> 8), uint8_t(r.address)});
        loader.insert(loader.end(), r.data.begin(), r.data.end());
    }
    loader.insert(loader.end(), {0x80, 0x01, 0xE6, 0x00, 0x00});
    tFirmwareImage header = {korvaids::kVendorId, productId, version, uint32_t(loader.size())};
    Bytes container(sizeof(header));
    std::memcpy(container.data(), &header, sizeof(header));
    container.insert(container.end(), loader.begin(), loader.end());
    return container;
}

Bytes counting(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

class BringUp : public ProtocolFixture {};

TEST_F(BringUp, AnOlderReleaseIsUploadedAndTheReenumeratedDeviceStartsWithoutUpload) {
    korvasim::DeviceConfig config;  // boots the old release
    config.serial = "KV2600000001";
    ASSERT_LT(config.release, korvaBuiltInFirmware()->m_nVersion);
    const Bytes image = builtInContainer();
    plug(config);

    // The first object starts, having loaded the firmware; the device leaves the bus as its CPU
    // starts and comes back as the new release with its own serial number, and the object made
    // for it starts without loading anything.
    ASSERT_NE(g_world.pDevice, nullptr);
    EXPECT_TRUE(device().protocolSnapshot().m_bFirmwareUploaded);
    EXPECT_TRUE(device().m_bDeviceReady);
    run(50 * kMillisecond);
    ASSERT_EQ(lastState(), wdfsim::DeviceState::Started) << takeOutput();
    EXPECT_EQ(g_world.nConstructed, 2);
    EXPECT_EQ(g_world.nDestroyed, 1);
    EXPECT_FALSE(device().protocolSnapshot().m_bFirmwareUploaded);
    EXPECT_TRUE(device().m_bDeviceReady);
    EXPECT_EQ(device().m_descDevice.bcdDevice, korvaBuiltInFirmware()->m_nVersion);
    EXPECT_STREQ(device().m_szSerialNumber, "KV2600000001");
    EXPECT_TRUE(m_pModel->runsLoadedFirmware());
    const QV::Korva::tProtocolSnapshot probe = device().protocolSnapshot();
    EXPECT_EQ(probe.m_deviceFeatures.m_arrBytes[0], 0x01);
    const std::array<uint8_t, 15> features = m_pModel->features();
    EXPECT_EQ(Bytes(probe.m_deviceFeatures.m_arrBytes, probe.m_deviceFeatures.m_arrBytes + 15),
              Bytes(features.begin(), features.end()));
    // The built-in image itself still holds the placeholder, for the next device.
    EXPECT_EQ(builtInContainer(), image);

    const std::vector<std::string> events = {
        "prepareHardware 00000000", "deviceD0Entry 00000000",   "deviceD0Exit 00000000",
        "releaseHardware 00000000", "prepareHardware 00000000", "deviceD0Entry 00000000",
    };
    EXPECT_EQ(g_world.events, events);

    const std::vector<UsbmonRecord> records = trace();
    EXPECT_EQ(controllerWrites(records), expectedUpload(image, "KV2600000001"));

    // The order on the bus, for each device object: configuration and setting 1, the standard
    // status request, the reader's read, the features command; then the upload (first object
    // only). The first object's release finds the device gone: the host stack refuses its return to
    // the unconfigured state at once, and nothing reaches the bus.
    std::vector<std::string> lines = story(records);
    auto firstOf = [&](const std::string& line, size_t from) {
        return size_t(std::find(lines.begin() + ptrdiff_t(from), lines.end(), line) - lines.begin());
    };
    for (size_t start : {size_t(0), firstOf("ctl 00 09 0001", 0) + 1}) {
        SCOPED_TRACE(start);
        const size_t config = firstOf("ctl 00 09 0001", start);
        ASSERT_LT(config, lines.size());
        const std::vector<std::string> expected = {"ctl 00 09 0001", "ctl 01 0B 0001", "ctl 80 00 0000",
                                                   "bulk 81", "bulk 01"};
        EXPECT_EQ(std::vector<std::string>(lines.begin() + ptrdiff_t(config),
                                           lines.begin() + ptrdiff_t(std::min(config + 5, lines.size()))),
                  expected);
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ctl 00 09 0001"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ctl 00 09 0000"), 0) << "no release reached a device";
}

TEST_F(BringUp, AnEqualOrNewerReleaseSendsNoVendorRequest) {
    for (int32_t delta : {0, 1, 0x7FFF}) {
        SCOPED_TRACE(delta);
        korvasim::DeviceConfig config = currentRelease();
        config.release = uint16_t(config.release + delta);
        bringUp(config);
        EXPECT_FALSE(device().protocolSnapshot().m_bFirmwareUploaded);
        EXPECT_TRUE(device().m_bDeviceReady);
        unplug();
    }
    EXPECT_TRUE(controllerWrites(trace()).empty());
    EXPECT_EQ(m_pModel->loaderCounters().cpuStarts, 0u);
}

TEST_F(BringUp, AClassKeepingTheProtocolClassImageNeverLoadsWhateverTheRelease) {
    // The protocol class has nothing to load: only a class that supplies an image uploads.
    g_world.eImage = ProtocolWorld::eClassImage;
    for (uint16_t release : {uint16_t(0x0000), korvasim::DeviceConfig{}.release,
                             uint16_t(korvaBuiltInFirmware()->m_nVersion - 1)}) {
        SCOPED_TRACE(release);
        korvasim::DeviceConfig config;
        config.release = release;
        bringUp(config);
        EXPECT_FALSE(device().protocolSnapshot().m_bFirmwareUploaded);
        EXPECT_TRUE(device().m_bDeviceReady);
        unplug();
    }
    EXPECT_TRUE(controllerWrites(trace()).empty());
    EXPECT_EQ(m_pModel->loaderCounters().cpuStarts, 0u);
    EXPECT_EQ(g_world.nConstructed, 3) << "no device left the bus to come back as another release";
}

TEST_F(BringUp, AnImageOfAnotherProductFailsTheStart) {
    g_world.eImage = ProtocolWorld::eTestImage;
    g_world.testImage = containerOf({{0x0000, {1, 2, 3}}}, korvaids::kProductId + 1);
    takeOutput();
    plug(korvasim::DeviceConfig{});
    EXPECT_EQ(lastState(), wdfsim::DeviceState::Failed);
    EXPECT_EQ(m_pSystem->lastStatus(lastNode()), STATUS_INVALID_PARAMETER);
    EXPECT_NE(takeOutput().find("QV::Korva::USBDevice::deviceD0Entry: uploadFirmware() failed with status "
                                "C000000D (INVALID_PARAMETER)!\n"),
              std::string::npos);
    EXPECT_EQ(g_world.pDevice, nullptr) << "a failed start leaves no object";
    EXPECT_TRUE(controllerWrites(trace()).empty());
}

TEST_F(BringUp, TheUploadCutsRecordsIntoChunksAtSixteenBitAddressesAndNeverSendsTheEndRecord) {
    // 40 bytes at 0x0100; a record across the top of the address space; an empty record; the
    // placeholder inside a record; one byte directly before the end record.
    Bytes withSerial = {0xAA};
    const Bytes placeholder = utf16("SN-XXXXXXXXXXXXX");
    withSerial.insert(withSerial.end(), placeholder.begin(), placeholder.end());
    g_world.eImage = ProtocolWorld::eTestImage;
    g_world.testImage = containerOf({{0x0100, counting(40, 1)},
                                     {0xFFF8, counting(20, 0x40)},
                                     {0x2000, {}},
                                     {0x1000, withSerial},
                                     {0x3FFF, {0x5A}}});
    const Bytes image = g_world.testImage;
    korvasim::DeviceConfig config;
    config.serial = "KV26001";  // seven characters: nine zero characters follow
    bringUp(config);
    EXPECT_TRUE(device().protocolSnapshot().m_bFirmwareUploaded);
    EXPECT_EQ(g_world.testImage, image) << "the image is never patched in place";

    Bytes patched = {0xAA};
    const Bytes serial = utf16(std::string("KV26001") + std::string(9, '\0'));
    patched.insert(patched.end(), serial.begin(), serial.end());
    const std::vector<ControllerWrite> expected = {
        {0xE600, {0x01}},
        {0x0100, counting(16, 1)},
        {0x0110, counting(16, 17)},
        {0x0120, counting(8, 33)},
        {0xFFF8, counting(16, 0x40)},
        {0x0008, counting(4, 0x50)},
        {0x1000, Bytes(patched.begin(), patched.begin() + 16)},
        {0x1010, Bytes(patched.begin() + 16, patched.begin() + 32)},
        {0x1020, Bytes(patched.begin() + 32, patched.end())},
        {0x3FFF, {0x5A}},
        {0xE600, {0x01}},
        {0xE600, {0x00}},
    };
    EXPECT_EQ(controllerWrites(trace()), expected);
}

TEST_F(BringUp, AContainerTooShortForItsEndRecordSendsNothingAndFailsTheStart) {
    g_world.eImage = ProtocolWorld::eTestImage;
    tFirmwareImage header = {korvaids::kVendorId, korvaids::kProductId, korvaids::kFirmwareVersion, 4};
    g_world.testImage.resize(sizeof(header));
    std::memcpy(g_world.testImage.data(), &header, sizeof(header));
    g_world.testImage.insert(g_world.testImage.end(), {0x80, 0x01, 0xE6, 0x00});
    plug(korvasim::DeviceConfig{});
    EXPECT_EQ(lastState(), wdfsim::DeviceState::Failed);
    EXPECT_EQ(m_pSystem->lastStatus(lastNode()), STATUS_DATA_ERROR);
    EXPECT_TRUE(controllerWrites(trace()).empty());
}

// Loader data whose records do not end exactly at the end record, as given or once the serial
// number is patched in: the device would be started with part of an image. The start fails before
// the first vendor request.
TEST_F(BringUp, RecordsThatDoNotEndAtTheEndRecordSendNothingAndFailTheStart) {
    // The placeholder's first four bytes as a record header: 0x5300 bytes at 0x4E00, which end at
    // the end record; the patch makes it 0x4B00 bytes, and the next header would then read 0xFFFF.
    Bytes patchedAway = utf16("SN-XXXXXXXXXXXXX");
    patchedAway.resize(0x5300 + 4, 0xFF);
    struct Case {
        const char* name;
        Bytes records;  // after a good record, before the end record
    } cases[] = {
        {"record data running into the end record", {0x00, 0x09, 0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"record header reaching into the end record", {0x00, 0x04, 0x01}},
        {"end flag in a record's length word", {0x80, 0x01, 0x00, 0x00}},
        {"a record's length word in the serial placeholder", patchedAway},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes loader = {0xC2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 0x01, 0x00, 1, 2, 3};
        loader.insert(loader.end(), c.records.begin(), c.records.end());
        loader.insert(loader.end(), {0x80, 0x01, 0xE6, 0x00, 0x00});
        tFirmwareImage header = {korvaids::kVendorId, korvaids::kProductId, korvaids::kFirmwareVersion,
                                 uint32_t(loader.size())};
        g_world.eImage = ProtocolWorld::eTestImage;
        g_world.testImage.resize(sizeof(header));
        std::memcpy(g_world.testImage.data(), &header, sizeof(header));
        g_world.testImage.insert(g_world.testImage.end(), loader.begin(), loader.end());
        plug(korvasim::DeviceConfig{});
        EXPECT_EQ(lastState(), wdfsim::DeviceState::Failed);
        EXPECT_EQ(m_pSystem->lastStatus(lastNode()), STATUS_DATA_ERROR);
        EXPECT_EQ(m_pModel->loaderCounters().ramWrites, 0u);
        EXPECT_EQ(m_pModel->loaderCounters().cpuStarts, 0u);
        unplug();
    }
    EXPECT_TRUE(controllerWrites(trace()).empty());
}

// Every device object the driver made, the one that uploaded and the re-enumerated one, takes
// its framework objects with it when it goes; the driver's own stay.
TEST_F(BringUp, RemovedDevicesLeaveNoFrameworkObjectBehind) {
    const size_t nBefore = wdfsim::liveObjects().total;
    plug(korvasim::DeviceConfig{});  // the old release: upload, then the new firmware starts
    run(20 * kMillisecond);
    EXPECT_EQ(g_world.nConstructed, 2);
    m_pBus->unplug(portOfModel());  // the re-enumerated device's port
    m_port = 0;
    run(kMillisecond);
    EXPECT_EQ(g_world.nDestroyed, 2);
    EXPECT_EQ(wdfsim::liveObjects().total, nBefore);
}

TEST_F(BringUp, ADeviceThatVanishesDuringTheUploadLeavesNoHalfStartedObject) {
    // PnP requests of one device are serialised: a removal that the bus reports while the start
    // is still running reaches the device once the start has returned.
    auto arrival = m_pBus->onArrival;
    auto removal = m_pBus->onRemoval;
    bool bStarting = false;
    std::vector<simusb::PortId> removedDuringStart;
    m_pBus->onArrival = [&](simusb::PortId port, const std::u16string& id) {
        bStarting = true;
        arrival(port, id);
        bStarting = false;
        for (simusb::PortId p : removedDuringStart) removal(p);
        removedDuringStart.clear();
    };
    m_pBus->onRemoval = [&](simusb::PortId port) {
        if (bStarting)
            removedDuringStart.push_back(port);
        else
            removal(port);
    };
    // The device is pulled between the third and the fourth vendor request of the upload.
    int nVendorRequests = 0;
    m_pBus->setControlStall([&](const simusb::SetupPacket& setup) {
        if (setup.bRequest == 0xA0 && ++nVendorRequests == 3) {
            machine().postAfter(0, PASSIVE_LEVEL, "unplug during upload",
                                [this] { m_pBus->unplug(portOfModel()); });
        }
        return false;
    });
    plug(korvasim::DeviceConfig{});
    run(50 * kMillisecond);

    EXPECT_EQ(lastState(), wdfsim::DeviceState::Removed);
    EXPECT_EQ(g_world.pDevice, nullptr);
    EXPECT_EQ(g_world.nConstructed, 1);
    EXPECT_EQ(g_world.nDestroyed, 1);
    // What the upload sent after the removal never reached the device, whose CPU stays held.
    EXPECT_EQ(m_pModel->loaderCounters().ramWrites, 2u);
    EXPECT_EQ(m_pModel->loaderCounters().cpuStarts, 0u);
    m_pBus->onArrival = arrival;
    m_pBus->onRemoval = removal;
}

TEST_F(BringUp, TheStartFailsWhenTheFeaturesDoNotArrive) {
    m_pModel = std::make_unique<korvasim::KorvaDevice>(currentRelease());
    m_pModel->setReplyFault(korvasim::ReplyFault::Drop, 1);
    takeOutput();
    m_port = m_pBus->plug(*m_pModel);
    EXPECT_EQ(lastState(), wdfsim::DeviceState::Failed);
    EXPECT_EQ(m_pSystem->lastStatus(lastNode()), STATUS_IO_TIMEOUT);
    const std::string output = takeOutput();
    EXPECT_NE(output.find("QV::Korva::USBDevice::sendInternalCommand: KeWaitForSingleObject() failed with "
                          "status 102 (TIMEOUT)!\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("QV::Korva::USBDevice::deviceD0Entry: readDeviceFeatures() failed with status "
                          "C00000B5 (IO_TIMEOUT)!\n"),
              std::string::npos)
        << output;
    EXPECT_TRUE(controllerWrites(trace()).empty());
}

// The device model without its bulk-out endpoint.
class NoControlOutDevice : public korvasim::KorvaDevice {
  public:
    using KorvaDevice::KorvaDevice;
    simusb::Bytes configurationDescriptor(uint8_t index) override {
        simusb::Bytes d = KorvaDevice::configurationDescriptor(index);
        for (size_t i = 0; i + 7 <= d.size(); i += d[i]) {
            if (d[i] == 0) break;
            if (d[i + 1] == 0x05 && d[i + 2] == 0x01) {
                d.erase(d.begin() + ptrdiff_t(i), d.begin() + ptrdiff_t(i) + 7);
                d[9 + 9 + 4] -= 1;  // endpoints of setting 1
                break;
            }
        }
        d[2] = uint8_t(d.size());
        d[3] = uint8_t(d.size() >> 8);
        return d;
    }
};

TEST_F(BringUp, AConfigurationWithoutBulkOutFailsPrepareHardwareAfterTheReaderIsConfigured) {
    m_pModel = std::make_unique<NoControlOutDevice>(currentRelease());
    takeOutput();
    m_port = m_pBus->plug(*m_pModel);
    ASSERT_NE(m_port, 0);
    EXPECT_EQ(lastState(), wdfsim::DeviceState::Failed);
    EXPECT_EQ(m_pSystem->lastStatus(lastNode()), STATUS_INVALID_PARAMETER);
    const std::string output = takeOutput();
    EXPECT_NE(output.find("QV::Korva::USBDevice::prepareHardware: findPipe(0x01) failed!\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("preparePipeAsContinuousReader"), std::string::npos) << output;
    EXPECT_EQ(g_world.events.front(), "prepareHardware C000000D");
}

}  // namespace
}  // namespace protocoltest
