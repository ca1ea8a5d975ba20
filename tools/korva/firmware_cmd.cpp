// korva firmware build | inspect: firmware containers from HEX or binary files,
// and a full check and listing of a container. User mode, single thread.
#include <cstdio>
#include <memory>

#include "container/desctable.h"
#include "container/image.h"
#include "korva/commands.h"
#include "korva/fileio.h"
#include "korva_build_ids.h"

namespace korvatool {
namespace {

struct BuildOptions {
    std::string input;
    std::string output;
    std::string format = "auto";
    uint32_t address = 0;
    bool haveAddress = false;
    uint32_t vendorId = korvaids::kVendorId;
    uint32_t productId = korvaids::kProductId;
    uint32_t version = korvaids::kFirmwareVersion;
};

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void runBuild(const BuildOptions& o) {
    std::string format = o.format;
    if (format == "auto") format = endsWith(o.input, ".hex") || endsWith(o.input, ".ihx") ? "hex" : "bin";
    const std::vector<uint8_t> bytes = readFile(o.input);

    std::vector<korvafw::Segment> segments;
    if (format == "hex") {
        if (o.haveAddress) throw ToolError(o.input, "--address applies to binary input only");
        const korvafw::HexResult hex = korvafw::parseIntelHex(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!hex.ok) throw ToolError(o.input, "line " + std::to_string(hex.errorLine) + ": " + hex.error);
        segments = hex.segments;
    } else {
        if (!o.haveAddress) throw ToolError(o.input, "binary input needs --address");
        if (bytes.empty()) throw ToolError(o.input, "empty file");
        if (o.address + bytes.size() > 0x10000)
            throw ToolError(o.input, "does not fit below address 0x10000");
        segments.push_back(korvafw::Segment{o.address, bytes});
    }
    std::string error;
    const std::vector<uint8_t> image =
        korvafw::buildImage({o.vendorId, o.productId, static_cast<int32_t>(o.version)}, segments, error);
    if (image.empty()) throw ToolError(o.input, error);
    writeFile(o.output, image);
}

void runInspect(const std::string& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    const korvafw::ImageInfo info = korvafw::inspectImage(bytes);
    if (!info.ok) {
        char where[32];
        std::snprintf(where, sizeof where, "0x%zX", info.errorOffset);
        throw ToolError(path, std::string("malformed container at offset ") + where + ": " + info.error);
    }
    std::printf("file: %s (%zu bytes)\n", path.c_str(), bytes.size());
    std::printf("vendor id: 0x%04X\n", info.ids.vendorId);
    std::printf("product id: 0x%04X\n", info.ids.productId);
    std::printf("version: 0x%04X (%d)\n", static_cast<unsigned>(info.ids.version), info.ids.version);
    std::printf("loader data: %u bytes\n", info.dataSize);
    std::printf("boot header:");
    for (uint8_t b : info.bootHeader) std::printf(" %02X", b);
    std::printf("\nload records: %zu\n", info.records.size());
    for (size_t i = 0; i < info.records.size(); ++i) {
        const korvafw::LoadRecord& r = info.records[i];
        std::printf("  record %zu: offset 0x%04zX address 0x%04X length %u\n", i, r.offset, r.address,
                    r.length);
    }
    std::printf("end record: offset 0x%04zX 80 01 E6 00 00\n", info.endRecordOffset);
    if (info.hasSerialPlaceholder)
        std::printf("serial placeholder: present at offset 0x%04zX\n", info.serialPlaceholderOffset);
    else
        std::printf("serial placeholder: absent\n");

    // The identity the device would present once the image runs, read as its boot code reads it.
    std::vector<uint8_t> memory(0x10000, 0);
    for (const korvafw::LoadRecord& r : info.records) {
        const std::span<const uint8_t> data = korvafw::recordData(bytes, r);
        std::copy(data.begin(), data.end(), memory.begin() + r.address);
    }
    std::string why;
    const auto identity = korvafw::readDescTable(std::span<const uint8_t>(memory).first(0x4000), &why);
    if (!identity) {
        std::printf("descriptor table: none (%s)\n", why.c_str());
        return;
    }
    std::printf("descriptor table: vendor 0x%04X product 0x%04X release 0x%04X\n", identity->vendorId(),
                identity->productId(), identity->release());
    for (size_t i = 1; i < identity->strings.size(); ++i) {
        std::string text = korvafw::stringDescriptorText(identity->strings[i]);
        for (char& c : text)
            if (c < 0x20 || c > 0x7E) c = '?';  // the file's bytes, not the terminal's controls
        std::printf("  string %zu: \"%s\"\n", i, text.c_str());
    }
}

}  // namespace

void addFirmwareCommands(CLI::App& app) {
    CLI::App* fw = app.add_subcommand("firmware", "Build and inspect firmware containers");
    fw->require_subcommand(1);

    auto build = std::make_shared<BuildOptions>();
    CLI::App* b = fw->add_subcommand("build", "Make a firmware container from an Intel HEX or binary file");
    b->add_option("input", build->input, "Intel HEX file (.hex, .ihx) or binary file")->required();
    b->add_option("-o,--output", build->output, "Container file to write")->required();
    b->add_option("--format", build->format, "Input format")->check(CLI::IsMember({"auto", "hex", "bin"}));
    b->add_option_function<uint32_t>(
         "--address",
         [build](const uint32_t& a) {
             build->address = a;
             build->haveAddress = true;
         },
         "Load address of a binary file")
        ->check(CLI::Range(0u, 0xFFFFu));
    b->add_option("--vendor-id", build->vendorId, "USB vendor ID")->check(CLI::Range(0u, 0xFFFFu));
    b->add_option("--product-id", build->productId, "USB product ID")->check(CLI::Range(0u, 0xFFFFu));
    b->add_option("--version", build->version, "Firmware release (bcdDevice)")
        ->check(CLI::Range(0u, 0xFFFFu));
    b->callback([build] { runBuild(*build); });

    auto path = std::make_shared<std::string>();
    CLI::App* i = fw->add_subcommand("inspect", "Check a firmware container and list its header and records");
    i->add_option("file", *path, "Container file")->required();
    i->callback([path] { runInspect(*path); });
}

}  // namespace korvatool
