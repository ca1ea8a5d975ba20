// Stream settings in the device's driver key: what loading accepts and refuses, what saving writes,
// and that the settings survive a simulated reboot.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "audio/streamconfig.h"
#include "audio/streamsettings.h"
#include "control/machine.h"
#include "control/system.h"
#include "control/testing.h"
#include "ntddk.h"
#include "wdf.h"

namespace {

using QV::DRV::loadSettings;
using QV::DRV::resolveBufferSizePreset;
using QV::DRV::saveSettings;

// Stored values are keyed by this instance path, so a second host that reports the same path finds
// what the first one saved.
const std::u16string kInstance = u"USB\\VID_2B5A&PID_7001\\5";
const char kDriverName[] = "settingstest";

// The handle is dropped once the device exists; Host gets it back from the system through
// functionDevice.
NTSTATUS addDevice(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, addDevice);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// A machine and a system with one device whose driver does nothing but create its framework
// device; the registry lives in a file when one is given, as it does across a reboot.
struct Host {
    // Loading the driver registers addDevice, and reporting the device then gives that callback a
    // device to create. The checks here are EXPECT because a fatal gtest assertion cannot be used
    // in a constructor, so tests check device for null themselves before using it.
    explicit Host(const std::filesystem::path& registryFile = {}) {
        kmachine::failTestOnViolations(machine);
        wdfsim::System::Options options;
        options.registryFile = registryFile;
        system = std::make_unique<wdfsim::System>(options);
        EXPECT_EQ(system->loadDriver(kDriverName, driverEntry), STATUS_SUCCESS);
        node = system->reportDevice(kInstance, {u"USB\\VID_2B5A&PID_7001"}, kDriverName);
        device = system->functionDevice(node);
    }
    // The system is shut down and released in the destructor body, while machine still exists;
    // members are destroyed only after the body ends.
    ~Host() {
        system->shutdown();
        system.reset();
    }
    // A missing value compares unequal to any number, since an empty optional never equals a
    // value, so the tests can compare the result directly.
    std::optional<ULONG> stored(const char16_t* name) const {
        return system->registry().query(kInstance, PLUGPLAY_REGKEY_DRIVER, name);
    }
    // Writes to the same driver key that stored() reads, bypassing saveSettings, so a test can
    // plant values that saving would not produce.
    void store(const char16_t* name, ULONG value) {
        system->registry().assign(kInstance, PLUGPLAY_REGKEY_DRIVER, name, value);
    }

    kmachine::Machine machine;
    std::unique_ptr<wdfsim::System> system;
    wdfsim::NodeId node = 0;
    WDFDEVICE device = nullptr;
};

// The record a freshly initialised device holds before its settings are loaded.
struct Settings {
    tStreamFormat format{44100, 2, 4, 4};
    tBufferSizePreset preset{};
    // Preset 6 at 44100 Hz with a length of 0, which means 1 ms, gives {6, 256, 1}. The load table
    // expects this record wherever a stored value is skipped.
    Settings() { EXPECT_TRUE(resolveBufferSizePreset(preset, 6, format.m_nSampleRate, 0)); }
};

// One row: the values planted in the key, whether loading reports success, and the rate and preset
// record expected afterwards.
struct LoadCase {
    const char* name;
    std::map<std::u16string, ULONG> stored;
    bool succeeds;
    ULONG rate;
    tBufferSizePreset preset;
};

class LoadSettings : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadSettings, AppliesOnlyAcceptedValues) {
    const LoadCase& c = GetParam();
    // A new host per row, given no registry file, keeps one row's values from reaching the next.
    Host host;
    ASSERT_NE(host.device, nullptr);
    for (const auto& [name, value] : c.stored) host.store(name.c_str(), value);

    // The defaults must be in place before loading, because a skipped value leaves its field as it
    // was.
    Settings s;
    // Only success or failure is compared, not the exact status. The rows that fail are those
    // without a Version value.
    EXPECT_EQ(NT_SUCCESS(loadSettings(host.device, s.format, s.preset)), c.succeeds);
    EXPECT_EQ(s.format.m_nSampleRate, c.rate);
    EXPECT_EQ(s.preset.m_nPresetIndex, c.preset.m_nPresetIndex);
    EXPECT_EQ(s.preset.m_nBufferSize, c.preset.m_nBufferSize);
    EXPECT_EQ(s.preset.m_nUSBBufferMS, c.preset.m_nUSBBufferMS);
    // The wire format and channels are never persisted.
    EXPECT_EQ(s.format.m_nWireFormat, 2u);
    EXPECT_EQ(s.format.m_nNumInputChannels, 4u);
}

