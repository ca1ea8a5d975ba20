// The generic USB device layer against the test device on the simulated bus: descriptors and serial
// number, pipes, the continuous reader, asynchronous writes, pipe restart and opens.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "control/debug.h"
#include "control/faults.h"
#include "control/framework.h"
#include "control/pool.h"
#include "frame/debug.h"
#include "framefixture.h"

namespace frametest {
namespace {

using QV::DRV::tPipeHolder;

class UsbDeviceTest : public FrameFixture {
  protected:
    TestUsbDriverDevice& dev() {
        if (g_world.pUsbDevice == nullptr) throw std::runtime_error("no device object");
        return *g_world.pUsbDevice;
    }
    // A stopped control-in pipe delivers nothing the device sends.
    void expectPipeStopped() {
        m_pUsb->sendBulkIn({0});
        run(5 * kmachine::kMillisecond);
        EXPECT_TRUE(g_world.reads.empty()) << "the stopped pipe delivered";
    }
    // A restart of the control-in pipe succeeds and the reader gets what the device sends next.
    void expectReaderBack(uint8_t nByte) {
        ASSERT_EQ(dev().restartPipe(dev().m_controlIn), STATUS_SUCCESS);
        run(5 * kmachine::kMillisecond);
        m_pUsb->sendBulkIn({nByte});
        run(5 * kmachine::kMillisecond);
        ASSERT_FALSE(g_world.reads.empty());
        EXPECT_EQ(g_world.reads.back(), (std::vector<uint8_t>{nByte}));
    }
};

struct SerialCase {
    std::u16string serial;
    const char* stored;
};

class SerialNumberTest : public UsbDeviceTest, public ::testing::WithParamInterface<SerialCase> {};

// The serial number is kept up to 30 characters; none, or a longer one, leaves the field empty and
// the device still starts.
TEST_P(SerialNumberTest, PrepareReadsDescriptorsAndSerialNumber) {
    bringUp(GetParam().serial);
    ASSERT_NE(g_world.pUsbDevice, nullptr);
    EXPECT_STREQ(dev().m_szSerialNumber, GetParam().stored);
    EXPECT_EQ(dev().m_szSerialNumber[QV::DRV::kSerialNumberSize - 1], '\0');

    EXPECT_EQ(dev().m_descDevice.bLength, 18);
    EXPECT_EQ(dev().m_descDevice.idVendor, TestUsbDevice::kVendorId);
    EXPECT_EQ(dev().m_descDevice.idProduct, TestUsbDevice::kProductId);
    simusb::Bytes config = m_pUsb->configurationDescriptor(0);
    ASSERT_EQ(dev().m_nConfigDescriptorLength, config.size());
    ASSERT_NE(dev().m_pConfigDescriptor, nullptr);
    EXPECT_EQ(memcmp(dev().m_pConfigDescriptor, config.data(), config.size()), 0);
}

TEST_F(UsbDeviceTest, UnreadableSerialStringLeavesTheFieldEmpty) {
    ASSERT_EQ(system().loadDriver("frametest", testDriverEntry), STATUS_SUCCESS);
    m_pUsb = std::make_unique<TestUsbDevice>(u"SN0001");
    m_pUsb->m_bSerialStringMissing = true;
    m_port = m_pBus->plug(*m_pUsb);
    m_node = system().nodes().back();
    ASSERT_EQ(system().start(m_node), STATUS_SUCCESS);
    EXPECT_EQ(dev().m_descDevice.iSerialNumber, TestUsbDevice::kSerialIndex);
    EXPECT_STREQ(dev().m_szSerialNumber, "");
}

INSTANTIATE_TEST_SUITE_P(
    Serials, SerialNumberTest,
    ::testing::Values(SerialCase{u"", ""}, SerialCase{u"SN0001", "SN0001"},
                      SerialCase{std::u16string(30, u'7'), "777777777777777777777777777777"},
                      SerialCase{std::u16string(31, u'7'), ""}, SerialCase{std::u16string(60, u'7'), ""}));

TEST_F(UsbDeviceTest, FindPipeMatchesAddressWithDirectionAndKind) {
    bringUp();
    struct Case {
        UCHAR address;
        ULONG kind;
        bool found;
    };
    const Case cases[] = {
        {0x81, QV::DRV::ePipeTypeBulk, true},         {0x81, QV::DRV::ePipeTypeIsochronous, false},
        {0x01, QV::DRV::ePipeTypeBulk, true},         {0x82, QV::DRV::ePipeTypeIsochronous, true},
        {0x82, QV::DRV::ePipeTypeBulk, false},        {0x06, QV::DRV::ePipeTypeIsochronous, true},
        {0x86, QV::DRV::ePipeTypeIsochronous, false}, {0x81, QV::DRV::ePipeTypeControl, false},
        {0x81, QV::DRV::ePipeTypeInterrupt, false},   {0x81, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.address) << " kind " << c.kind);
        WDFUSBPIPE hPipe = dev().findPipe(dev().m_hInterface, c.address, c.kind);
        ASSERT_EQ(hPipe != nullptr, c.found);
        if (hPipe == nullptr) continue;
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WdfUsbTargetPipeGetInformation(hPipe, &info);
        EXPECT_EQ(info.EndpointAddress, c.address);
    }
    EXPECT_NE(dev().m_controlIn.m_hPipe, dev().m_controlOut.m_hPipe);
}

TEST_F(UsbDeviceTest, ContinuousReaderDeliversEveryPacketWithItsTimestamp) {
    bringUp();
    m_pUsb->sendBulkIn({1, 2, 3});
    run(kmachine::kMillisecond);
    m_pUsb->sendBulkIn(simusb::Bytes(512, 0xAB));
    m_pUsb->sendBulkIn({9});
    run(5 * kmachine::kMillisecond);
    ASSERT_EQ(g_world.reads.size(), 3u);
    EXPECT_EQ(g_world.reads[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(g_world.reads[1], std::vector<uint8_t>(512, 0xAB));
    EXPECT_EQ(g_world.reads[2], (std::vector<uint8_t>{9}));
    EXPECT_GT(g_world.readTimestamps[0], 0);
    EXPECT_LT(g_world.readTimestamps[0], g_world.readTimestamps[1]);
    EXPECT_LE(g_world.readTimestamps[1], g_world.readTimestamps[2]);
    EXPECT_LE(g_world.readTimestamps[2], machine().performanceCounter());

    // Out of D0 the reader is stopped; it runs again after resume.
    ASSERT_EQ(system().sleep(m_node), STATUS_SUCCESS);
    ASSERT_EQ(system().resume(m_node), STATUS_SUCCESS);
    m_pUsb->sendBulkIn({4, 5});
    run(5 * kmachine::kMillisecond);
    ASSERT_EQ(g_world.reads.size(), 4u);
    EXPECT_EQ(g_world.reads[3], (std::vector<uint8_t>{4, 5}));
}

TEST_F(UsbDeviceTest, WritePipeAsyncCopiesAndCompletesOnce) {
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // The request's buffer is gone when the transfer runs: the data was copied.
    EXPECT_EQ(ioctl(kIoctlTestWrite, {0, 0x10, 0x20, 0x30, 0x40}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(kIoctlTestWrite, {kWriteWithRoutine, 0x55, 0x66}, 0).status, STATUS_SUCCESS);
    run(5 * kmachine::kMillisecond);

    ASSERT_EQ(m_pUsb->m_bulkOut.size(), 2u);
    EXPECT_EQ(m_pUsb->m_bulkOut[0], (simusb::Bytes{0x10, 0x20, 0x30, 0x40}));
    EXPECT_EQ(m_pUsb->m_bulkOut[1], (simusb::Bytes{0x55, 0x66}));
    EXPECT_EQ(g_world.write.nCompletions, 1);
    EXPECT_EQ(g_world.write.status, STATUS_SUCCESS);
    EXPECT_EQ(g_world.write.nBytes, 2u);
}

TEST_F(UsbDeviceTest, WritePipeAsyncFailuresCreateOrLeaveNothing) {
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    uint64_t nCreatedBefore = machine().faults().hits("wdf.request.create");
    EXPECT_EQ(ioctl(kIoctlTestWrite, {kWriteWithRoutine}, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(kIoctlTestWrite, {kWriteWithRoutine | kWriteNullData, 1}, 0).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine().faults().hits("wdf.request.create"), nCreatedBefore);

    struct Case {
        const char* site;
        const char* message;
    };
    const Case cases[] = {
        {"wdf.request.create",
         "QV::DRV::USBDevice::writePipeAsync: ::WdfRequestCreate() failed with status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"},
        {"wdf.memory.create",
         "QV::DRV::USBDevice::writePipeAsync: ::WdfMemoryCreate() failed with status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"},
        {"wdf.usbpipe.format",
         "QV::DRV::USBDevice::writePipeAsync: ::WdfUsbTargetPipeFormatRequestForWrite() failed with status "
         "C000009A (INSUFFICIENT_RESOURCES)!\n"},
        // Not sent: the status comes back and the routine never runs.
        {"wdf.request.send", ""},
    };
    g_nDebugLevel = 1;
    // Whatever a failed write created is deleted at once, not left to the driver's unload.
    const size_t nLiveBefore = wdfsim::liveObjects().total;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        takeOutput();
        machine().faults().failNth(c.site, 1);
        EXPECT_EQ(ioctl(kIoctlTestWrite, {kWriteWithRoutine, 1}, 0).status, STATUS_INSUFFICIENT_RESOURCES);
        machine().faults().clearAll();
        run(5 * kmachine::kMillisecond);
        EXPECT_EQ(takeOutput(), c.message);
        EXPECT_EQ(wdfsim::liveObjects().total, nLiveBefore);
    }
    EXPECT_EQ(g_world.write.nCompletions, 0);
    EXPECT_TRUE(m_pUsb->m_bulkOut.empty());
}

TEST_F(UsbDeviceTest, PipeHoldersWithoutPipe) {
    bringUp();
    tPipeHolder none;
    dev().stopPipe(none);
    EXPECT_EQ(dev().restartPipe(none), STATUS_INVALID_HANDLE);
}

TEST_F(UsbDeviceTest, RestartedReaderPipeDeliversAgain) {
    bringUp();
    dev().stopPipe(dev().m_controlIn);
    expectPipeStopped();
    expectReaderBack(2);
}

// A reset the device refuses (it stalls the clear-halt) fails the restart with the stack's status,
// leaves the pipe stopped and nothing behind; the next restart brings the reader back.
TEST_F(UsbDeviceTest, ARestartWhoseResetFailsLeavesThePipeStoppedAndNothingBehind) {
    bringUp();
    const size_t nLiveBefore = wdfsim::liveObjects().total;
    m_pBus->setControlStall([](const simusb::SetupPacket& s) {
        return s.bmRequestType == 0x02 && s.bRequest == USB_REQUEST_CLEAR_FEATURE;
    });
    EXPECT_FALSE(NT_SUCCESS(dev().restartPipe(dev().m_controlIn)));
    m_pBus->setControlStall(nullptr);
    run(5 * kmachine::kMillisecond);
    EXPECT_EQ(wdfsim::liveObjects().total, nLiveBefore);
    expectPipeStopped();
    expectReaderBack(2);
}

// A reset that cannot get the framework's request, or a start of the pipe that fails, fails the
// restart with that status and leaves the pipe stopped, with nothing created or allocated left
// behind; once the fault is gone the next restart brings the reader back. A stop whose reset fails
// the same way still leaves a pipe the next restart starts.
TEST_F(UsbDeviceTest, ARestartThatCannotResetOrStartFailsAndTheNextOneWorks) {
    bringUp();
    const size_t nLiveBefore = wdfsim::liveObjects().total;
    const size_t nPoolBefore = kpool::outstanding(QV::DRV::kPoolTag).blocks;
    auto expectNothingBehind = [&] {
        run(5 * kmachine::kMillisecond);
        EXPECT_EQ(wdfsim::liveObjects().total, nLiveBefore);
        EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, nPoolBefore);
    };

    uint8_t nByte = 1;
    for (const char* szSite : {"wdf.usbpipe.reset", "wdf.iotarget.start"}) {
        SCOPED_TRACE(szSite);
        g_world.reads.clear();
        machine().faults().failNth(szSite, 1);
        EXPECT_EQ(dev().restartPipe(dev().m_controlIn), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(machine().faults().injected(szSite), 1u);
        machine().faults().clearAll();
        expectNothingBehind();
        expectPipeStopped();
        expectReaderBack(nByte++);
    }

    machine().faults().failNth("wdf.usbpipe.reset", 1);
    dev().stopPipe(dev().m_controlIn);
    EXPECT_EQ(machine().faults().injected("wdf.usbpipe.reset"), 2u);
    machine().faults().clearAll();
    expectNothingBehind();
    expectReaderBack(nByte);
}

TEST_F(UsbDeviceTest, OpenOfThePathBelowTheDeviceIsRefused) {
    bringUp();
    EXPECT_EQ(open(u"below"), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(open(), STATUS_SUCCESS);
}

TEST_F(UsbDeviceTest, ReleaseDeconfiguresAndForgetsTheTarget) {
    bringUp();
    system().remove(m_node);
    EXPECT_EQ(g_world.events.back(), "releaseHardware");
    EXPECT_EQ(g_world.nDevicesDestroyed, 1);
}

// Every creation in prepareHardware that can fail ends the start with its status and message.
TEST_F(UsbDeviceTest, EveryPrepareCreationFailureFailsTheStart) {
    struct Case {
        const char* site;
        const char* messages;
    };
    const Case cases[] = {
        {"wdf.usbdevice.create",
         "QV::DRV::USBDevice::prepareHardware: UsbTargetDeviceCreate() failed with status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"},
        {"wdf.memory.create",
         "QV::DRV::USBDevice::getConfigurationDescriptor: MemoryCreate() failed with status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"
         "QV::DRV::USBDevice::prepareHardware: getConfigurationDescriptor() failed with status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"},
    };
    g_nDebugLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        g_world.reset();
        if (!system().driverLoaded("frametest")) {
            ASSERT_EQ(system().loadDriver("frametest", testDriverEntry), STATUS_SUCCESS);
        }
        plugDevice();
        takeOutput();
        machine().faults().failNth(c.site, 1);
        EXPECT_EQ(system().start(m_node), STATUS_INSUFFICIENT_RESOURCES);
        machine().faults().clearAll();
        EXPECT_EQ(takeOutput(), c.messages);
        unplugDevice();
        EXPECT_EQ(g_world.pUsbDevice, nullptr);
    }
}

}  // namespace
}  // namespace frametest
