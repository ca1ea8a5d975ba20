// The raw USB access controls as an application sends them: descriptors, vendor and class control
// transfers in both directions, and the driver-info record, with their edge cases.
#include <gtest/gtest.h>

#include <cstring>

#include "framefixture.h"
#include "korva_usbaccess.h"

namespace frametest {
namespace {

// Builds request records as raw bytes, sends them through ioctl() and checks both ends: the
// IoResult the application gets back, and the control calls and string queries that the simulated
// device recorded. The fixture starts and opens the device and empties those records, so that a
// test sees just its own traffic. Control transfers that are refused are expected to leave the
// record of calls unchanged. The last test skips the I/O control path and calls the device object
// itself.
std::vector<uint8_t> bytesOf(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    // The braces pick the iterator-range constructor, since pointers do not convert to uint8_t
    // elements.
    return {b, b + n};
}

std::vector<uint8_t> descriptorRequest(ULONG recipient, UCHAR type, UCHAR index, USHORT language) {
    tDescriptorRequest r{recipient, type, index, language};
    return bytesOf(&r, sizeof(r));
}

// The data follows the header directly. length is passed on as given and not taken from
// data.size(), so a test can make the two disagree. Direction 0 is host to device and 1 device to
// host; type 1 is class and 2 vendor.
std::vector<uint8_t> controlRequest(UCHAR direction, ULONG type, ULONG recipient, UCHAR request, USHORT value,
                                    USHORT index, USHORT length, const std::vector<uint8_t>& data = {}) {
    tControlRequest h{direction, type, recipient, request, value, index, length};
    std::vector<uint8_t> in = bytesOf(&h, sizeof(h));
    in.insert(in.end(), data.begin(), data.end());
    return in;
}

class UsbAccessTest : public FrameFixture {
  protected:
    void SetUp() override {
        FrameFixture::SetUp();
        bringUp();
        // A fatal failure in SetUp keeps gtest from running the test body, which relies on an open
        // handle.
        ASSERT_EQ(open(), STATUS_SUCCESS);
        // Drops what was recorded while the device came up.
        m_pUsb->m_controlCalls.clear();
        m_pUsb->m_stringQueries.clear();
    }
};

TEST_F(UsbAccessTest, DeviceDescriptorComesFromTheCacheCutToTheOutput) {
    simusb::Bytes device = m_pUsb->deviceDescriptor();
    for (size_t outLen : {size_t{8}, size_t{18}, size_t{64}}) {
        SCOPED_TRACE(outLen);
        // Index and language are ignored for the cached descriptor.
        IoResult r = ioctl(IOCTL_USB_GET_DESCRIPTOR, descriptorRequest(0, 1, 7, 0x1234), outLen);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        // The descriptor has 18 bytes: an output of 8 gets the first 8, one of 64 gets 18.
        size_t n = std::min<size_t>(outLen, 18);
        EXPECT_EQ(r.output, std::vector<uint8_t>(device.begin(), device.begin() + n));
    }
    EXPECT_TRUE(m_pUsb->m_stringQueries.empty());
}

TEST_F(UsbAccessTest, OtherDescriptorsAreReadFromTheDevice) {
    IoResult r =
        ioctl(IOCTL_USB_GET_DESCRIPTOR, descriptorRequest(0, USB_STRING_DESCRIPTOR_TYPE, 3, 0x0409), 255);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, *m_pUsb->stringDescriptor(3, 0x0409));
    ASSERT_FALSE(m_pUsb->m_stringQueries.empty());
    EXPECT_EQ(m_pUsb->m_stringQueries.front(), (std::pair<uint8_t, uint16_t>{3, 0x0409}));

    // The whole configuration, and a buffer shorter than it.
    simusb::Bytes config = m_pUsb->configurationDescriptor(0);
    r = ioctl(IOCTL_USB_GET_DESCRIPTOR, descriptorRequest(0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0), 1024);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, config);
    // Nine bytes are the length of the configuration descriptor's own header. A short buffer cuts
    // the data and still succeeds.
    r = ioctl(IOCTL_USB_GET_DESCRIPTOR, descriptorRequest(0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0), 9);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, simusb::Bytes(config.begin(), config.begin() + 9));
}