// An out-of-range value is skipped without failing the load: sizes 31 and 65536 leave 256 in
// place, while 65535 is taken. The rate has to be applied before the preset: preset 3 with a
// stored 96000 gives 192 frames, where the 44100 default would give 96. A stored 0xFFFFFFFF is
// index -1, the custom size, so 1000 is kept, but 100 at 192000 Hz passes the range check and is
// then raised to 128.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadSettings,
    testing::Values(
        LoadCase{"EmptyKeyKeepsDefaults", {}, false, 44100, {6, 256, 1}},
        LoadCase{
            "NoVersionLoadsNothing",
            {{u"SampleRate", 96000}, {u"BufferSize", 1000}, {u"BufferSizePreset", 3}, {u"USBBufferMS", 2}},
            false,
            44100,
            {6, 256, 1}},
        LoadCase{"VersionOneIgnoresTransferLength",
                 {{u"Version", 1}, {u"SampleRate", 96000}, {u"BufferSizePreset", 3}, {u"USBBufferMS", 2}},
                 true,
                 96000,
                 {3, 192, 1}},
        LoadCase{"VersionTwoAppliesEverything",
                 {{u"Version", 2},
                  {u"SampleRate", 48000},
                  {u"BufferSize", 1000},
                  {u"BufferSizePreset", 0xFFFFFFFF},
                  {u"USBBufferMS", 4}},
                 true,
                 48000,
                 {-1, 1000, 4}},
        LoadCase{"AnyVersionAboveOneReadsTransferLength",
                 {{u"Version", 7}, {u"BufferSizePreset", 20}, {u"USBBufferMS", 3}},
                 true,
                 44100,
                 {14, 4096, 3}},
        LoadCase{"OutOfRangeValuesAreSkipped",
                 {{u"Version", 2}, {u"SampleRate", 22050}, {u"BufferSize", 31}, {u"USBBufferMS", 0}},
                 true,
                 44100,
                 {6, 256, 1}},
        LoadCase{"TooLargeValuesAreSkipped",
                 {{u"Version", 2}, {u"BufferSize", 65536}, {u"USBBufferMS", 5}},
                 true,
                 44100,
                 {6, 256, 1}},
        LoadCase{"BufferSizeLimitsAreInclusive",
                 {{u"Version", 2}, {u"BufferSize", 65535}, {u"BufferSizePreset", 0xFFFFFFFF}},
                 true,
                 44100,
                 {-1, 65535, 1}},
        // Without a stored preset the stored size replaces the buffer size and the index stays.
        LoadCase{"MissingPresetKeepsTheIndex",
                 {{u"Version", 2}, {u"BufferSize", 1000}},
                 true,
                 44100,
                 {6, 1000, 1}},
        // The preset resolves at the stored rate; a custom size is raised to that class's minimum.
        LoadCase{"CustomSizeRaisedForTheStoredRate",
                 {{u"Version", 2},
                  {u"SampleRate", 192000},
                  {u"BufferSize", 100},
                  {u"BufferSizePreset", 0xFFFFFFFF}},
                 true,
                 192000,
                 {-1, 128, 1}}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(SaveSettings, WritesVersionTwoAndTheFourValues) {
    Host host;
    ASSERT_NE(host.device, nullptr);
    Settings s;
    s.format.m_nSampleRate = 88200;
    // None of these values matches the defaults {6, 256, 1}, so a field left unsaved or taken from
    // elsewhere shows up below.
    s.preset = {-1, 777, 3};
    saveSettings(host.device, s.format, s.preset);

    // The version decides what loading reads back: with 1 the transfer length would be ignored.
    EXPECT_EQ(host.stored(u"Version"), 2u);
    EXPECT_EQ(host.stored(u"SampleRate"), 88200u);
    EXPECT_EQ(host.stored(u"BufferSize"), 777u);
    // The registry value is unsigned, so the custom index -1 is stored as its 32-bit pattern.
    EXPECT_EQ(host.stored(u"BufferSizePreset"), 0xFFFFFFFFu);
    EXPECT_EQ(host.stored(u"USBBufferMS"), 3u);
}

// A preset and a custom size each come back as they were saved, from the file the registry is
// kept in across a reboot.
TEST(SaveSettings, SurviveAReboot) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korva-settings-" + std::to_string(::getpid()));
    // Loading resolves the preset again at the stored rate, so the size given with index 9 must be
    // the table's size for 96000 Hz. The custom 1000 lies above that class's minimum of 64 and
    // comes back unchanged.
    for (const tBufferSizePreset saved : {tBufferSizePreset{9, 1536, 2}, tBufferSizePreset{-1, 1000, 3}}) {
        SCOPED_TRACE(saved.m_nPresetIndex);
        // Clears the registry file of the previous pass, whose values could otherwise satisfy the
        // checks of this one.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::filesystem::path file = dir / "registry.txt";
        {
            // The inner block ends this host before the next one opens the same file, which is
            // what stands in for the reboot.
            Host host(file);
            ASSERT_NE(host.device, nullptr);
            Settings s;
            s.format.m_nSampleRate = 96000;
            s.preset = saved;
            saveSettings(host.device, s.format, s.preset);
        }
        {
            Host host(file);
            ASSERT_NE(host.device, nullptr);
            // Starts again from 44100 and {6, 256, 1}, which differ from the saved values in every
            // field checked, so a match can only come from the file.
            Settings s;
            EXPECT_EQ(loadSettings(host.device, s.format, s.preset), STATUS_SUCCESS);
            EXPECT_EQ(s.format.m_nSampleRate, 96000u);
            EXPECT_EQ(s.preset.m_nPresetIndex, saved.m_nPresetIndex);
            EXPECT_EQ(s.preset.m_nBufferSize, saved.m_nBufferSize);
            EXPECT_EQ(s.preset.m_nUSBBufferMS, saved.m_nUSBBufferMS);
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
