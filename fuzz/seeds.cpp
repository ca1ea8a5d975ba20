// Writes the seed corpora of the fuzz targets: korva_fuzz_seeds <dir> makes <dir>/<target>/ with a
// few well-formed inputs each, built from our own formats. User mode, one thread.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bytereader.h"
#include "codec_case.h"
#include "container/desctable.h"
#include "container/image.h"
#include "container/ihex.h"
#include "descriptoredit.h"
#include "device/korvadevice.h"
#include "device_ops.h"
#include "korva_build_ids.h"
#include "korva_firmware.h"
#include "wire/korvawire.h"

namespace {

namespace fs = std::filesystem;
using namespace korvafuzz;
using Bytes = std::vector<uint8_t>;

class Corpus {
  public:
    Corpus(const fs::path& root, const char* target) : m_dir(root / target) { fs::create_directories(m_dir); }
    void add(const Bytes& b) {
        const fs::path file = m_dir / ("seed-" + std::to_string(m_n++));
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        if (!out) throw std::runtime_error(file.string() + ": cannot write");
    }
    void add(const std::string& s) { add(Bytes(s.begin(), s.end())); }

  private:
    fs::path m_dir;
    int m_n = 0;
};

// One transfer of well-formed packets in each format, as the device writes them.
void codecSeeds(Corpus& c) {
    const simwire::Format formats[] = {simwire::Format::Korva0, simwire::Format::Korva2,
                                       simwire::Format::Korva3, simwire::Format::PCM24};
    for (unsigned f = 0; f < 4; ++f) {
        for (unsigned channels : {2u, 4u, 5u}) {
            constexpr unsigned kPackets = 4, kPacketBytes = 96;
            std::vector<int32_t> frames(64 * channels);
            for (size_t i = 0; i < frames.size(); ++i) frames[i] = int32_t(i * 0x10101 - 0x400000);
            simwire::InputWriter writer(formats[f], channels);
            writer.beginTransfer();
            CodecCase k;
            k.format = uint8_t(f);
            k.channels = uint8_t(channels);
            k.ringChannels = uint8_t(channels);
            k.ringFrames = 61;
            k.readIndex = 10;
            k.writeIndex = 40;
            k.gains[1] = 1;
            k.gains[2] = 3;
            k.maxPackets = kPackets;
            k.numberOfPackets = kPackets;
            k.transferBufferLength = kPackets * kPacketBytes;
            k.bufferSize = kPackets * kPacketBytes;
            k.payload.resize(kPackets * kPacketBytes);
            size_t taken = 0;
            for (unsigned j = 0; j < kPackets; ++j) {
                auto w = writer.writePacket(std::span(k.payload).subspan(j * kPacketBytes, kPacketBytes),
                                            std::span(frames).subspan(taken * channels));
                taken += w.frames;
                k.packets.push_back({j * kPacketBytes, uint32_t(w.bytes), 0});
            }
            ByteWriter out;
            k.write(out);
            c.add(out.data());
        }
    }
}

void imageSeeds(Corpus& c) {
    const auto* image = reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware());
    c.add(Bytes(image, image + korvaBuiltInFirmwareSize()));
    std::string error;
    c.add(korvafw::buildImage({0x1234, 0x5678, 1}, {{0x0000, {0x02, 0x00, 0x10}}, {0x3C00, Bytes(40, 0xAA)}},
                              error));
    c.add(korvafw::buildImage({0x1234, 0x5678, 1}, {}, error));
}

// Containers for this device, newer than the release it boots with: the built-in one, code with a
// descriptor table whose serial is the placeholder, records across 16-byte writes, and one
// without a table (the device keeps its old identity).
void firmwareSeeds(Corpus& c) {
    const auto* image = reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware());
    c.add(Bytes(image, image + korvaBuiltInFirmwareSize()));
    const korvafw::ImageIds ids{korvaids::kVendorId, korvaids::kProductId, korvaids::kFirmwareVersion};
    korvafw::TableSource s{uint16_t(korvaids::kVendorId),
                           uint16_t(korvaids::kProductId),
                           uint16_t(korvaids::kFirmwareVersion),
                           "Maker",
                           "Product",
                           "SN-XXXXXXXXXXXXX"};
    std::string error;
    if (auto table = korvafw::buildDescTable(s))
        c.add(korvafw::buildImage(ids, {{0x0000, {0x02, 0x00, 0x10}}, {korvafw::kDescTableAddress, *table}},
                                  error));
    Bytes counting(70);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);
    c.add(korvafw::buildImage(ids, {{0x0100, counting}, {0x0FF9, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}, error));
    c.add(korvafw::buildImage(ids, {}, error));
}

