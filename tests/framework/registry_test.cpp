// The registry: values persist across a simulated reboot (in memory and in a
// file), a key opened for reading refuses writes, a damaged file is named.
#include <unistd.h>

#include <fstream>

#include "fixture.h"

namespace {

// Checks the registry at two levels: through the framework's key functions on a running device,
// and through the simulator's registry object backed by a file. The helpers assign and query each
// open the driver key, do one operation on it and close it, so no open key is carried from one
// step to the next. They pass value names as counted strings that merely point at the caller's
// literal. The reboot test keeps the registry object while replacing the system around it.
UNICODE_STRING name(const char16_t* s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWCHAR>(s);
    // Length counts bytes without the terminator: u"BufferSize" has 10 characters and gives 20.
    u.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(s) * 2);
    u.MaximumLength = u.Length;
    return u;
}

using Registry = FrameworkTest;

// Returns the status of the first step that fails, so a refusal shows up the same way whether the
// open or the write reports it. Once opened, the key is closed on both outcomes of the write.
NTSTATUS assign(WDFDEVICE device, ACCESS_MASK access, const char16_t* value, ULONG v) {
    WDFKEY key;
    NTSTATUS status =
        WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, access, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING n = name(value);
    status = WdfRegistryAssignULong(key, &n, v);
    WdfRegistryClose(key);
    return status;
}

NTSTATUS query(WDFDEVICE device, const char16_t* value, ULONG* v) {
    WDFKEY key;
    // The key is opened with read rights alone, so a lookup does not depend on write access.
    NTSTATUS status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_READ,
                                               WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING n = name(value);
    status = WdfRegistryQueryULong(key, &n, v);
    WdfRegistryClose(key);
    return status;
}

TEST_F(Registry, AReadKeyRefusesWritesAndMissingValuesAreNotFound) {
    WDFDEVICE device = system().functionDevice(startSampleDevice());
    ULONG v = 0;
    EXPECT_EQ(query(device, u"SampleRate", &v), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(assign(device, STANDARD_RIGHTS_READ, u"SampleRate", 48000), STATUS_ACCESS_DENIED);
    EXPECT_EQ(assign(device, KEY_READ, u"SampleRate", 48000), STATUS_ACCESS_DENIED);
    // Still missing after two refused writes, which shows that a refusal stores nothing.
    EXPECT_EQ(query(device, u"SampleRate", &v), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(assign(device, STANDARD_RIGHTS_ALL, u"SampleRate", 48000), STATUS_SUCCESS);
    EXPECT_EQ(query(device, u"SampleRate", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 48000u);
}

TEST_F(Registry, ValuesSurviveARebootAndStayWithTheirDevice) {
    // Taken while the first system still exists, because the second one is given the same registry
    // after the first is destroyed.
    auto shared = system().sharedRegistry();
    ASSERT_EQ(assign(system().functionDevice(startSampleDevice()), KEY_WRITE, u"BufferSize", 256),
              STATUS_SUCCESS);
    ASSERT_TRUE(system().shutdown());
    system_.reset();

    wdfsim::System::Options options;
    options.registry = shared;
    system_ = std::make_unique<wdfsim::System>(options);
    // The sample device is reported again under the new system and finds its value, while the
    // device ending in 8 below has none.
    WDFDEVICE same = system().functionDevice(startSampleDevice());
    ULONG v = 0;
    EXPECT_EQ(query(same, u"BufferSize", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 256u);
    wdfsim::NodeId other = addSampleDevice(u"USB\\VID_1234&PID_0001\\8");
    ASSERT_EQ(system().start(other), STATUS_SUCCESS);
    EXPECT_EQ(query(system().functionDevice(other), u"BufferSize", &v), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The directory carries the process id, so test processes running side by side do not share files.
// It is created here, but the file itself is not.
std::filesystem::path tempFile(const char* leaf) {
    auto dir = std::filesystem::temp_directory_path() / ("korva-fw-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir / leaf;
}

TEST_F(Registry, AFileRegistryIsReadBackAndADamagedOneIsNamed) {
    std::filesystem::path file = tempFile("registry.txt");
    // A leftover file would add lines and shift the line number expected in the error below.
    std::filesystem::remove(file);
    {
        wdfsim::Registry r(file);
        r.assign(u"USB\\X\\1", PLUGPLAY_REGKEY_DRIVER, u"Version", 7);
        // Same device and value name under the other key: 7 and 9 must come back separately.
        r.assign(u"USB\\X\\1", PLUGPLAY_REGKEY_DEVICE, u"Version", 9);
    }
    wdfsim::Registry back(file);
    std::string error;
    ASSERT_TRUE(back.load(&error)) << error;
    EXPECT_EQ(back.query(u"USB\\X\\1", PLUGPLAY_REGKEY_DRIVER, u"Version"), 7u);
    EXPECT_EQ(back.query(u"USB\\X\\1", PLUGPLAY_REGKEY_DEVICE, u"Version"), 9u);

    std::ofstream(file, std::ios::app) << "USB\\X\\1|2|Rate=notanumber\n";
    wdfsim::Registry damaged(file);
    EXPECT_FALSE(damaged.load(&error));
    EXPECT_NE(error.find(file.string() + ":3"), std::string::npos) << error;
    // The entry for Version was well formed, yet a failed load makes none of it available.
    EXPECT_FALSE(damaged.query(u"USB\\X\\1", PLUGPLAY_REGKEY_DRIVER, u"Version").has_value());
    std::filesystem::remove_all(file.parent_path());
}

}  // namespace
