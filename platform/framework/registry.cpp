// The registry store (named 32-bit values per device instance and key kind,
// optionally mirrored to a file) and the WdfRegistry DDIs. PASSIVE_LEVEL.
#include <fstream>
#include <sstream>

#include "control/system.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "device.h"
#include "pnp.h"

namespace wdfsim {

namespace {

// Encodes each UTF-16 unit on its own, so a surrogate pair becomes two three-byte sequences, a
// form fromUtf8 reads back to the same units. For example 0x00E9 falls in the two-byte branch:
// 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
std::string toUtf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Returns false for a sequence cut short by the end of the string, a stray continuation byte in
// lead position, or a four-byte lead, which toUtf8 never writes. On failure out holds whatever was
// decoded before the bad byte.
bool fromUtf8(const std::string& s, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out->push_back(c);
            i += 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            out->push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
            out->push_back(
                static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Rights beyond reading; a key opened without any of them refuses writes.
constexpr ACCESS_MASK kWriteRights = KEY_SET_VALUE | 0x0004 /*KEY_CREATE_SUB_KEY*/ | 0x00010000 /*DELETE*/ |
                                     0x00040000 /*WRITE_DAC*/ | 0x00080000 /*WRITE_OWNER*/ | GENERIC_WRITE |
                                     GENERIC_ALL | 0x02000000 /*MAXIMUM_ALLOWED*/;

// The object behind a WDFKEY. It holds no values itself: reads and writes go to the registry under
// (instance, keyType, value name), so two handles opened on the same key see each other's changes.
// The instance path is a copy, but the registry is a plain pointer and must outlive the key.
class Key final : public Object {
  public:
    Key(Registry* registry_, std::u16string instance_, ULONG keyType_, ACCESS_MASK access_)
        : Object(ObjectType::Key, true),
          registry(registry_),
          instance(std::move(instance_)),
          keyType(keyType_),
          access(access_) {}
    static Key* from(WDFKEY h, const char* place) { return Object::as<Key>(h, ObjectType::Key, place); }
    Registry* const registry;
    const std::u16string instance;
    const ULONG keyType;
    const ACCESS_MASK access;
};

// Length counts bytes, not characters: 10 bytes give a five-character name, and an odd length is
// refused. The three refused characters are the separators of the file format; an '=' inside a
// name would end the name early when load splits the line.
bool valueName(PCUNICODE_STRING name, std::u16string* out) {
    if (name == nullptr || name->Buffer == nullptr || name->Length == 0 ||
        (name->Length % sizeof(WCHAR)) != 0)
        return false;
    out->assign(name->Buffer, name->Length / sizeof(WCHAR));
    return out->find(u'|') == std::u16string::npos && out->find(u'=') == std::u16string::npos &&
           out->find(u'\n') == std::u16string::npos;
}

}  // namespace

Registry::Registry(std::filesystem::path file) : file_(std::move(file)) {}

// An empty optional means the value does not exist, which keeps it distinct from a stored 0.
// Inside Registry's methods Key is the tuple used as map key, not the WDFKEY object above.
std::optional<ULONG> Registry::query(const std::u16string& instance, ULONG keyType,
                                     const std::u16string& name) const {
    auto it = values_.find(Key{instance, keyType, name});
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// Creates the value or overwrites it. With a backing file, each assignment rewrites the whole
// file, so the cost grows with the number of stored values.
void Registry::assign(const std::u16string& instance, ULONG keyType, const std::u16string& name,
                      ULONG value) {
    values_[Key{instance, keyType, name}] = value;
    if (!file_.empty()) save();
}

// Removing a value that does not exist changes nothing in the map, though a backing file is still
// rewritten.
void Registry::remove(const std::u16string& instance, ULONG keyType, const std::u16string& name) {
    values_.erase(Key{instance, keyType, name});
    if (!file_.empty()) save();
}

// Writes the full map to a sibling ".tmp" file and then renames it over the real one, so an open
// or write error detected on the way leaves the previous file in place. Without a backing file
// there is nothing to do and it succeeds.
bool Registry::save(std::string* error) const {
    if (file_.empty()) return true;
    std::error_code ec;
    // The error code is not examined here: if the directory could not be made, opening the
    // temporary file below fails and reports it.
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    std::filesystem::path temp = file_;
    temp += ".tmp";
    {
        // The inner scope closes the stream, flushing it, before the rename below.
        std::ofstream out(temp, std::ios::trunc);
        if (!out) {
            if (error != nullptr) *error = temp.string() + ": cannot be written";
            return false;
        }
        for (const auto& [key, value] : values_)
            out << toUtf8(std::get<0>(key)) << '|' << std::get<1>(key) << '|' << toUtf8(std::get<2>(key))
                << '=' << value << '\n';
        if (!out) {
            if (error != nullptr) *error = temp.string() + ": write failed";
            return false;
        }
    }
    std::filesystem::rename(temp, file_, ec);
    if (ec) {
        if (error != nullptr) *error = file_.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// The store is emptied first, so a failed load leaves it empty rather than with old or partial
// contents. No backing file, or one that does not exist yet, counts as a successful load of
// nothing.
bool Registry::load(std::string* error) {
    values_.clear();
    if (file_.empty() || !std::filesystem::exists(file_)) return true;
    std::ifstream in(file_);
    if (!in) {
        if (error != nullptr) *error = file_.string() + ": cannot be read";
        return false;
    }
    std::string line;
    size_t number = 0;
    std::map<Key, ULONG> values;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        // Each search starts after the previous separator, and a miss carries npos through to eq,
        // so one test on eq covers all three. In "PCI\A|1|Gain=5" bar1 is 5, bar2 is 7 and eq is
        // 12, which gives instance "PCI\A", key type 1, name "Gain" and value 5.
        size_t bar1 = line.find('|');
        size_t bar2 = bar1 == std::string::npos ? bar1 : line.find('|', bar1 + 1);
        size_t eq = bar2 == std::string::npos ? bar2 : line.find('=', bar2 + 1);
        std::u16string instance, name;
        unsigned long keyType = 0, value = 0;
        bool ok = eq != std::string::npos && fromUtf8(line.substr(0, bar1), &instance) &&
                  fromUtf8(line.substr(bar2 + 1, eq - bar2 - 1), &name);
        if (ok) {
            try {
                size_t used = 0;
                std::string keyText = line.substr(bar1 + 1, bar2 - bar1 - 1);
                std::string valueText = line.substr(eq + 1);
                // stoul stops at the first non-digit, so used must equal the text length: "12x"
                // uses 2 of 3 characters and is refused. Empty or out-of-range text throws and
                // lands in the catch below.
                keyType = std::stoul(keyText, &used);
                ok = used == keyText.size();
                value = std::stoul(valueText, &used);
                // unsigned long may be 64 bits wide, hence the explicit 32-bit limit. The sign
                // test is needed because stoul accepts "-1" and wraps it to a large positive
                // number.
                ok = ok && used == valueText.size() && value <= 0xFFFFFFFFul && !valueText.empty() &&
                     valueText[0] != '-';
            } catch (...) {
                ok = false;
            }
        }
        if (!ok) {
            if (error != nullptr)
                *error = file_.string() + ":" + std::to_string(number) + ": malformed registry line";
            return false;
        }
        // If the same key appears on two lines, the later line wins.
        values[Key{instance, static_cast<ULONG>(keyType), name}] = static_cast<ULONG>(value);
    }
    values_ = std::move(values);
    return true;
}

}  // namespace wdfsim

using namespace wdfsim;

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device_, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key_) {
    const char* place = "WdfDeviceOpenRegistryKey";
    if (Key_ != nullptr) *Key_ = nullptr;
    wdfsim::Device* d = wdfsim::Device::from(Device_, place);
    if (d == nullptr || Key_ == nullptr) return STATUS_INVALID_PARAMETER;
    // The hardware-profile flag is dropped, so a key opened with or without it reaches the same
    // values: 5 (device key plus profile flag) becomes 1. What remains must be exactly one kind;
    // device and driver combined, 3, is refused.
    ULONG kind = DeviceInstanceKeyType & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    if (kind != PLUGPLAY_REGKEY_DEVICE && kind != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;
    System* system = System::current();
    if (system == nullptr || d->node == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (!kmachine::requireIrql(PASSIVE_LEVEL, place)) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status;
    wdfsim::Key* k =
        createObject<wdfsim::Key>(&status, "wdf.registry.open", KeyAttributes, d, place, &system->registry(),
                                  d->node->identity.instancePath, kind, DesiredAccess);
    if (k == nullptr) return status;
    *Key_ = k->handleAs<WDFKEY>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY Key_, PCUNICODE_STRING ValueName, PULONG Value) {
    wdfsim::Key* k = wdfsim::Key::from(Key_, "WdfRegistryQueryULong");
    std::u16string name;
    if (k == nullptr || Value == nullptr || !valueName(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    std::optional<ULONG> v = k->registry->query(k->instance, k->keyType, name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *Value = *v;
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY Key_, PCUNICODE_STRING ValueName, ULONG Value) {
    wdfsim::Key* k = wdfsim::Key::from(Key_, "WdfRegistryAssignULong");
    std::u16string name;
    if (k == nullptr || !valueName(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    // Rights are checked at each write, against the mask given when the key was opened. KEY_READ
    // (0x20019) shares no bit with kWriteRights, so a key opened with it gets STATUS_ACCESS_DENIED
    // here.
    if ((k->access & kWriteRights) == 0) return STATUS_ACCESS_DENIED;
    k->registry->assign(k->instance, k->keyType, name, Value);
    return STATUS_SUCCESS;
}

VOID WdfRegistryClose(WDFKEY Key_) {
    wdfsim::Key* k = wdfsim::Key::from(Key_, "WdfRegistryClose");
    if (k != nullptr) k->deleteByFramework();
}
