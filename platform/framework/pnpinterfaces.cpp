// The PnP manager's interface registry: device interface links, the query-interface records of a
// child's stack, and the look-up of a device by its interface path (CreateFileW). Links and look-ups
// run on any thread under the framework lock; query interface at PASSIVE_LEVEL.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "control/machine.h"
#include "control/verifier.h"
#include "device.h"
#include "devicepnp.h"
#include "driver.h"
#include "fileobject.h"
#include "pnp.h"
#include "pnpsystem.h"
#include "queue.h"
#include "request.h"

namespace wdfsim {

// Device interfaces are published as symbolic links and found again by them, and query-interface
// records are handed from a parent's side to a child's stack. A link is built from the node's
// instance path, the class GUID and an optional reference string; listing and path look-up then
// walk the nodes under the framework lock and compare against the stored links. Only started or
// sleeping nodes take part in those two walks. Query interface copies a record under the lock and
// calls the provider's reference routine after releasing it.
std::u16string guidText(const GUID& g) {
    char text[40];
    // The text is 38 characters with braces and hyphens, so with its terminator it takes 39 of the
    // 40 bytes.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return widen(text);
}

std::u16string systemInterfaceLink(const Device& device, const GUID& classGuid,
                                   const std::u16string& reference) {
    std::u16string instance = device.node != nullptr ? device.node->identity.instancePath : u"UNKNOWN";
    // Backslashes inside the instance path become '#', so ROOT\DEMO\0001 gives
    // \\?\ROOT#DEMO#0001#{guid}. A backslash after the GUID can then only start the reference
    // string or a name below the device.
    std::replace(instance.begin(), instance.end(), u'\\', u'#');
    std::u16string link = u"\\\\?\\" + instance + u"#" + guidText(classGuid);
    if (!reference.empty()) link += u"\\" + reference;
    return link;
}

NTSTATUS systemQueryInterface(const DevNode* node, const GUID& guid, USHORT size, USHORT version,
                              PINTERFACE interface) {
    // The stack below a function device: its child device, then that device's parent.
    for (const DevNode* n = node; n != nullptr; n = n->parent) {
        Device* pdo;
        {
            std::lock_guard g(frameworkLock());
            pdo = n->pdo;
        }
        // The child device is asked first, then the function device of the parent that created it.
        const Device* holders[2] = {pdo, n->parent != nullptr ? n->parent->fdo : nullptr};
        for (const Device* d : holders) {
            if (d == nullptr) continue;
            std::vector<uint8_t> copy;
            bool toParent = false;
            {
                std::lock_guard g(frameworkLock());
                for (const QueryInterfaceRecord& r : d->queryInterfaces)
                    if (r.type == guid) {
                        copy = r.bytes;
                        toParent = r.sendToParentStack;
                        break;
                    }
            }
            // No bytes means either no record or one that only forwards. A child device without a
            // record still passes the question on to the parent's function device; there, a
            // missing record ends the search.
            if (copy.empty()) {
                if (toParent) continue;
                if (d == pdo) continue;
                break;
            }
            const auto* header = reinterpret_cast<const INTERFACE*>(copy.data());
            // The caller's buffer must hold the whole record and the record must be at least as
            // new as requested. A 48-byte record of version 2 is refused for size 32 or for
            // version 3, and the buffer is then left untouched.
            if (size < copy.size() || header->Version < version) return STATUS_NOT_SUPPORTED;
            std::memcpy(interface, copy.data(), copy.size());
            // The provider's routine runs outside the framework lock, on the caller's copy, and
            // the caller ends up holding the reference.
            if (interface->InterfaceReference != nullptr) interface->InterfaceReference(interface->Context);
            return STATUS_SUCCESS;
        }
        break;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS System::queryInterface(NodeId node, const GUID& guid, USHORT size, USHORT version,
                                PINTERFACE interface) const {
    DevNode* n = impl_->node(node);
    if (n == nullptr || interface == nullptr) return STATUS_INVALID_PARAMETER;
    return systemQueryInterface(n, guid, size, version, interface);
}

// Links are copied out, so the result stays usable after the lock is released or the devices are
// deleted.
std::vector<std::u16string> System::interfaces(const GUID& classGuid) const {
    std::vector<std::u16string> links;
    std::lock_guard g(frameworkLock());
    for (const auto& [id, n] : impl_->nodes) {
        if (n->state != DeviceState::Started && n->state != DeviceState::Sleeping) continue;
        for (Device* d : {n->pdo, n->fdo}) {
            if (d == nullptr) continue;
            for (const DeviceInterfaceRecord& r : d->interfaces)
                if (r.classGuid == classGuid) links.push_back(r.symbolicLink);
        }
    }
    return links;
}

WDFDEVICE System::deviceForPath(const std::u16string& path, std::u16string* below) const {
    std::lock_guard g(frameworkLock());
    for (const auto& [id, n] : impl_->nodes) {
        if (n->state != DeviceState::Started && n->state != DeviceState::Sleeping) continue;
        for (Device* d : {n->fdo, n->pdo}) {
            if (d == nullptr) continue;
            for (const DeviceInterfaceRecord& r : d->interfaces) {
                const std::u16string& link = r.symbolicLink;
                if (path.size() < link.size() || path.compare(0, link.size(), link) != 0) continue;
                // The link must match as a whole component. For a link L, the path L yields an
                // empty rest and L\port1 yields "port1", while L2 matches neither test and the
                // search goes on. When nothing matches, *below keeps its old content.
                if (path.size() == link.size()) {
                    if (below != nullptr) below->clear();
                    return d->wdfHandle();
                }
                if (path[link.size()] == u'\\') {
                    if (below != nullptr) *below = path.substr(link.size() + 1);
                    return d->wdfHandle();
                }
            }
        }
    }
    return nullptr;
}

}  // namespace wdfsim
