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

#include "korva/commands.h"
#include "korva/interrupt.h"

namespace korvatool {

namespace fs = std::filesystem;

// Checks input paths, reads whole files, and writes outputs so that an existing regular file is
// replaced only once the new one is complete. An OutputFile picks its route when constructed: a
// duplicate of standard output, a FIFO or device written in place, or a temporary file beside the
// target. writeFile and copyInto open it, write, close and then commit, which renames the
// temporary; without a commit the destructor deletes it. Lists of declared inputs and live
// outputs, shared by the whole file, let either side refuse a path the other already uses,
// whichever comes first.
void requireInputFile(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) {
        // The error code may be clear for a path that does not exist, so the usual "no such file"
        // text stands in.
        throw ToolError(path, std::string("cannot open: ") + (ec ? ec.message() : std::strerror(ENOENT)));
    }
    if (fs::is_directory(st)) throw ToolError(path, "is a folder, not a file");
}

namespace {
std::vector<std::string> g_inputs;         // declared by the command
// The constructor adds its own address and the destructor removes it, so an OutputFile must stay
// at one address while it lives.
std::vector<const OutputFile*> g_outputs;  // alive now
int g_stdout = -1;                         // standard output as the command found it, once taken

// Whether path names the file standard output is (/dev/stdout, /dev/fd/1, the FIFO or file it
// was redirected to).
bool isStandardOutput(const std::string& path) {
    // Once taken, these names lead to standard error; they still mean the stream.
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
        if (path == name) return true;
    // Any other name counts when it has the same device and inode: with output redirected to
    // out.wav, the path out.wav is standard output too. Once the stream is taken, descriptor 1
    // leads elsewhere, so g_stdout is compared instead.
    struct stat a {
    }, b{};
    return stat(path.c_str(), &a) == 0 && fstat(g_stdout >= 0 ? g_stdout : STDOUT_FILENO, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The output's stream under a descriptor of its own; standard output becomes standard error.
int takeStandardOutput() {
    if (g_stdout >= 0) return g_stdout;
    // Text still buffered must leave before descriptor 1 is switched, or it would end up on
    // standard error.
    std::fflush(stdout);
    // Asking for 3 or higher keeps the duplicate clear of the three standard descriptors.
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw ToolError("standard output", std::string("cannot be used: ") + std::strerror(errno));
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(fd);
        throw ToolError("standard output", std::string("cannot be used: ") + std::strerror(errno));
    }
    // Stored only after both steps succeed; later calls return this same descriptor.
    g_stdout = fd;
    return fd;
}
}  // namespace

void declareInput(const std::string& path) {
    // Outputs made before the input was known are checked now, before anything is written.
    if (path != "-") {
        std::error_code ec;
        // Built the same way as an OutputFile's key, so the two strings compare directly.
        // weakly_canonical also works when the end of the path does not exist yet.
        const std::string key = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
        for (const OutputFile* out : g_outputs) {
            // Equal keys catch different spellings of one path; equivalent() adds hard links,
            // which have different paths but one file. Standard output has the key "-" and is left
            // out of the second test.
            const bool same =
                out->key() == key || (out->key() != "-" && fs::exists(path, ec) &&
                                      fs::exists(out->path(), ec) && fs::equivalent(path, out->path(), ec));
            if (same)
                throw ToolError(out->path(),
                                "is also an input of this command (" + path + "); give another output file");
        }
    }
    g_inputs.push_back(path);
}

std::vector<uint8_t> readFile(const std::string& path, size_t maxBytes, const char* kind) {
    const bool stdinput = path == "-";
    if (!stdinput) requireInputFile(path);
    // Standard input is duplicated first, so that fclose closes the copy and leaves descriptor 0
    // open.
    FILE* f = stdinput ? fdopen(dup(STDIN_FILENO), "rb") : std::fopen(path.c_str(), "rb");
    if (!f) throw ToolError(path, std::string("cannot open: ") + std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // Tested before the chunk is added, so the vector never exceeds the limit, and a file of
        // exactly maxBytes passes. With a limit of 100000, a chunk of 65536 fits and a further
        // 40000 is refused.
        if (bytes.size() + n > maxBytes) {
            std::fclose(f);
            throw ToolError(path, std::string("larger than ") + std::to_string(maxBytes) +
                                      " bytes, more than any " + kind + " holds");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // fread returns 0 both at the end and on an error; the flag tells them apart and must be read
    // before the stream is closed.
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
    const bool toStdout = m_path == "-" || isStandardOutput(m_path);
    // Every name of standard output gets the one key "-", so "-" and /dev/stdout given together
    // are refused as the same output.
    m_key = toStdout ? "-" : fs::weakly_canonical(fs::absolute(m_path, ec), ec).string();
    for (const OutputFile* other : g_outputs)
        if (other->m_key == m_key)
            throw ToolError(m_path, "is also another output of this command (" + other->m_path +
                                        (toStdout ? ", standard output" : "") + "); give each its own file");
    if (toStdout) {
        m_writePath = "/dev/fd/" + std::to_string(takeStandardOutput());
        m_stdout = true;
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
        // Only an output that exists can be one of the inputs, so the comparison is made here. It
        // covers the caller's list and the declared inputs.
        for (const std::string& input : all) {
            if (input != "-" && fs::equivalent(m_path, input, ec))
                throw ToolError(m_path, "is also an input of this command; give another output file");
        }
        // m_temp stays empty on this route, which leaves commit nothing to rename and the
        // destructor nothing to delete.
        if (!fs::is_regular_file(st)) {  // a FIFO or a device: written in place
            g_outputs.push_back(this);
            return;
        }
        // A rename needs write permission on the folder, not on the file, so without this test a
        // read-only file would be replaced.
        if (access(m_path.c_str(), W_OK) != 0) throw ToolError(m_path, "exists and is not writable");
        struct stat info {};
        if (stat(m_path.c_str(), &info) == 0) mode = info.st_mode & 07777;
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec))
        throw ToolError(m_path, "folder " + folder.string() + " does not exist");
    // The temporary lies in the target's folder because rename cannot cross file systems. For
    // /data/out.wav the pattern is /data/.out.wav.XXXXXX, and mkstemp fills in the X's.
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw ToolError(m_path, std::string("cannot create a file here: ") + std::strerror(errno));
    // mkstemp makes the file private; the finished file gets the permissions of the one it
    // replaces, or the usual ones.
    if (mode == 0) {
        // The mask can be read only by setting it, so it is put back at once. It belongs to the
        // whole process, which is why this needs the single thread. A mask of 022 gives 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    (void)fchmod(fd, mode);
    close(fd);
    m_temp = std::move(temp);
    m_target = target.string();
    registerUnfinished(m_temp);
    // Listed last: a constructor that throws runs no destructor, and an earlier entry would be
    // left pointing at a dead object.
    g_outputs.push_back(this);
}

OutputFile::~OutputFile() {
    g_outputs.erase(std::remove(g_outputs.begin(), g_outputs.end(), this), g_outputs.end());
    // Without a commit the temporary goes and the file at the target stays as it was. The name is
    // unregistered only after the file is gone.
    if (!m_bCommitted && !m_temp.empty()) {
        unlink(m_temp.c_str());
        unregisterUnfinished(m_temp);
    }
}

void OutputFile::commit() {
    if (m_bCommitted) return;
    if (!m_temp.empty()) {
        // The rename swaps the file in one step, so a reader sees the old content or the new,
        // never a part. If it fails, m_bCommitted stays false and the destructor still removes the
        // temporary.
        if (std::rename(m_temp.c_str(), m_target.c_str()) != 0)
            throw ToolError(m_path, std::string("cannot replace: ") + std::strerror(errno));
        unregisterUnfinished(m_temp);
    }
    m_bCommitted = true;
}

bool namesStandardOutput(const std::string& path) {
    return path == "-" || isStandardOutput(path);
}

int OutputFile::openForWriting() const {
    // Standard output is duplicated again so that the caller can close what it gets, as with a
    // file, while g_stdout stays open.
    const int fd = m_stdout ? fcntl(g_stdout, F_DUPFD_CLOEXEC, 3)
                            : open(writePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw ToolError(m_path, std::string("cannot open: ") + std::strerror(errno));
    return fd;
}

namespace {
// Repeats until everything is written, since write may take less than asked: if 60 of 100 bytes go
// out, the next pass offers the other 40. On failure it closes the descriptor itself, so a caller
// must not close it again.
void writeAll(int fd, const uint8_t* p, size_t n, const std::string& name) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            close(fd);
            throw ToolError(name, std::string("write error: ") + std::strerror(error));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}
void closeWritten(int fd, const std::string& name) {
    // Some file systems report a failed write only at close, so the result counts as part of the
    // writing.
    if (close(fd) != 0) throw ToolError(name, std::string("write error: ") + std::strerror(errno));
}
}  // namespace

void writeFile(OutputFile& out, const std::vector<uint8_t>& bytes) {
    const int fd = out.openForWriting();
    writeAll(fd, bytes.data(), bytes.size(), out.path());
    closeWritten(fd, out.path());
    // Reached only when the write and the close both succeeded; an exception before this leaves
    // the output uncommitted.
    out.commit();
}

void copyInto(OutputFile& out, const std::string& from) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ToolError(from, std::string("cannot open: ") + std::strerror(errno));
    const int fd = out.openForWriting();
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
        const ssize_t n = read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(in);
            close(fd);
            throw ToolError(from, std::string("read error: ") + std::strerror(error));
        }
        if (n == 0) break;
        try {
            writeAll(fd, chunk.data(), static_cast<size_t>(n), out.path());
        } catch (...) {
            // Only the input is closed here: writeAll has already closed the output descriptor
            // before throwing.
            close(in);
            throw;
        }
    }
    close(in);
    closeWritten(fd, out.path());
    out.commit();
}

}  // namespace korvatool
