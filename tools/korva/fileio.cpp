// Input checks, whole-file reading and atomic output files for the korva
// commands. User mode, single thread.
#include "korva/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "korva/commands.h"
#include "korva/interrupt.h"

namespace korvatool {

namespace fs = std::filesystem;

// Reads input files whole and puts output files in place by renaming a finished temporary over the
// target. The OutputFile constructor checks the path and, unless the target is written in place,
// creates the temporary; the bytes then go to writePath() and commit() renames it. An empty m_temp
// marks the in-place case, where commit() merely sets its flag. The temporary's name stays
// registered as unfinished from its creation until it is renamed or removed, so code that ends its
// life must also unregister it.
void requireInputFile(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // exists() is false for an undetermined status as well as for a missing file, so other lookup
    // failures land here too, with ec's message.
    if (!fs::exists(st)) {
        throw ToolError(path, std::string("cannot open: ") + (ec ? ec.message() : std::strerror(ENOENT)));
    }
    if (fs::is_directory(st)) throw ToolError(path, "is a folder, not a file");
}

std::vector<uint8_t> readFile(const std::string& path) {
    requireInputFile(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError(path, std::string("cannot open: ") + std::strerror(errno));
    try {
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) throw ToolError(path, "read error");
        return bytes;
    } catch (const std::ios_base::failure& e) {
        throw ToolError(path, std::string("read error: ") + e.what());
    }
}

OutputFile::OutputFile(std::string path, const std::vector<std::string>& inputs) : m_path(std::move(path)) {
    if (m_path.empty()) throw ToolError("output", "no file name given");
    std::error_code ec;
    const fs::file_status st = fs::status(m_path, ec);
    if (fs::is_directory(st)) throw ToolError(m_path, "is a folder; give a file name");
    // A symbolic link keeps pointing where it did: the file it names is the one replaced.
    fs::path target(m_path);
    if (fs::is_symlink(fs::symlink_status(m_path, ec))) target = fs::weakly_canonical(target, ec);
    if (fs::exists(st)) {
        for (const std::string& input : inputs) {
            // equivalent compares the files themselves, not the spelling, so a.bin matches ./a.bin
            // and a hard link. Given ec it does not throw, and an input that cannot be looked up
            // counts as different.
            if (fs::equivalent(m_path, input, ec))
                throw ToolError(m_path, "is also an input of this command; give another output file");
        }
        if (!fs::is_regular_file(st)) return;  // a FIFO or a device: written in place
        // rename needs write permission on the folder, not on the file, so without this check a
        // read-only target would be replaced.
        if (access(m_path.c_str(), W_OK) != 0) throw ToolError(m_path, "exists and is not writable");
    }
    // The temporary shares the target's folder because rename cannot cross file systems. A bare
    // name such as out.bin has no parent path and gets ".".
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec))
        throw ToolError(m_path, "folder " + folder.string() + " does not exist");
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw ToolError(m_path, std::string("cannot create a file here: ") + std::strerror(errno));
    // mkstemp makes the file private; the finished file gets the usual permissions.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives the
    // file 0644.
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
    close(fd);
    m_temp = std::move(temp);
    m_target = target.string();
    registerUnfinished(m_temp);
}

OutputFile::~OutputFile() {
    if (!m_bCommitted && !m_temp.empty()) {
        unlink(m_temp.c_str());
        unregisterUnfinished(m_temp);
    }
}

void OutputFile::commit() {
    if (m_bCommitted) return;
    if (!m_temp.empty()) {
        // On failure m_bCommitted stays false, so the destructor still removes the temporary.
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
    // close() flushes what write() only buffered, so the test must follow it; committing earlier
    // could put a short file in place.
    f.close();
    if (!f) throw ToolError(out.path(), "write error");
    out.commit();
}

}  // namespace korvatool
