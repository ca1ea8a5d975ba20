// Input and output files for the korva commands: inputs are checked before
// they are read, outputs are checked before a run starts and appear under
// their name only once complete. User mode, single thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvatool {

// Throws ToolError naming the file unless it exists and is not a folder.
void requireInputFile(const std::string& path);

// An input of the command: no output of the same command may be it, whether made before or after.
// Throws ToolError naming the output.
void declareInput(const std::string& path);

// The whole file, at most maxBytes of it (a size fit for its kind, so that /dev/zero or a wrong
// file is refused instead of filling the memory); "-" is standard input. Throws ToolError naming
// the file.
std::vector<uint8_t> readFile(const std::string& path, size_t maxBytes, const char* kind);

// An output file written under a hidden temporary name in the target's folder
// and renamed over the target by commit(), so that no reader ever sees it half
// written; destroyed uncommitted (a failure), it leaves nothing behind. The
// constructor does every check a run would otherwise find at its end: the path
// is not a folder, not one of the inputs (given or declared), not another output
// of the command, and its folder takes a new file. An existing target that is
// not a regular file (a FIFO, /dev/stdout) is written in place, since it cannot
// be replaced; "-" is standard output. A replaced file keeps its permissions.
//
// An output that is standard output ("-", or a path naming the file standard output is, such as
// /dev/stdout) takes it: its bytes go to the stream standard output was, and from then on
// standard output is standard error, so that the command's report and messages never mix into
// the file.
class OutputFile {
  public:
    OutputFile(std::string path, const std::vector<std::string>& inputs = {});
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return m_path; }
    // What two files are compared by: the resolved path, "-" for standard output.
    const std::string& key() const { return m_key; }
    // Where the bytes go until commit().
    const std::string& writePath() const { return m_temp.empty() ? m_writePath : m_temp; }
    // Written in place to something that cannot seek (standard output, a pipe, a FIFO).
    bool inPlace() const { return m_temp.empty(); }
    // A descriptor open for writing at the start of writePath(): a duplicate of the stream when
    // the output is standard output. Throws ToolError naming the file.
    int openForWriting() const;
    void commit();

  private:
    std::string m_path;
    std::string m_writePath;  // m_path, or /dev/stdout for "-"
    std::string m_key;        // what two outputs are compared by
    std::string m_target;     // the file replaced: m_path, or where a symbolic link there points
    std::string m_temp;       // empty: written in place
    bool m_bCommitted = false;
    bool m_stdout = false;  // the output is standard output
};

// Whether an output of this name would be standard output (see OutputFile).
bool namesStandardOutput(const std::string& path);

// Writes the whole file and commits it; throws ToolError naming the file.
void writeFile(OutputFile& out, const std::vector<uint8_t>& bytes);
// Copies the file at `from` into out, a chunk at a time, and commits it.
void copyInto(OutputFile& out, const std::string& from);

}  // namespace korvatool
