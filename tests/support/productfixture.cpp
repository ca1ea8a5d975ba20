// The whole product on a simulated machine; see productfixture.h.
#include "productfixture.h"

#include <algorithm>

#include "control/debug.h"
#include "control/pool.h"
#include "frame/deviceevents.h"
#include "frame/debug.h"
#include "frame/pool.h"
#include "iodeadline.h"
#include "korva_build_ids.h"
#include "usbdriver/productdriver.h"

namespace producttest {

namespace {

// Both ids print as four uppercase hex digits, so 0x1A gives 001A. The text is plain ASCII, which
// lets each char widen to one char16_t.
std::u16string hardwareId() {
    char text[32];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", korvaids::kVendorId, korvaids::kProductId);
    std::string s(text);
    return std::u16string(s.begin(), s.end());
}

// Interface class of the device.
constexpr GUID kInterfaceGuid = {
    0x76A66953, 0x369C, 0x4D22, {0xA1, 0x89, 0xC6, 0xE4, 0x03, 0xD4, 0xA1, 0x9F}};

}  // namespace

// ioctlPending seeds Internal with STATUS_PENDING, so the I/O reads as in flight until a result
// overwrites it.
NTSTATUS PendingIo::status() const {
    std::lock_guard g(kmachine::Machine::current().dispatcherLock());
    return NTSTATUS(overlapped.Internal);
}

// The reported count is clamped to the buffer: 8 reported for a 16-byte output returns 8 bytes,
// and 20 reported returns 16.
std::vector<uint8_t> PendingIo::bytes() const {
    std::lock_guard g(kmachine::Machine::current().dispatcherLock());
    size_t n = std::min<size_t>(overlapped.InternalHigh, output.size());
    return std::vector<uint8_t>(output.begin(), output.begin() + ptrdiff_t(n));
}

korvasim::DeviceConfig currentFirmwareDevice() {
    korvasim::DeviceConfig config;
    config.release = korvaids::kFirmwareVersion;
    return config;
}

void ProductFixture::SetUp() {
    MachineTest::SetUp();
    g_nDebugLevel = 0;
    g_bBreakOnError = false;
    kdebug::clear();
    m_pSystem = std::make_unique<wdfsim::System>();
    m_pBus = std::make_unique<simusb::Bus>();
    m_pBus->connectSystem(*m_pSystem, false);
    m_pSystem->bindHardwareId(hardwareId(), "korva");
    m_pProcess = &machine().createProcess(64);
    // Needs the process created above; TearDown drops the scope only after the handles are closed
    // and the system is gone.
    m_pScope = std::make_unique<kmachine::ProcessScope>(m_pProcess);
}

void ProductFixture::TearDown() {
    // Closing the handles ends what still waits; only then may its OVERLAPPED and event go.
    for (HANDLE h : m_handles) CloseHandle(h);
    m_handles.clear();
    for (auto& io : m_pending)
        if (io->overlapped.hEvent != nullptr) CloseHandle(io->overlapped.hEvent);
    m_pending.clear();
    // The system goes before the bus it is connected to, and the bus before the device model
    // plugged into it, because the bus refers to the model by address.
    m_pSystem.reset();
    m_pBus.reset();
    m_pDevice.reset();
    m_pScope.reset();
    // Counted only now, since blocks the driver holds while the system is alive would show up as
    // outstanding.
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
    EXPECT_EQ(kdebug::breakpoints(), 0u);
    g_nDebugLevel = 0;
    MachineTest::TearDown();
}

void ProductFixture::loadDriver() {
    ASSERT_EQ(system().loadDriver("korva", DriverEntry), STATUS_SUCCESS);
}

void ProductFixture::plug(korvasim::DeviceConfig config) {
    // The assignment below destroys the previous model, so that one has to be off the bus first.
    unplug();
    m_pDevice = std::make_unique<korvasim::KorvaDevice>(std::move(config));
    m_port = m_pBus->plug(*m_pDevice);
    ASSERT_NE(m_port, 0);
}

void ProductFixture::unplug() {
    // The device may have moved since m_port was last set; without this the wrong port would be
    // unplugged.
    followDevice();
    if (m_port == 0) return;
    m_pBus->unplug(m_port);
    m_port = 0;
}

void ProductFixture::bringUp(korvasim::DeviceConfig config) {
    loadDriver();
    plug(std::move(config));
    ASSERT_EQ(system().start(node()), STATUS_SUCCESS);
    // Gives what the start left pending 10 ms of virtual time to run before the test goes on.
    run(10 * kmachine::kMillisecond);
}

void ProductFixture::followDevice() {
    // A re-enumeration (after a firmware upload) brings the device back on a new port.
    if (m_pDevice == nullptr ||
        (m_port != 0 && m_pBus->connected(m_port) && m_pBus->device(m_port) == m_pDevice.get()))
        return;
    // The model's address identifies the device. If it moved from port 1 to port 2, port 1 no
    // longer matches and the scan stops at 2; if it is on no port, m_port keeps its old value.
    for (simusb::PortId p = 1; p <= 64; ++p) {
        if (m_pBus->connected(p) && m_pBus->device(p) == m_pDevice.get()) {
            m_port = p;
            return;
        }
    }
}

wdfsim::NodeId ProductFixture::node() {
    followDevice();
    // The test for a nonzero m_port keeps an unplugged fixture from matching a node whose port
    // also reads as 0.
    for (wdfsim::NodeId n : m_pSystem->nodes())
        if (m_pBus->portOfNode(n) == m_port && m_port != 0) return n;
    ADD_FAILURE() << "no node on port " << m_port;
    return 0;
}

HANDLE ProductFixture::open(NTSTATUS* pStatus, const std::u16string& below) {
    std::vector<std::u16string> links = EnumerateDeviceInterfaces(kInterfaceGuid);
    if (links.empty()) {
        if (pStatus != nullptr) *pStatus = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    // With several interfaces present the last one listed is opened. A below of u"abc" appends
    // \abc to its path.
    std::u16string path = links.back();
    if (!below.empty()) path += u"\\" + below;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (pStatus != nullptr) *pStatus = GetLastNtStatus();
        // Failure is null here, not INVALID_HANDLE_VALUE, so callers compare with nullptr. Only
        // handles that opened reach m_handles.
        return nullptr;
    }
    if (pStatus != nullptr) *pStatus = STATUS_SUCCESS;
    m_handles.push_back(h);
    return h;
}

void ProductFixture::close(HANDLE hFile) {
    auto it = std::find(m_handles.begin(), m_handles.end(), hFile);
    ASSERT_NE(it, m_handles.end());
    // Taken off the list before closing, or TearDown would close the same handle again.
    m_handles.erase(it);
    CloseHandle(hFile);
}

IoResult ProductFixture::ioctl(HANDLE hFile, ULONG code, const std::vector<uint8_t>& input,
                               size_t outputLength) {
    return testio::ioctl(hFile, code, input, outputLength);
}

std::shared_ptr<PendingIo> ProductFixture::ioctlPending(HANDLE hFile, ULONG code,
                                                        const std::vector<uint8_t>& input,
                                                        size_t outputLength, uint8_t nFill) {
    // What completed and is no longer held by the test can go.
    std::erase_if(m_pending, [](const std::shared_ptr<PendingIo>& p) {
        // A count of 1 means only m_pending still holds the I/O. One still in flight stays
        // whatever its count, because its completion writes into the OVERLAPPED.
        if (p.use_count() > 1 || !p->done()) return false;
        if (p->overlapped.hEvent != nullptr) CloseHandle(p->overlapped.hEvent);
        return true;
    });
    auto io = std::make_shared<PendingIo>();
    m_pending.push_back(io);
    io->hFile = hFile;
    io->output.assign(outputLength, nFill);
    // Set before the call, because the completion may run on another thread before DeviceIoControl
    // returns and must not be overwritten.
    io->overlapped.Internal = ULONG_PTR(STATUS_PENDING);
    io->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // DeviceIoControl takes a non-const input pointer, so the const input is copied.
    std::vector<uint8_t> in = input;
    DWORD nBytes = 0;
    BOOL ok = DeviceIoControl(hFile, code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                              outputLength == 0 ? nullptr : io->output.data(), DWORD(outputLength), &nBytes,
                              &io->overlapped);
    // A control that finished at once gets its status and byte count recorded here, so done() is
    // already true when the caller receives it.
    if (ok) {
        io->overlapped.Internal = ULONG_PTR(STATUS_SUCCESS);
        io->overlapped.InternalHigh = nBytes;
    } else if (GetLastError() != ERROR_IO_PENDING) {
        // A control refused outright keeps its failure status; left at STATUS_PENDING, it would
        // make wait() run until its timeout.
        io->overlapped.Internal = ULONG_PTR(GetLastNtStatus());
    }
    return io;
}

bool ProductFixture::wait(PendingIo& io, kmachine::Time timeout) {
    // The machine advances in steps of 1 ms, so a completion is noticed within about that much
    // virtual time. A timeout of 0 only checks the current state.
    const kmachine::Time end = machine().now() + timeout;
    while (!io.done() && machine().now() < end) machine().runFor(kmachine::kMillisecond);
    return io.done();
}

void ProductFixture::cancel(PendingIo& io) {
    // CancelIo takes the handle and not the OVERLAPPED, so other controls pending on the same
    // handle are cancelled too. The result of the wait is ignored; a test that depends on the
    // completion checks io itself.
    EXPECT_TRUE(CancelIo(io.hFile));
    (void)wait(io);
}

QV::DRV::AudioMidiDeviceClient* ProductFixture::attachAudioDriver() {
    std::vector<wdfsim::NodeId> children = system().children(node());
    if (children.empty()) {
        ADD_FAILURE() << "the device has no child";
        return nullptr;
    }
    // Zeroed so that a query which succeeds without filling in the client leaves m_pClient null
    // and is caught below.
    tAudioMidiInterface record{};
    NTSTATUS status =
        system().queryInterface(children.front(), kAudioMidiInterfaceGuid, sizeof(record),
                                kAudioMidiInterfaceVersion, reinterpret_cast<PINTERFACE>(&record));
    if (!NT_SUCCESS(status) || record.m_pClient == nullptr) {
        ADD_FAILURE() << "query interface failed: " << std::hex << status;
        return nullptr;
    }
    record.m_pClient->setClientCallback(&m_audioDriver);
    return record.m_pClient;
}

QV::Korva::ProductDevice* ProductFixture::driverDevice() {
    // node() records a test failure when no node is on the port, so calling this with the device
    // unplugged fails the test as well as finding no device.
    WDFDEVICE hDevice = system().functionDevice(node());
    if (hDevice == nullptr) return nullptr;
    // The cast also yields null when the attached object is of another class.
    return dynamic_cast<QV::Korva::ProductDevice*>(QV::DRV::getAttachedDevice(hDevice));
}

std::string ProductFixture::takeOutput() {
    std::string text = kdebug::text();
    // Cleared after the copy, so the next call returns only what was printed since this one.
    kdebug::clear();
    return text;
}

}  // namespace producttest
