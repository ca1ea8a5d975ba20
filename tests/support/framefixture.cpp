// The smallest machine that runs the test driver; see framefixture.h.
#include "framefixture.h"

#include "control/debug.h"
#include "control/pool.h"
#include "frame/debug.h"
#include "iodeadline.h"

namespace frametest {

// Builds a simulated system, bus and application process for each test, and drives the test driver
// through them. bringUp loads the driver, plugs the device and starts its node; open then gets a
// handle through the device's interface, and the I/O control helpers send on that handle. The
// port, node and handle members carry the state from one step to the next, with 0 or null meaning
// nothing is plugged or open.
void FrameFixture::SetUp() {
    MachineTest::SetUp();
    // These globals outlive a single test in the same process, so each test sets them afresh.
    g_world.reset();
    g_nDebugLevel = 0;
    g_bBreakOnError = false;
    kdebug::clear();
    m_pSystem = std::make_unique<wdfsim::System>();
    m_pBus = std::make_unique<simusb::Bus>();
    m_pBus->connectSystem(*m_pSystem, false);
    m_pSystem->bindHardwareId(u"USB\\VID_1234&PID_5678", "frametest");
    m_pProcess = &machine().createProcess(64);
    m_pScope = std::make_unique<kmachine::ProcessScope>(m_pProcess);
}

// The handle closes while the system behind it still exists. The bus was given the device by
// reference, so the device is destroyed after it. The pool check comes after the system is gone,
// when a block still outstanding counts as a leak.
void FrameFixture::TearDown() {
    closeHandle();
    // Orderly removal of what is left, then the driver's pool must be empty.
    m_pSystem.reset();
    m_pBus.reset();
    m_pUsb.reset();
    m_pScope.reset();
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
    EXPECT_EQ(kdebug::breakpoints(), 0u);
    g_nDebugLevel = 0;
    MachineTest::TearDown();
}

void FrameFixture::plugDevice(std::u16string serial) {
    // The old device must leave the bus before the assignment below destroys it.
    unplugDevice();
    m_pUsb = std::make_unique<TestUsbDevice>(std::move(serial));
    m_port = m_pBus->plug(*m_pUsb);
    ASSERT_NE(m_port, 0);
    std::vector<wdfsim::NodeId> nodes = system().nodes();
    ASSERT_FALSE(nodes.empty());
    // Takes the last node listed as the one just plugged; bringUp starts this node.
    m_node = nodes.back();
}

void FrameFixture::unplugDevice() {
    if (m_port == 0) return;
    m_pBus->unplug(m_port);
    m_port = 0;
}

void FrameFixture::loadAndPlug(std::u16string serial) {
    ASSERT_EQ(system().loadDriver("frametest", testDriverEntry), STATUS_SUCCESS);
    plugDevice(std::move(serial));
}

void FrameFixture::bringUp(std::u16string serial) {
    loadAndPlug(std::move(serial));
    ASSERT_EQ(system().start(m_node), STATUS_SUCCESS);
}

// Holds one handle at a time: an earlier one is closed first, even if this open then fails. The
// first interface found is used, and below = u"a" appends \a to its path.
NTSTATUS FrameFixture::open(const std::u16string& below) {
    closeHandle();
    std::vector<std::u16string> links = EnumerateDeviceInterfaces(kTestInterfaceGuid);
    if (links.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string path = links.front();
    if (!below.empty()) path += u"\\" + below;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    // The invalid value is not stored, so m_hFile stays null and closeHandle has nothing to close.
    if (h == INVALID_HANDLE_VALUE) return GetLastNtStatus();
    m_hFile = h;
    return STATUS_SUCCESS;
}

void FrameFixture::closeHandle() {
    if (m_hFile == nullptr) return;
    CloseHandle(m_hFile);
    m_hFile = nullptr;
}

IoResult FrameFixture::ioctl(ULONG code, const std::vector<uint8_t>& input, size_t outputLength) {
    return testio::ioctl(m_hFile, code, input, outputLength);
}

std::unique_ptr<PendingIo> FrameFixture::ioctlPending(ULONG code, std::vector<uint8_t> input,
                                                      size_t outputLength) {
    // On the heap, so the OVERLAPPED and the output buffer keep their addresses while the request
    // is in flight and the caller holds the pointer.
    auto io = std::make_unique<PendingIo>();
    io->output.assign(outputLength, 0);
    // Makes done() false from the outset, before the call has written any status.
    io->overlapped.Internal = ULONG_PTR(STATUS_PENDING);
    io->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD nBytes = 0;
    BOOL ok = DeviceIoControl(m_hFile, code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                              outputLength == 0 ? nullptr : io->output.data(), DWORD(outputLength), &nBytes,
                              &io->overlapped);
    // The control must stay pending: one that completes at once, with success or an error, fails
    // the test here.
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    return io;
}

// CancelIo covers all requests this thread has outstanding on the handle, not just io. The wait
// for the result then ensures the request has finished before its event is closed.
void FrameFixture::cancel(PendingIo& io) {
    EXPECT_TRUE(CancelIo(m_hFile));
    DWORD nBytes = 0;
    (void)GetOverlappedResult(m_hFile, &io.overlapped, &nBytes, TRUE);
    CloseHandle(io.overlapped.hEvent);
    io.overlapped.hEvent = nullptr;
}

std::string FrameFixture::takeOutput() {
    std::string text = kdebug::text();
    kdebug::clear();
    return text;
}

}  // namespace frametest
