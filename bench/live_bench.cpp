// The CPU share of one core that a live session takes while korva jack streams through it at
// 48 and 96 kHz with 256-frame periods and the verifier on: korva jack runs as a child process for
// a few seconds against a JACK server on the dummy backend, and its user and system time are
// divided by the wall time; its peak resident memory beside it. Skipped without jackd or without
// the korva program beside this one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string korvaProgram() {
    // bench/korva_bench beside tools/korva in the same build folder.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "tools" / "korva").string();
}

pid_t spawn(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

void BM_LiveSessionCpuShare(benchmark::State& state) {
    const unsigned rate = unsigned(state.range(0));
    const std::string korva = korvaProgram();
    if (std::system("command -v jackd >/dev/null 2>&1") != 0 || !std::filesystem::exists(korva)) {
        state.SkipWithError("jackd or tools/korva missing");
        return;
    }
    constexpr double kSeconds = 5;
    double share = 0, peakMb = 0;
    for (auto _ : state) {
        const std::string name = "korvabench-" + std::to_string(::getpid()) + "-" + std::to_string(rate);
        const std::string dir = "/tmp/" + name;
        std::filesystem::create_directories(dir);
        const pid_t jackd = spawn("env JACK_NO_AUDIO_RESERVATION=1 jackd --no-realtime -n " + name +
                                  " -d dummy -r " + std::to_string(rate) + " -p 256");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto start = std::chrono::steady_clock::now();
        const pid_t bridge =
            spawn(korva + " jack --server " + name + " --state " + dir + " -d " + std::to_string(kSeconds));
        int status = 0;
        rusage usage{};
        ::wait4(bridge, &status, 0, &usage);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        ::kill(jackd, SIGTERM);
        ::waitpid(jackd, nullptr, 0);
        std::filesystem::remove_all(dir);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("korva jack failed");
            return;
        }
        share = cpu / wall;
        peakMb = double(usage.ru_maxrss) / 1024;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_share"] = share;  // of one core, start-up included
    state.counters["peak_rss_mb"] = peakMb;
}

BENCHMARK(BM_LiveSessionCpuShare)
    ->Arg(48000)
    ->Arg(96000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
