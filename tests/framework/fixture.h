// Test fixture of the framework tests: a machine whose verifier fails the test,
// a simulated system with the sample driver, and an application process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/devio.h"
#include "control/faults.h"
#include "control/framework.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/system.h"
#include "control/testing.h"
#include "sampledriver.h"

class FrameworkTest : public kmachine::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        sample::reset();
        system_ = std::make_unique<wdfsim::System>(systemOptions());
        process_ = &machine().createProcess(64);
    }
    void TearDown() override {
        system_.reset();
        EXPECT_EQ(wdfsim::liveObjects().total, 0u) << "framework objects left after the system went";
        MachineTest::TearDown();
    }
    virtual wdfsim::System::Options systemOptions() { return {}; }

    wdfsim::System& system() { return *system_; }
    kmachine::Process& process() { return *process_; }

    // Loads the sample driver and reports one device to it.
    wdfsim::NodeId addSampleDevice(const std::u16string& instance = u"USB\\VID_1234&PID_0001\\7") {
        if (!system().driverLoaded("sample")) {
            EXPECT_EQ(system().loadDriver("sample", sample::DriverEntry), STATUS_SUCCESS);
        }
        return system().reportDevice(instance, {u"USB\\VID_1234&PID_0001"}, "sample");
    }
    wdfsim::NodeId startSampleDevice() {
        wdfsim::NodeId node = addSampleDevice();
        EXPECT_EQ(system().start(node), STATUS_SUCCESS);
        return node;
    }
    // Opens the sample device's interface as the given process.
    HANDLE open(kmachine::Process& p, const std::u16string& below = {}) {
        kmachine::ProcessScope scope(&p);
        auto links = EnumerateDeviceInterfaces(sample::kInterface);
        if (links.empty()) return INVALID_HANDLE_VALUE;
        std::u16string path = links.front() + (below.empty() ? u"" : u"\\" + below);
        return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    HANDLE open(const std::u16string& below = {}) { return open(process(), below); }

    // A synchronous I/O control; returns the driver's status.
    NTSTATUS ioctl(HANDLE h, ULONG code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes,
                   kmachine::Process* p = nullptr) {
        kmachine::ProcessScope scope(p != nullptr ? p : &process());
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr);
        if (bytes != nullptr) *bytes = returned;
        return ok ? GetLastNtStatus() : GetLastNtStatus();
    }
    void close(HANDLE h, kmachine::Process* p = nullptr) {
        kmachine::ProcessScope scope(p != nullptr ? p : &process());
        EXPECT_TRUE(CloseHandle(h));
    }
    // Entries of the sample driver's log from index `from` on.
    std::vector<std::string> logFrom(size_t from) {
        auto& l = sample::log();
        return std::vector<std::string>(l.begin() + static_cast<long>(std::min(from, l.size())), l.end());
    }

    std::unique_ptr<wdfsim::System> system_;
    kmachine::Process* process_ = nullptr;
};