// One record with its checksum.
std::string hexRecord(uint8_t type, uint16_t address, const Bytes& data) {
    Bytes r{uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address), type};
    r.insert(r.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : r) sum = uint8_t(sum + b);
    r.push_back(uint8_t(-sum));
    std::string line = ":";
    char hex[3];
    for (uint8_t b : r) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line + "\r\n";
}

void ihexSeeds(Corpus& c) {
    c.add(korvafw::writeIntelHex({{0x0000, Bytes(37, 0x5A)}, {0x0100, {1, 2, 3}}}));
    c.add(hexRecord(0x02, 0, {0x00, 0x00}) + hexRecord(0x04, 0, {0x00, 0x00}) +
          hexRecord(0x00, 0xFFF0, Bytes(16, 7)) + hexRecord(0x03, 0, {0, 0, 0, 0}) +
          hexRecord(0x05, 0, {0, 0, 0, 0}) + hexRecord(0x01, 0, {}));
    c.add(hexRecord(0x00, 0x0010, {9, 8, 7}) + hexRecord(0x00, 0x0013, {6}) + hexRecord(0x01, 0, {}));
}

void descTableSeeds(Corpus& c) {
    for (const char* serial : {"", "KV2600000001", "SN-XXXXXXXXXXXXX"}) {
        korvafw::TableSource s{0x2F5A, 0x0201, 0x0120, "Maker", "Product", serial};
        if (auto t = korvafw::buildDescTable(s)) c.add(*t);
    }
}

void deviceSeeds(Corpus& c) {
    const Bytes status{0x00}, features{0x01}, control{0x05, 7, 9}, identify{0x0B}, echo{13, 1, 2, 3};
    const Bytes midi{0x07, 0, 3, 0x90, 0x40, 0x7F}, start{0x09, 0, 0x02, 0x80, 0x01, 0},
        stop{0x09, 0xFF, 0, 0, 0, 0};
    const Bytes hold{1}, run{0}, serial{'K', 'V', '1'};
    {
        DeviceScript s;
        s.configure(1, 1).bulkOut(status).bulkOut(features).bulkOut(control).bulkOut(identify).bulkOut(echo);
        s.bulkOut(midi).run(5).descriptors(0, 0, 0).descriptors(0, 3, 0x0409);
        c.add(s.w.data());
    }
    {
        DeviceScript s;
        s.configure(1, 1).bulkOut(start).run(1);
        for (uint8_t m = 0; m < 8; ++m) s.isoIn(100, m, 1024).isoOut(100, m, Bytes(384, 0));
        s.bulkOut(stop).run(1);
        c.add(s.w.data());
    }
    {
        DeviceScript s;
        s.control(0x40, 0xA0, 0xE600, 0, hold).control(0x40, 0xA0, 0x0000, 0, Bytes(16, 0x11));
        s.control(0xC0, 0xA0, 0x0000, 0, {}, 16).control(0x40, 0xA0, 0xE600, 0, run).run(2);
        s.loadTable(serial, 16).run(2).configure(1, 1).descriptors(0, 3, 0x0409).bulkOut(status).run(1);
        c.add(s.w.data());
    }
    {
        DeviceScript s;
        const Bytes note{0x90, 0x40}, event{1, 2}, raw{0x06, 0, 1, 0xF8};
        s.configure(1, 1).inject(0, 0, note).inject(1, 2, event).inject(2, 0, raw);
        s.fault(3, 2, 100).bulkOut(status).run(1).op(kOpReplug).op(kOpPowerCycle).bulkOut(status);
        c.add(s.w.data());
    }
}

// Selector, output length, the device's answer, then the control's input.
Bytes accessSeed(uint8_t selector, uint16_t outputLength, const Bytes& reply, const Bytes& input) {
    ByteWriter w;
    w.u8(selector).u16(outputLength).u16(uint16_t(reply.size())).bytes(reply).bytes(input);
    return w.data();
}

void usbAccessSeeds(Corpus& c) {
    c.add(accessSeed(0, 64, {}, {0, 0, 0, 0, 1, 0, 0, 0}));                       // device descriptor
    c.add(accessSeed(0, 255, {}, {0, 0, 0, 0, 3, 3, 0x09, 0x04}));                // string 3
    c.add(accessSeed(0, 1024, {}, {0, 0, 0, 0, 2, 0, 0, 0}));                     // configuration
    const Bytes out{0, 2, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xE6, 0, 0, 1, 0, 1};  // vendor write of one byte
    c.add(accessSeed(1, 4, {}, out));
    const Bytes in{1, 2, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0, 0, 0, 0, 8, 0};  // vendor read of eight bytes
    c.add(accessSeed(1, 8, {1, 2, 3, 4, 5}, in));
    c.add(accessSeed(2, 12, {}, {}));  // driver info
}

