// Runs the korva program as a user would and captures what it says. Test thread only.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tooltest {

struct ToolRun {
    int status = -1;  // exit status
    std::string out;  // stdout and stderr together
};

// Any shell command, standard output and standard error together.
inline ToolRun runCommand(const std::string& cmd) {
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// stdoutTo: a file that takes standard output instead of the capture.
inline ToolRun runKorva(const std::string& args, const std::string& stdoutTo = "") {
    return runCommand(std::string(KORVA_EXE) + " " + args + " 2>&1" +
                      (stdoutTo.empty() ? "" : " >" + stdoutTo));
}

// A scratch folder removed with the fixture.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korva-tool-XXXXXX").string();
        m_path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// Hidden files in the folder: what an output left behind when it was not finished.
inline std::vector<std::string> unexpectedFiles(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.') names.push_back(name);
    }
    return names;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline void writeText(const std::string& path, const std::string& s) {
    std::ofstream(path) << s;
}
inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tooltest
