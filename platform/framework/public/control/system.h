// The simulated system around the framework: the PnP manager that loads driver
// images, reports devices, starts, sleeps, resumes and removes them, and the
// registry that persists across a simulated reboot. Used by tests and tools from
// the machine's thread at PASSIVE_LEVEL.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ntddk.h"
#include "ntstatus.h"
#include "wdf.h"

namespace wdfsim {

class Driver;
class Device;
struct DevNode;
struct DeviceSettings;

using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Named 32-bit values per device instance and key kind (device or driver key).
// In memory, or mirrored to a file under a state folder (one line per value:
// "<instance>|<key>|<name>=<value>") that a new System reads back.
class Registry {
  public:
    explicit Registry(std::filesystem::path file = {});
    [[nodiscard]] std::optional<ULONG> query(const std::u16string& instance, ULONG keyType,
                                             const std::u16string& name) const;
    void assign(const std::u16string& instance, ULONG keyType, const std::u16string& name, ULONG value);
    void remove(const std::u16string& instance, ULONG keyType, const std::u16string& name);
    // Writes the file (when there is one). Returns false, with the reason in
    // *error, when it cannot.
    bool save(std::string* error = nullptr) const;
    // Reads the file again; false with the reason when it is malformed (the
    // store is then left empty).
    bool load(std::string* error = nullptr);
    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  private:
    using Key = std::tuple<std::u16string, ULONG, std::u16string>;
    std::filesystem::path file_;
    std::map<Key, ULONG> values_;  // guarded by the caller (machine thread)
};

// What the system knows of one device instance.
struct DeviceIdentity {
    std::u16string instancePath;  // e.g. u"USB\\VID_2B5A&PID_0001\\0" or u"QVUSB_ENUM\\QVSTRL_AVS\\0"
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;  // in the default locale, if given
    std::u16string location;
    LCID defaultLocale = 0;
    std::vector<LCID> textLocales;
    DEVICE_TYPE deviceType = 0;
    bool hasBusInformation = false;  // the bus information the parent reported for its children
    PNP_BUS_INFORMATION busInformation{};
};

enum class DeviceState {
    Reported,  // known, no function driver added yet (or none found)
    Added,     // add-device succeeded, not started
    Started,   // in D0
    Sleeping,  // in D3 with the system asleep
    Failed,    // add, start or a power transition failed; torn down
    Removed,   // removed (orderly or surprise)
};
const char* deviceStateName(DeviceState state);

// Handle of a device node for tests and tools; stays valid until the System goes.
using NodeId = size_t;

class System {
  public:
    struct Options {
        // Registry file; empty keeps the registry in memory.
        std::filesystem::path registryFile;
        // An in-memory registry that outlives this System (a reboot in a test):
        // used instead of registryFile when set.
        std::shared_ptr<Registry> registry;
    };
    explicit System(Options options);
    System();
    // Removes every device still present and unloads every driver.
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // The System of this machine; null when none exists.
    static System* current();

    Registry& registry() { return *registry_; }
    [[nodiscard]] std::shared_ptr<Registry> sharedRegistry() const { return registry_; }

    // --- driver images ---
    // Loads an image: calls entry with a driver object and its registry path
    // ("\Registry\Machine\System\CurrentControlSet\Services\<name>"). A failing
    // entry leaves nothing loaded and returns its status.
    [[nodiscard]] NTSTATUS loadDriver(const std::string& name, DriverEntryFn entry);
    // Removes the driver's devices (if any are left), calls EvtDriverUnload and
    // deletes the framework driver. The verifier then checks the driver's pool
    // tag if one is given (nothing may remain outstanding).
    void unloadDriver(const std::string& name, std::optional<ULONG> poolTagMustBeEmpty = std::nullopt);
    [[nodiscard]] bool driverLoaded(const std::string& name) const;
    // Devices whose hardware or compatible IDs contain id get this driver as
    // their function driver (a child reported later, or one reported already).
    void bindHardwareId(const std::u16string& id, const std::string& driverName);

    // --- devices ---
    // Reports a device (a USB device on the bus) and adds the bound driver's
    // device (EvtDriverDeviceAdd). driverName overrides the bindings.
    NodeId reportDevice(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds,
                        const std::string& driverName = {});
    // PnP and power, each returning the first failing callback's status:
    [[nodiscard]] NTSTATUS start(NodeId node);
    [[nodiscard]] NTSTATUS sleep(NodeId node);   // to D3 (system sleep)
    [[nodiscard]] NTSTATUS resume(NodeId node);  // back to D0
    // PnP stop and restart on the same devices (a resource rebalance): release hardware, then
    // prepare hardware again. A device that fails the restart is removed and the node fails.
    [[nodiscard]] NTSTATUS rebalance(NodeId node);
    void remove(NodeId node);          // orderly removal (children first)
    void surpriseRemove(NodeId node);  // the device vanished
    // Whole-system sleep and resume: every started device, children after
    // parents on resume and before them on sleep.
    [[nodiscard]] NTSTATUS sleepAll();
    [[nodiscard]] NTSTATUS resumeAll();
    // Removes every device, unloads every driver and saves the registry; the
    // caller then builds a new System on the same registry (file or object).
    // Returns false, with the reason, when the registry file cannot be written.
    bool shutdown(std::string* error = nullptr);

    [[nodiscard]] DeviceState state(NodeId node) const;
    [[nodiscard]] NTSTATUS lastStatus(NodeId node) const;  // of the last add/start/power call
    [[nodiscard]] DeviceIdentity identity(NodeId node) const;
    [[nodiscard]] std::vector<NodeId> children(NodeId node) const;
    [[nodiscard]] std::optional<NodeId> findNode(const std::u16string& instancePath) const;
    [[nodiscard]] std::vector<NodeId> nodes() const;
    // Drops the records of removed nodes nothing refers to any more (no device of theirs left, no
    // PnP operation under way on them), with their removed children, as a PnP manager deletes a
    // device node once its device is gone. Their ids name no node afterwards (state Removed); ids
    // are never reused. Returns how many records went.
    size_t forgetRemovedNodes();
    // The function driver's framework device (null when none).
    [[nodiscard]] WDFDEVICE functionDevice(NodeId node) const;
    // The framework device a parent created for this child (null for a root node).
    [[nodiscard]] WDFDEVICE physicalDevice(NodeId node) const;
    // The callbacks and settings the driver made on the device init, for tests.
    [[nodiscard]] const DeviceSettings* settings(NodeId node) const;

    // A query-interface request from the stack above a child, as a WDM driver on
    // the child sends it: copies at most size bytes of the record registered for
    // guid on the child (or on its parent with SendQueryToParentStack) into
    // *interface. STATUS_NOT_SUPPORTED when no record matches the GUID, the size
    // or the version (the record's version must be at least version).
    [[nodiscard]] NTSTATUS queryInterface(NodeId node, const GUID& guid, USHORT size, USHORT version,
                                          PINTERFACE interface) const;

    // --- device interfaces ---
    // Symbolic links of enabled interfaces of a class, oldest first.
    [[nodiscard]] std::vector<std::u16string> interfaces(const GUID& classGuid) const;
    // Resolves a link (and optional path below it, after a backslash) to a device.
    [[nodiscard]] WDFDEVICE deviceForPath(const std::u16string& path, std::u16string* below) const;

    // The framework's own view of the system (platform/framework).
    struct Impl;

  private:
    friend struct SystemAccess;
    std::shared_ptr<Registry> registry_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wdfsim