// Bulk-in packets: queue size, reads (header flag, capacity), then length-prefixed packets.
void eventsBulkInSeeds(Corpus& c) {
    auto seed = [&](uint8_t nQueue, std::vector<std::pair<uint8_t, uint8_t>> reads,
                    std::vector<Bytes> packets) {
        ByteWriter w;
        w.u8(nQueue).u8(uint8_t(reads.size()));
        for (auto [header, capacity] : reads) w.u8(header).u8(capacity);
        for (const Bytes& p : packets) w.u16(uint16_t(p.size())).bytes(p);
        c.add(w.data());
    };
    seed(0, {{0, 64}}, {{0x02, 0x01, 0x40}});
    seed(2, {}, {{0x02, 0x00, 0x01}, {0x03, 0x01, 0x01}, {0x04, 0x00}});
    seed(0, {{1, 64}, {1, 6}, {0, 0}}, {{0x06, 0x00, 0x05, 0x90, 0x40, 0x7F}});
    seed(10, {{1, 8}}, {{0x04}, {0x13, 0x01}, {0x01, 0x02, 0x03}, {0x06, 0x00, 0x00}});
}

// I/O controls: code selector (bit 7: the 32-bit application), output length, input.
void eventsIoctlSeeds(Corpus& c) {
    auto seed = [&](uint8_t selector, uint16_t nOutput, Bytes input) {
        ByteWriter w;
        w.u8(selector).u16(nOutput).bytes(input);
        c.add(w.data());
    };
    seed(0, 0, {5, 0, 0, 0});                    // queue size
    seed(1, 64, {});                             // read, cancelled
    seed(3, 64, {0x01});                         // features command
    seed(0x83, 16, {0x00});                      // status command from the 32-bit application
    seed(3, 0, {0x05, 0x01, 0x02});              // send-only command
    seed(4, 0, {0x00, 0x03, 0x90, 0x40, 0x7F});  // MIDI out
    seed(5, 0, {0x00, 0x01, 0xF8});              // injected MIDI input
    seed(7, 420, {});                            // device information
    seed(8, 0, {});                              // refused code
}

// Isochronous IN microframes: per microframe an action byte (kind = byte % 5: keep, cut, extend,
// claim more than the room, fail with status (byte / 5) % 12), a length and a fill byte.
void isoInSeeds(Corpus& c) {
    auto seed = [&](std::initializer_list<uint8_t> kinds, uint16_t length) {
        ByteWriter w;
        for (uint8_t k : kinds) w.u8(k).u16(length).u8(0x5A);
        c.add(w.data());
    };
    seed({0, 0, 0, 0}, 0);             // the model's own packets
    seed({1, 0, 1, 0}, 7);             // cut inside a frame
    seed({2, 0, 0, 2}, 3);             // bytes after the last whole frame
    seed({3}, 0);                      // more than the room
    seed({4, 0, 0, 0}, 0);             // a CRC error
    seed({9, 14, 19, 24, 29, 34}, 0);  // other statuses in a row
}

// Shared-area rewrites: per step an operation byte (op % 4: a header word (op / 4) % 10, a block
// counter moved by a small step, a sample word, streaming for a while) and a 32-bit value.
// The shared-area target's input: a mode byte (1: the fuzzed client streams alone, so its detach
// stops the stream and its attach starts it again; any other: a second client keeps the stream
// running), then steps of an operation byte and a 32-bit value. Every seed comes in both modes.
void sharedAreaSeeds(Corpus& c) {
    auto seed = [&](std::initializer_list<std::pair<uint8_t, uint32_t>> steps) {
        for (uint8_t mode : {0, 1}) {
            ByteWriter w;
            w.u8(mode);
            for (auto [op, value] : steps) w.u8(op).u32(value);
            c.add(w.data());
        }
    };
    seed({{3, 8}, {3, 8}});                                    // streaming only
    seed({{0 + 4 * 0, 0xFFFFFFFF}, {3, 40}});                  // total size
    seed({{0 + 4 * 1, 0x10000}, {0 + 4 * 2, 99}, {3, 40}});    // geometry
    seed({{0 + 4 * 4, 0xFFFFFFFF}, {0 + 4 * 6, 0}, {3, 40}});  // masks
    seed({{1, 0x7F}, {1 | 0x10, 0x80}, {3, 40}});              // counters
    seed({{2, 12345}, {3, 4}, {2, 0xFFFFFFFF}});               // samples
}

}  // namespace