TEST_F(UsbAccessTest, DescriptorRequestErrors) {
    // Type 1 is answered from the cache and type 2 from the device; recipient 3 is refused for
    // both.
    EXPECT_EQ(ioctl(IOCTL_USB_GET_DESCRIPTOR, descriptorRequest(3, 1, 0, 0), 64).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_USB_GET_DESCRIPTOR, descriptorRequest(3, 2, 0, 0), 64).status,
              STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> shortInput = descriptorRequest(0, 1, 0, 0);
    shortInput.pop_back();
    EXPECT_EQ(ioctl(IOCTL_USB_GET_DESCRIPTOR, shortInput, 64).status, STATUS_BUFFER_TOO_SMALL);
    // A string the device does not have fails with the transfer's status.
    EXPECT_FALSE(NT_SUCCESS(ioctl(IOCTL_USB_GET_DESCRIPTOR, descriptorRequest(0, 3, 9, 0x0409), 64).status));
}

TEST_F(UsbAccessTest, HostToDeviceSendsExactlyTheSuppliedData) {
    std::vector<uint8_t> in = controlRequest(0, 2, 0, 0x05, 0x1234, 0x0005, 4, {1, 2, 3});
    EXPECT_EQ(ioctl(IOCTL_USB_CONTROL_TRANSFER, in, 0).status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_TRUE(m_pUsb->m_controlCalls.empty());

    in.push_back(4);
    IoResult r = ioctl(IOCTL_USB_CONTROL_TRANSFER, in, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_TRUE(r.output.empty());
    ASSERT_EQ(m_pUsb->m_controlCalls.size(), 1u);
    const auto& call = m_pUsb->m_controlCalls[0];
    EXPECT_EQ(call.setup.bmRequestType, 0x40);
    EXPECT_EQ(call.setup.bRequest, 0x05);
    EXPECT_EQ(call.setup.wValue, 0x1234);
    EXPECT_EQ(call.setup.wIndex, 0x0005);
    EXPECT_EQ(call.setup.wLength, 4);
    EXPECT_EQ(call.dataOut, (simusb::Bytes{1, 2, 3, 4}));

    // Extra input behind the data is not sent.
    m_pUsb->m_controlCalls.clear();
    in = controlRequest(0, 2, 0, 0x01, 0, 0, 2, {7, 8, 9, 9, 9});
    EXPECT_EQ(ioctl(IOCTL_USB_CONTROL_TRANSFER, in, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(m_pUsb->m_controlCalls.size(), 1u);
    EXPECT_EQ(m_pUsb->m_controlCalls[0].dataOut, (simusb::Bytes{7, 8}));

    // The sent length is reported as far as the output buffer holds it, never beyond.
    for (size_t outLen : {size_t{1}, size_t{2}, size_t{64}}) {
        SCOPED_TRACE(outLen);
        IoResult sent = ioctl(IOCTL_USB_CONTROL_TRANSFER, in, outLen);
        EXPECT_EQ(sent.status, STATUS_SUCCESS);
        EXPECT_EQ(sent.output.size(), std::min<size_t>(outLen, 2));
    }
}

TEST_F(UsbAccessTest, DeviceToHostReportsTheBytesTheDeviceSent) {
    m_pUsb->m_controlReply = {0xAA, 0xBB, 0xCC};
    // A longer answer than asked for is cut by the device; a shorter one is not an error.
    struct Case {
        USHORT length;
        size_t outLen;
        size_t expected;
    };
    // The reply has three bytes. Asking for 2 gives AA BB; asking for 8 gives all three, whether
    // the output holds 8 or 64.
    for (Case c : {Case{2, 2, 2}, Case{8, 8, 3}, Case{8, 64, 3}}) {
        SCOPED_TRACE(c.length);
        IoResult r =
            ioctl(IOCTL_USB_CONTROL_TRANSFER, controlRequest(1, 2, 0, 0x05, 0, 0, c.length), c.outLen);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.output, std::vector<uint8_t>(m_pUsb->m_controlReply.begin(),
                                                 m_pUsb->m_controlReply.begin() + c.expected));
    }
    // 0x80 for device to host, 0x40 for vendor, recipient 0.
    EXPECT_EQ(m_pUsb->m_controlCalls.back().setup.bmRequestType, 0xC0);
    // The output must hold the data length.
    size_t nCalls = m_pUsb->m_controlCalls.size();
    // Eight bytes are asked for with room for seven: refused before the device is reached, so the
    // call count stays the same.
    EXPECT_EQ(ioctl(IOCTL_USB_CONTROL_TRANSFER, controlRequest(1, 2, 0, 0x05, 0, 0, 8), 7).status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_pUsb->m_controlCalls.size(), nCalls);
}

// The request type and recipient choose the URB function; the device sees them in bmRequestType.
TEST_F(UsbAccessTest, RequestTypeAndRecipientChooseTheTransfer) {
    struct Case {
        ULONG type;
        ULONG recipient;
        NTSTATUS status;
        uint8_t bmRequestType;  // host to device
    };
    // The expected byte is the type shifted left by five plus the recipient: type 2 with recipient
    // 3 gives 0x40 + 3 = 0x43. Refused rows carry 0, which is not compared. Standard requests,
    // type 0, are among the refused.
    const Case cases[] = {
        {1, 0, STATUS_SUCCESS, 0x20},        {1, 1, STATUS_SUCCESS, 0x21},
        {1, 2, STATUS_SUCCESS, 0x22},        {1, 3, STATUS_SUCCESS, 0x23},
        {2, 0, STATUS_SUCCESS, 0x40},        {2, 1, STATUS_SUCCESS, 0x41},
        {2, 2, STATUS_SUCCESS, 0x42},        {2, 3, STATUS_SUCCESS, 0x43},
        {0, 0, STATUS_INVALID_PARAMETER, 0}, {3, 0, STATUS_INVALID_PARAMETER, 0},
        {2, 4, STATUS_INVALID_PARAMETER, 0}, {0xFFFFFFFF, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " recipient " << c.recipient);
        m_pUsb->m_controlCalls.clear();
        // With length 0 there is no data stage, so the setup packet alone is under test.
        EXPECT_EQ(
            ioctl(IOCTL_USB_CONTROL_TRANSFER, controlRequest(0, c.type, c.recipient, 1, 0, 0, 0), 0).status,
            c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_TRUE(m_pUsb->m_controlCalls.empty());
            continue;
        }
        ASSERT_EQ(m_pUsb->m_controlCalls.size(), 1u);
        EXPECT_EQ(m_pUsb->m_controlCalls[0].setup.bmRequestType, c.bmRequestType);
    }
}

TEST_F(UsbAccessTest, ControlTransferHeaderMustBeComplete) {
    std::vector<uint8_t> in = controlRequest(0, 2, 0, 1, 0, 0, 0);
    // One byte short of a whole header gives STATUS_BUFFER_TOO_SMALL, unlike missing data behind a
    // complete header, which gives STATUS_INVALID_BUFFER_SIZE.
    in.pop_back();
    EXPECT_EQ(ioctl(IOCTL_USB_CONTROL_TRANSFER, in, 0).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_pUsb->m_controlCalls.empty());
}

// The controller's loader requests (0xA0 either way to any recipient, and any vendor write that
// lands on the CPU control register) go to the device only for a process whose token holds the
// privilege to load drivers; every other request goes for any process. The privilege is the
// sender's: the same handle rights serve both processes.
TEST_F(UsbAccessTest, TheLoaderRequestsNeedThePrivilegeToLoadDrivers) {
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        size_t outLen;
        bool bLoader;
    };
    const Case cases[] = {
        {"CPU held", controlRequest(0, 2, 0, 0xA0, 0xE600, 0, 1, {0x01}), 0, true},
        {"RAM written", controlRequest(0, 2, 0, 0xA0, 0x0100, 0, 2, {0x02, 0x00}), 0, true},
        {"RAM read", controlRequest(1, 2, 0, 0xA0, 0x0000, 0, 4), 4, true},
        {"to the interface", controlRequest(0, 2, 1, 0xA0, 0x0100, 0, 1, {0x00}), 0, true},
        {"empty", controlRequest(0, 2, 0, 0xA0, 0x0000, 0, 0), 0, true},
        {"another request over 0xE600", controlRequest(0, 2, 0, 0xA3, 0xE5FF, 0, 2, {0, 1}), 0, true},
        {"another request after 0xE600", controlRequest(0, 2, 0, 0xA3, 0xE601, 0, 1, {1}), 0, false},
        {"another request before 0xE600", controlRequest(0, 2, 0, 0xA3, 0xE5FE, 0, 2, {0, 1}), 0, false},
        {"reading at 0xE600", controlRequest(1, 2, 0, 0x05, 0xE600, 0, 1), 1, false},
        {"class request 0xA0", controlRequest(0, 1, 0, 0xA0, 0xE600, 0, 1, {0x01}), 0, false},
        {"an ordinary vendor request", controlRequest(0, 2, 0, 0x05, 0x0001, 0, 1, {0x01}), 0, false},
    };
    kmachine::Process& loader = machine().createProcess(64);
    loader.setPrivilege(SE_LOAD_DRIVER_PRIVILEGE, true);
    HANDLE hLoader = nullptr;
    {
        kmachine::ProcessScope scope(&loader);
        std::vector<std::u16string> links = EnumerateDeviceInterfaces(kTestInterfaceGuid);
        ASSERT_FALSE(links.empty());
        hLoader = CreateFileW(links.front().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
        ASSERT_NE(hLoader, INVALID_HANDLE_VALUE);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_pUsb->m_controlCalls.clear();
        IoResult r = ioctl(IOCTL_USB_CONTROL_TRANSFER, c.input, c.outLen);
        if (c.bLoader) {
            EXPECT_EQ(r.status, STATUS_ACCESS_DENIED);
            EXPECT_TRUE(r.output.empty());
            EXPECT_TRUE(m_pUsb->m_controlCalls.empty()) << "nothing reached the device";
        } else {
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(m_pUsb->m_controlCalls.size(), 1u);
        }
        m_pUsb->m_controlCalls.clear();
        kmachine::ProcessScope scope(&loader);
        EXPECT_EQ(testio::ioctl(hLoader, IOCTL_USB_CONTROL_TRANSFER, c.input, c.outLen).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(m_pUsb->m_controlCalls.size(), 1u);
    }
    // The check is made for every request: a process that gives the privilege up is refused.
    {
        kmachine::ProcessScope scope(&loader);
        loader.setPrivilege(SE_LOAD_DRIVER_PRIVILEGE, false);
        EXPECT_EQ(testio::ioctl(hLoader, IOCTL_USB_CONTROL_TRANSFER, cases[0].input, 0).status,
                  STATUS_ACCESS_DENIED);
        CloseHandle(hLoader);
    }
}

TEST_F(UsbAccessTest, DriverInfoIsTheConstantRecord) {
    // The record has 12 bytes and is not cut to a smaller output, unlike a descriptor.
    EXPECT_EQ(ioctl(IOCTL_GET_DRIVER_INFO, {}, 11).status, STATUS_BUFFER_TOO_SMALL);
    const std::vector<uint8_t> expected = {2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t outLen : {size_t{12}, size_t{100}}) {
        IoResult r = ioctl(IOCTL_GET_DRIVER_INFO, {}, outLen);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.output, expected);
    }
}

// The firmware upload path calls the operation directly: a vendor write to the device recipient.
TEST_F(UsbAccessTest, SendVendorOrClassRequestDirectly) {
    TestUsbDriverDevice& dev = *g_world.pUsbDevice;
    uint8_t data[3] = {0xDE, 0xAD, 0x01};
    tControlRequest header{0, 2, 0, 0xA0, 0xE600, 0, sizeof(data)};
    ULONG nTransferred = 0;
    // Header and data are separate pointers here, while an I/O control carries the data right
    // behind the header. The length in the header, three bytes, comes back in nTransferred.
    ASSERT_EQ(dev.sendVendorOrClassRequest(&header, data, &nTransferred), STATUS_SUCCESS);
    EXPECT_EQ(nTransferred, sizeof(data));
    ASSERT_EQ(m_pUsb->m_controlCalls.size(), 1u);
    EXPECT_EQ(m_pUsb->m_controlCalls[0].setup.wValue, 0xE600);
    EXPECT_EQ(m_pUsb->m_controlCalls[0].dataOut, (simusb::Bytes{0xDE, 0xAD, 0x01}));
}

}  // namespace
}  // namespace frametest
