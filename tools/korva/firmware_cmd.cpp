// korva firmware build | inspect: firmware containers from HEX or binary files,
// and a full check and listing of a container. User mode, single thread.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "container/desctable.h"
#include "container/image.h"
#include "korva/commands.h"
#include "korva/fileio.h"
#include "korva_build_ids.h"
#include "korva_firmware.h"

namespace korvatool {
namespace {

// A container holds at most 64 KB of data with a header per 1023-byte record.
constexpr size_t kMaxContainerBytes = 1u << 20;

// Filled by the command-line parser and read by runBuild once parsing is over. The IDs and the
// version start at the build's own constants, so a plain build needs only an input and an output.
struct BuildOptions {
    std::string input;
    std::string output;
    std::string format = "auto";
    uint32_t address = 0;
    // Zero is a valid load address, so the value of address alone cannot tell an omitted --address
    // from one given as 0.
    bool haveAddress = false;
    uint32_t vendorId = korvaids::kVendorId;
    uint32_t productId = korvaids::kProductId;
    uint32_t version = korvaids::kFirmwareVersion;
    CommonOptions common;
};

// Pads to four digits, so 0x120 becomes "0x0120"; callers that want bare digits drop the first two
// characters with substr(2). A value over 16 bits would print longer, and the buffer still holds
// it.
std::string hex4(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

// A string descriptor's text with everything but printable ASCII shown as '?': the
// file's bytes, never the terminal's controls.
std::string printableText(std::span<const uint8_t> descriptor) {
    std::string text = korvafw::stringDescriptorText(descriptor);
    // Where char is signed, bytes from 0x80 up are negative and fall to the first test; where it
    // is unsigned, the second one catches them. Either way the length stays the same.
    for (char& c : text)
        if (c < 0x20 || c > 0x7E) c = '?';
    return text;
}

// IDs and releases are hex wherever the tool shows them, and so where they are given: 2F5A or
// 0x2F5A.
uint32_t parseHex16(const std::string& text, const std::string& option) {
    // At most one prefix is removed, and the limit of four digits applies to what remains:
    // "0x0120" passes as "0120", while "0x" alone leaves nothing and is refused.
    const std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError(option + " " + text, "expected 1 to 4 hex digits, 0000 to FFFF (such as 0120)");
    // The digits are checked beforehand because stoul by itself would accept leading spaces or a
    // sign and stop quietly at the first bad character. With 1 to 4 hex digits it can neither
    // throw nor exceed 0xFFFF.
    return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
}

bool hasHexExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    // A dot with a slash after it belongs to a folder name: "fw.hex/image" has no extension,
    // "fw.d/image.HEX" has one.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char for non-ASCII names.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "hex" || ext == "ihx";
}

// The segments as the device's loader would place them: every byte inside RAM, and
// whatever lies in the table's kilobyte a descriptor table the boot code accepts.
// Returns false when the image has no table at all (it loads, but the device keeps
// its old identity).
bool checkMemoryMap(const std::string& file, const std::vector<korvafw::Segment>& segments) {
    // Starts as zeros, so gaps between segments read as zero when the table is checked.
    std::vector<uint8_t> ram(korvafw::kControllerRamSize, 0);
    bool inTable = false;
    for (const korvafw::Segment& s : segments) {
        const uint32_t end = s.address + static_cast<uint32_t>(s.data.size());
        // end is one past the last byte, so a segment may finish exactly at the end of RAM. The
        // error names the first byte outside: data at 0x3F00 of 0x200 bytes is reported at 0x4000,
        // data starting at 0x5000 at 0x5000. This test must come before the copy, which would
        // otherwise write past the vector.
        if (end > korvafw::kControllerRamSize) {
            throw ToolError(file,
                            "data at " + hex4(std::max(s.address, korvafw::kControllerRamSize)) +
                                " lies outside the device's RAM (0x0000-0x3FFF); its loader refuses it");
        }
        std::copy(s.data.begin(), s.data.end(), ram.begin() + s.address);
        // The table's area runs to the end of RAM, so reaching past its start is enough to touch
        // it. Code ending exactly at 0x3C00 has its last byte at 0x3BFF and does not count.
        if (end > korvafw::kDescTableAddress) inTable = true;
    }
    // Leaves before the table is read: an image without one is allowed, and only data that is
    // there but does not parse is an error.
    if (!inTable) return false;
    std::string why;
    if (!korvafw::readDescTable(ram, &why)) {
        throw ToolError(file, "data at 0x3C00-0x3FFF is not a valid descriptor table (" + why +
                                  "); code must end below 0x3C00");
    }
    return true;
}

// Goes from checks to conversion to one write at the end. Every refusal is thrown before
// writeFile, so a failed build never replaces an existing container.
void runBuild(const BuildOptions& o) {
    OutputFile out(o.output, {o.input});
    std::string format = o.format;
    // Only the extension decides here, never the content. Standard input has no extension, so HEX
    // text piped through "-" needs --format hex.
    if (format == "auto") format = hasHexExtension(o.input) ? "hex" : "bin";
    // A HEX file of the whole 64 KB in one-byte records is under 1 MB; a binary fits below 0x10000.
    const std::vector<uint8_t> bytes = format == "hex" ? readFile(o.input, 16u << 20, "Intel HEX file")
                                                       : readFile(o.input, 0x10000, "binary image");

    std::vector<korvafw::Segment> segments;
    if (format == "hex") {
        // HEX records carry their own addresses, so a given one is refused rather than ignored.
        if (o.haveAddress) throw ToolError(o.input, "--address applies to binary input only");
        const korvafw::HexResult hex = korvafw::parseIntelHex(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!hex.ok) throw ToolError(o.input, "line " + std::to_string(hex.errorLine) + ": " + hex.error);
        // A file can parse without error and still hold no data, for instance just an end record.
        if (hex.segments.empty()) throw ToolError(o.input, "no data records: the image would be empty");
        segments = hex.segments;
    } else {
        if (!o.haveAddress) throw ToolError(o.input, "binary input needs --address");
        if (bytes.empty()) throw ToolError(o.input, "empty file");
        // The sum cannot wrap: the option parser keeps the address to 0xFFFF and readFile keeps
        // the size to 0x10000. At 0x3C00, 0xC400 bytes just fit and one more is refused. The
        // tighter RAM limit is left to checkMemoryMap, which sees both formats.
        if (o.address + bytes.size() > 0x10000)
            throw ToolError(o.input, "does not fit below address 0x10000");
        segments.push_back(korvafw::Segment{o.address, bytes});
    }
    const bool hasTable = checkMemoryMap(o.input, segments);
    std::string error;
    const std::vector<uint8_t> image =
        korvafw::buildImage({o.vendorId, o.productId, static_cast<int32_t>(o.version)}, segments, error);
    // An empty image is how buildImage reports failure, with the reason in error.
    if (image.empty()) throw ToolError(o.input, error);
    writeFile(out, image);
    // The container is already written at this point: a missing table is worth a warning but does
    // not fail the command. The text goes to standard error, apart from the report.
    if (!hasTable) {
        std::fprintf(stderr,
                     "korva: warning: %s: no descriptor table at 0x3C00; after the upload the device "
                     "keeps its old identity\n",
                     o.input.c_str());
    }
    if (o.common.json) {
        nlohmann::json j = {{"output", o.output},
                            {"bytes", image.size()},
                            {"segments", segments.size()},
                            {"descriptor_table", hasTable}};
        printJson(reportStream(o.output), j);
    } else {
        std::fprintf(reportStream(o.output), "%s: %zu bytes, %zu load segments, release %s for %s:%s\n",
                     outputName(o.output).c_str(), image.size(), segments.size(),
                     hex4(o.version).substr(2).c_str(), hex4(o.vendorId).substr(2).c_str(),
                     hex4(o.productId).substr(2).c_str());
    }
}

// Expects an info whose ok is set. When identity is empty, why must hold the reason, since it is
// printed in place of the table.
void printInspect(const std::string& path, size_t size, const korvafw::ImageInfo& info,
                  const std::optional<korvafw::Identity>& identity, const std::string& why) {
    std::printf("file: %s (%zu bytes)\n", path.c_str(), size);
    std::printf("vendor id: 0x%04X\n", info.ids.vendorId);
    std::printf("product id: 0x%04X\n", info.ids.productId);
    std::printf("version: 0x%04X\n", static_cast<unsigned>(info.ids.version));
    std::printf("loader data: %u bytes\n", info.dataSize);
    std::printf("boot header:");
    for (uint8_t b : info.bootHeader) std::printf(" %02X", b);
    std::printf("\nload records: %zu\n", info.records.size());
    for (size_t i = 0; i < info.records.size(); ++i) {
        const korvafw::LoadRecord& r = info.records[i];
        std::printf("  record %zu: offset 0x%04zX address 0x%04X length %u\n", i, r.offset, r.address,
                    r.length);
    }
    // The five bytes are fixed text; only the offset comes from the container.
    std::printf("end record: offset 0x%04zX 80 01 E6 00 00\n", info.endRecordOffset);
    if (info.hasSerialPlaceholder)
        std::printf("serial placeholder: present at offset 0x%04zX\n", info.serialPlaceholderOffset);
    else
        std::printf("serial placeholder: absent\n");
    if (!identity) {
        std::printf("descriptor table: none (%s)\n", why.c_str());
        return;
    }
    std::printf("descriptor table: vendor 0x%04X product 0x%04X release 0x%04X\n", identity->vendorId(),
                identity->productId(), identity->release());
    // Starts at 1 because USB string descriptor 0 lists language codes instead of text. The number
    // printed is therefore the USB string index.
    for (size_t i = 1; i < identity->strings.size(); ++i) {
        std::printf("  string %zu: \"%s\"\n", i, printableText(identity->strings[i]).c_str());
    }
}

void runInspect(const std::string& path, const CommonOptions& common) {
    // Must stay alive and unchanged through the function, as the records are offsets into these
    // bytes.
    const std::vector<uint8_t> bytes = readFile(path, kMaxContainerBytes, "firmware container");
    const korvafw::ImageInfo info = korvafw::inspectImage(bytes);
    if (!info.ok) {
        char where[32];
        std::snprintf(where, sizeof where, "0x%zX", info.errorOffset);
        throw ToolError(path, std::string("malformed container at offset ") + where + ": " + info.error);
    }
    // The identity the device would present once the image runs, read as its boot code reads it.
    std::vector<uint8_t> memory(0x10000, 0);
    // Records are laid down in file order, so a later one wins where two overlap, and untouched
    // memory stays zero.
    for (const korvafw::LoadRecord& r : info.records) {
        const std::span<const uint8_t> data = korvafw::recordData(bytes, r);
        std::copy(data.begin(), data.end(), memory.begin() + r.address);
    }
    std::string why;
    // Only the controller's RAM is shown to the table reader, the same span checkMemoryMap uses,
    // so build and inspect judge a table alike. Unlike in build, a bad table is a finding to list
    // here, not an error.
    std::optional<korvafw::Identity> identity =
        korvafw::readDescTable(std::span<const uint8_t>(memory).first(korvafw::kControllerRamSize), &why);
    if (!common.json) {
        printInspect(path, bytes.size(), info, identity, why);
        return;
    }
    nlohmann::json records = nlohmann::json::array();
    for (const korvafw::LoadRecord& r : info.records)
        records.push_back({{"offset", r.offset}, {"address", r.address}, {"length", r.length}});
    // Offsets, addresses and sizes are JSON numbers; IDs and versions are four-digit hex strings
    // without a prefix, in the form the build options accept.
    nlohmann::json j = {
        {"file", path},
        {"bytes", bytes.size()},
        {"vendor_id", hex4(info.ids.vendorId).substr(2)},
        {"product_id", hex4(info.ids.productId).substr(2)},
        {"version", hex4(static_cast<uint32_t>(info.ids.version)).substr(2)},
        {"loader_data", info.dataSize},
        {"records", records},
        {"end_record_offset", info.endRecordOffset},
        {"serial_placeholder_offset",
         info.hasSerialPlaceholder ? nlohmann::json(info.serialPlaceholderOffset) : nlohmann::json(nullptr)}};
    if (identity) {
        nlohmann::json strings = nlohmann::json::array();
        // Skips index 0 as the text listing does, so the first array element is USB string 1.
        // printableText leaves plain ASCII, which is also valid UTF-8, as JSON strings require.
        for (size_t i = 1; i < identity->strings.size(); ++i)
            strings.push_back(printableText(identity->strings[i]));
        j["descriptor_table"] = {{"vendor_id", hex4(identity->vendorId()).substr(2)},
                                 {"product_id", hex4(identity->productId()).substr(2)},
                                 {"release", hex4(identity->release()).substr(2)},
                                 {"strings", strings}};
    } else {
        // The key is present either way, so a script can test it for null;
        // descriptor_table_problem appears only in this case.
        j["descriptor_table"] = nullptr;
        j["descriptor_table_problem"] = why;
    }
    printJson(j);
}

}  // namespace

void addFirmwareCommands(CLI::App& app) {
    CLI::App* fw = app.add_subcommand("firmware", "Build and inspect firmware containers");
    fw->require_subcommand(1);

    // Shared ownership is needed because the parser keeps references to these fields and runs the
    // callbacks after this function has returned. Each callback's copy of the pointer keeps its
    // options alive; a local struct would leave them dangling.
    auto build = std::make_shared<BuildOptions>();
    CLI::App* b = fw->add_subcommand("build", "Make a firmware container from an Intel HEX or binary file");
    b->add_option("input", build->input, "Intel HEX file (.hex, .ihx in any case) or binary file")
        ->required();
    b->add_option("-o,--output", build->output, "Container file to write")->required();
    // With the values limited to these three, runBuild can treat whatever is not "hex" as binary
    // once auto is resolved.
    b->add_option("--format", build->format, "Input format; auto goes by the extension")
        ->check(CLI::IsMember({"auto", "hex", "bin"}));
    // Uses a function instead of binding the field directly, so that haveAddress is set together
    // with the address.
    b->add_option_function<uint32_t>(
         "--address",
         [build](const uint32_t& a) {
             build->address = a;
             build->haveAddress = true;
         },
         "Load address of a binary file, 0 to 65535 (0x3C00 for hex)")
        ->check(CLI::Range(0u, 0xFFFFu));
    // The member pointer lets one loop register three options that differ only in name, target
    // field and help text.
    struct Id {
        const char* name;
        uint32_t BuildOptions::*field;
        const char* text;
    };
    for (const Id& id : {Id{"--vendor-id", &BuildOptions::vendorId, "USB vendor ID, hex"},
                         Id{"--product-id", &BuildOptions::productId, "USB product ID, hex"},
                         Id{"--version", &BuildOptions::version,
                            "Firmware release (bcdDevice), hex; the driver takes one from its built-in "
                            "release on"}}) {
        const std::string name = id.name;
        // The value arrives as text so that bare digits are read as hex: "120" means 0x0120, not
        // decimal 120. The name and field are captured by value, since id is gone when parsing
        // happens. default_str only feeds the help text; the working default is the one already in
        // the struct.
        b->add_option_function<std::string>(
             name,
             [build, name, field = id.field](const std::string& v) { (*build).*field = parseHex16(v, name); },
             id.text)
            ->type_name("HEX")
            ->default_str(hex4((*build).*id.field).substr(2));
    }
    addCommonOptions(b, build->common);
    b->callback([build] { runBuild(*build); });

    struct InspectOptions {
        std::string path;
        CommonOptions common;
    };
    auto inspect = std::make_shared<InspectOptions>();
    CLI::App* i = fw->add_subcommand("inspect", "Check a firmware container and list its header and records");
    i->add_option("file", inspect->path, "Container file")->required();
    addCommonOptions(i, inspect->common);
    i->callback([inspect] { runInspect(inspect->path, inspect->common); });

    struct BuiltinOptions {
        std::string output;
        CommonOptions common;
    };
    auto builtin = std::make_shared<BuiltinOptions>();
    CLI::App* bi = fw->add_subcommand("builtin", "Write the driver's built-in firmware container");
    bi->add_option("-o,--output", builtin->output, "Container file to write")->required();
    addCommonOptions(bi, builtin->common);
    // Needs no input file: the container is copied byte for byte from the image linked into the
    // program, while the report takes its IDs and version from the same image's header fields.
    bi->callback([builtin] {
        // Created before anything else, so an unusable output path ends the command at once.
        OutputFile out(builtin->output);
        const auto* p = reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware());
        const tFirmwareImage* image = korvaBuiltInFirmware();
        writeFile(out, std::vector<uint8_t>(p, p + korvaBuiltInFirmwareSize()));
        if (builtin->common.json)
            printJson(reportStream(builtin->output),
                      {{"output", builtin->output},
                       {"bytes", korvaBuiltInFirmwareSize()},
                       {"version", hex4(static_cast<uint32_t>(image->m_nVersion)).substr(2)},
                       {"vendor_id", hex4(image->m_nVendorId).substr(2)},
                       {"product_id", hex4(image->m_nProductId).substr(2)}});
        else
            std::fprintf(reportStream(builtin->output), "%s: %zu bytes, release %04X for %04X:%04X\n",
                         outputName(builtin->output).c_str(), korvaBuiltInFirmwareSize(),
                         static_cast<unsigned>(image->m_nVersion), image->m_nVendorId, image->m_nProductId);
    });
}

}  // namespace korvatool