// Devices as the descriptor target reads them: flags, device descriptor, configuration block. The
// model's own, without one or both audio endpoints, and with the audio endpoints' fields spoiled.
void descriptorSeeds(Corpus& c) {
    korvasim::KorvaDevice model;
    const Bytes device = model.deviceDescriptor();
    const Bytes own = model.configurationDescriptor(0);
    auto add = [&](const Bytes& config, uint8_t flags = 0) {
        Bytes b{flags};
        b.insert(b.end(), device.begin(), device.end());
        b.insert(b.end(), config.begin(), config.end());
        c.add(b);
    };
    // Applies f to the endpoint descriptor of the address (its 7 bytes at the offset).
    auto editEndpoint = [&](uint8_t address, auto f) {
        Bytes b = own;
        for (size_t i = 0; i + 7 <= b.size() && b[i] >= 2; i += b[i])
            if (b[i + 1] == 0x05 && b[i + 2] == address) f(b, i);
        return b;
    };
    using korvasim::KorvaDevice;
    add(own);
    add(descedit::withoutEndpoints(own, {KorvaDevice::kEpAudioOut}));
    add(descedit::withoutEndpoints(own, {KorvaDevice::kEpAudioIn}));
    add(descedit::withoutEndpoints(own, {KorvaDevice::kEpAudioIn, KorvaDevice::kEpAudioOut}));
    for (uint8_t ep : {KorvaDevice::kEpAudioIn, KorvaDevice::kEpAudioOut}) {
        for (uint16_t size : {0, 1, 3, 0x7FF, 0x1400, 0x1FFF, 0xFFFF})
            add(editEndpoint(ep, [size](Bytes& b, size_t i) {
                b[i + 4] = uint8_t(size);
                b[i + 5] = uint8_t(size >> 8);
            }));
        for (uint8_t attributes : {0x00, 0x02, 0x03, 0x05, 0x0D, 0x11})
            add(editEndpoint(ep, [attributes](Bytes& b, size_t i) { b[i + 3] = attributes; }));
        for (uint8_t interval : {0, 4, 16, 255})
            add(editEndpoint(ep, [interval](Bytes& b, size_t i) { b[i + 6] = interval; }));
        // The other direction at the same endpoint number.
        add(editEndpoint(ep, [](Bytes& b, size_t i) { b[i + 2] ^= 0x80; }));
    }
    // The streaming setting missing; a third setting; an extra isochronous endpoint.
    add(Bytes(own.begin(), own.begin() + 18));
    {
        Bytes b = own;
        const Bytes alt2 = {9, 0x04, 0, 2, 1, 0xFF, 0, 0, 0, 7, 0x05, 0x83, 0x01, 0x00, 0x04, 1};
        b.insert(b.end(), alt2.begin(), alt2.end());
        add(b);
        Bytes extra = own;
        extra[9 + 9 + 4] = 5;
        const Bytes ep = {7, 0x05, 0x87, 0x01, 0x00, 0x04, 1};
        extra.insert(extra.end(), ep.begin(), ep.end());
        add(extra);
    }
    // Total lengths that cut the block or run past it, as given.
    for (uint16_t total :
         {uint16_t(0), uint16_t(9), uint16_t(own.size() - 3), uint16_t(own.size() + 1), uint16_t(0xFFFF)}) {
        Bytes b = own;
        b[2] = uint8_t(total);
        b[3] = uint8_t(total >> 8);
        add(b, 0x02);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korva_fuzz_seeds <corpus-dir>\n");
        return 2;
    }
    try {
        const fs::path root = argv[1];
        Corpus codec(root, "fuzz_codec"), image(root, "fuzz_image"), ihex(root, "fuzz_ihex"),
            table(root, "fuzz_desctable"), device(root, "fuzz_device"), access(root, "fuzz_usbaccess"),
            bulkIn(root, "fuzz_events_bulkin"), ioctls(root, "fuzz_events_ioctl"), isoIn(root, "fuzz_isoin"),
            sharedArea(root, "fuzz_sharedarea"), firmware(root, "fuzz_firmware"),
            descriptors(root, "fuzz_descriptors");
        codecSeeds(codec);
        imageSeeds(image);
        ihexSeeds(ihex);
        descTableSeeds(table);
        deviceSeeds(device);
        usbAccessSeeds(access);
        eventsBulkInSeeds(bulkIn);
        eventsIoctlSeeds(ioctls);
        isoInSeeds(isoIn);
        sharedAreaSeeds(sharedArea);
        firmwareSeeds(firmware);
        descriptorSeeds(descriptors);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korva_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
