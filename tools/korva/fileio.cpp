// Input checks, whole-file reading and atomic output files for the korva
// commands. User mode, single thread.
#include "korva/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "korva/commands.h"
#include "korva/interrupt.h"

namespace korvatool {

namespace fs = std::filesystem;

void requireInputFile(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) {
        throw ToolError(path, std::string("cannot open: ") + (ec ? ec.message() : std::strerror(ENOENT)));
    }
    if (fs::is_directory(st)) throw ToolError(path, "is a folder, not a file");
}

namespace {
std::vector<std::string> g_inputs;         // declared by the command
std::vector<const OutputFile*> g_outputs;  // alive now
}  // namespace

void declareInput(const std::string& path) {
    g_inputs.push_back(path);
}

std::vector<uint8_t> readFile(const std::string& path, size_t maxBytes, const char* kind) {
    requireInputFile(path);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw ToolError(path, std::string("cannot open: ") + std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (bytes.size() + n > maxBytes) {
            std::fclose(f);
            throw ToolError(path, std::string("larger than ") + std::to_string(maxBytes) +
                                      " bytes, more than any " + kind + " holds");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw ToolError(path, "read error");
    return bytes;
}

OutputFile::OutputFile(std::string path, const std::vector<std::string>& inputs)
    : m_path(std::move(path)), m_writePath(m_path) {
    if (m_path.empty()) throw ToolError("output", "no file name given");
    std::vector<std::string> all = inputs;
    all.insert(all.end(), g_inputs.begin(), g_inputs.end());
    std::error_code ec;
    if (m_path == "-") {
        for (const std::string& input : all)
            if (input == "-") throw ToolError("-", "standard input and output cannot both be the stream");
        m_writePath = "/dev/stdout";
        m_key = "-";
    } else {
        m_key = fs::weakly_canonical(fs::absolute(m_path, ec), ec).string();
    }
    for (const OutputFile* other : g_outputs)
        if (other->m_key == m_key)
            throw ToolError(m_path, "is also another output of this command (" + other->m_path +
                                        "); give each its own file");
    if (m_path == "-") {
        g_outputs.push_back(this);
        return;
    }
    const fs::file_status st = fs::status(m_path, ec);
    if (fs::is_directory(st)) throw ToolError(m_path, "is a folder; give a file name");
    // A symbolic link keeps pointing where it did: the file it names is the one replaced.
    fs::path target(m_path);
    if (fs::is_symlink(fs::symlink_status(m_path, ec))) target = fs::weakly_canonical(target, ec);
    mode_t mode = 0;  // of the file replaced; 0: a new file
    if (fs::exists(st)) {
        for (const std::string& input : all) {
            if (input != "-" && fs::equivalent(m_path, input, ec))
                throw ToolError(m_path, "is also an input of this command; give another output file");
        }
        if (!fs::is_regular_file(st)) {  // a FIFO or a device: written in place
            g_outputs.push_back(this);
            return;
        }
        if (access(m_path.c_str(), W_OK) != 0) throw ToolError(m_path, "exists and is not writable");
        struct stat info {};
        if (stat(m_path.c_str(), &info) == 0) mode = info.st_mode & 07777;
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec))
        throw ToolError(m_path, "folder " + folder.string() + " does not exist");
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw ToolError(m_path, std::string("cannot create a file here: ") + std::strerror(errno));
    // mkstemp makes the file private; the finished file gets the permissions of the one it
    // replaces, or the usual ones.
    if (mode == 0) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    (void)fchmod(fd, mode);
    close(fd);
    m_temp = std::move(temp);
    m_target = target.string();
    registerUnfinished(m_temp);
    g_outputs.push_back(this);
}

OutputFile::~OutputFile() {
    g_outputs.erase(std::remove(g_outputs.begin(), g_outputs.end(), this), g_outputs.end());
    if (!m_bCommitted && !m_temp.empty()) {
        unlink(m_temp.c_str());
        unregisterUnfinished(m_temp);
    }
}

void OutputFile::commit() {
    if (m_bCommitted) return;
    if (!m_temp.empty()) {
        if (std::rename(m_temp.c_str(), m_target.c_str()) != 0)
            throw ToolError(m_path, std::string("cannot replace: ") + std::strerror(errno));
        unregisterUnfinished(m_temp);
    }
    m_bCommitted = true;
}

void writeFile(OutputFile& out, const std::vector<uint8_t>& bytes) {
    std::ofstream f(out.writePath(), std::ios::binary | std::ios::trunc);
    if (!f) throw ToolError(out.path(), std::string("cannot create: ") + std::strerror(errno));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) throw ToolError(out.path(), "write error");
    out.commit();
}

}  // namespace korvatool
