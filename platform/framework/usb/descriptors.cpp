// Checked parsing of device and configuration descriptors from a simulated device.
// Plain functions, any IRQL; nothing is read outside the given bytes.
#include "control/usbdescriptors.h"

namespace simusb::host {

// Reads USB descriptors out of raw bytes and refuses those whose lengths do not fit.
// checkDeviceDescriptor tests only size and type, while parseConfiguration walks the whole block
// and builds a list of interfaces, each with its alternate settings and their endpoints. Every
// length is compared with what remains before the fields it covers are read. A failure returns
// false with the reason in why, and the output may then be partly filled. bytesPerInterval works
// later on the stored wMaxPacketSize.
uint32_t EndpointInfo::bytesPerInterval() const {
    // Bits 0 to 10 hold the packet size and bits 11 and 12 the extra transactions. For a periodic
    // endpoint 0x1400 gives 1024 and 2, so 1024 * 3 = 3072 bytes.
    const uint32_t size = wMaxPacketSize & 0x7FF;
    const uint32_t extra = (wMaxPacketSize >> 11) & 0x3;
    const bool periodic = type() == 0x01 || type() == 0x03;
    // The value 3 for extra transactions is reserved; treat it as none.
    return periodic && extra < 3 ? size * (1 + extra) : size;
}

bool checkDeviceDescriptor(std::span<const uint8_t> bytes, std::string& why) {
    // The size test stands first so that an empty span is rejected before bytes[0] is read.
    if (bytes.size() < 18 || bytes[0] < 18 || bytes[1] != 0x01) {
        why = "device descriptor is not 18 bytes of type 1";
        return false;
    }
    return true;
}

bool parseConfiguration(std::span<const uint8_t> bytes, ConfigInfo& out, std::string& why) {
    out = ConfigInfo{};
    if (bytes.size() < 9 || bytes[0] < 9 || bytes[1] != 0x02) {
        why = "configuration descriptor is not at least 9 bytes of type 2";
        return false;
    }
    // The total is little-endian: bytes 0x20 0x00 give 32. Delivered bytes beyond it are ignored
    // and do not enter raw.
    const size_t total = static_cast<size_t>(bytes[2]) | (static_cast<size_t>(bytes[3]) << 8);
    if (total < bytes[0] || total > bytes.size()) {
        why = "wTotalLength does not match the bytes delivered";
        return false;
    }
    out.value = bytes[5];
    out.attributes = bytes[7];
    out.raw.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total));

    // Points at the setting that receives the following endpoints. Adding to the vectors can move
    // their elements, so it is set again after every push of a setting.
    AltSetting* current = nullptr;
    size_t endpointsLeft = 0;
    for (size_t pos = bytes[0]; pos < total;) {
        if (total - pos < 2) {
            why = "truncated descriptor header";
            return false;
        }
        const uint8_t length = bytes[pos];
        const uint8_t type = bytes[pos + 1];
        // A length below 2 would not step past the header, and 0 would keep the loop at the same
        // position for ever.
        if (length < 2 || length > total - pos) {
            why = "descriptor length runs outside the configuration block";
            return false;
        }
        if (type == 0x04) {
            if (length < 9) {
                why = "interface descriptor shorter than 9 bytes";
                return false;
            }
            AltSetting setting;
            setting.interfaceNumber = bytes[pos + 2];
            setting.alternateSetting = bytes[pos + 3];
            setting.interfaceClass = bytes[pos + 5];
            setting.descriptorOffset = pos;
            endpointsLeft = bytes[pos + 4];
            InterfaceInfo* iface = nullptr;
            // Alternate settings of one interface are gathered under its number even if other
            // interfaces stand between them. Their place in settings is the order of appearance,
            // which need not equal alternateSetting.
            for (auto& i : out.interfaces)
                if (i.number == setting.interfaceNumber) iface = &i;
            if (iface == nullptr) {
                out.interfaces.push_back(InterfaceInfo{setting.interfaceNumber, {}});
                iface = &out.interfaces.back();
            }
            iface->settings.push_back(std::move(setting));
            current = &iface->settings.back();
        } else if (type == 0x05 && current != nullptr && endpointsLeft > 0) {
            if (length < 7) {
                why = "endpoint descriptor shorter than 7 bytes";
                return false;
            }
            EndpointInfo ep;
            ep.address = bytes[pos + 2];
            ep.attributes = bytes[pos + 3];
            ep.wMaxPacketSize = static_cast<uint16_t>(bytes[pos + 4] | (bytes[pos + 5] << 8));
            ep.interval = bytes[pos + 6];
            if ((ep.address & 0x0F) == 0) {
                why = "endpoint descriptor for endpoint 0";
                return false;
            }
            // The whole address is compared, direction bit included, so 0x01 and 0x81 may stand in
            // the same setting.
            for (const auto& other : current->endpoints) {
                if (other.address == ep.address) {
                    why = "endpoint address repeated within one setting";
                    return false;
                }
            }
            current->endpoints.push_back(ep);
            --endpointsLeft;
        }
        pos += length;
    }
    return true;
}

}  // namespace simusb::host
