// The control socket of a running session: every connection is a program in its own process, for
// which the server hosts a simulated process; its requests are carried out as that process's own
// calls of the simulated system. User mode; a thread per connection, one per bridged event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "control/machine.h"

namespace korvatool {

class SessionServer {
  public:
    // The session's own calls (sessionCall): request bytes in, reply bytes out, *pStatus the
    // NTSTATUS of the reply. Runs on the connection's thread.
    using CallHandler = std::function<std::vector<uint8_t>(std::span<const uint8_t>, int32_t* pStatus)>;

    // Listens on socketPath (replacing a stale socket file). Throws ToolError naming it on failure.
    SessionServer(kmachine::Machine& machine, const std::string& socketPath, CallHandler onCall);
    // Stops: every connection is closed and its process cleaned up, as when the program exits.
    ~SessionServer();
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;

    void stop();
    // Connections served since the start, and those open now.
    [[nodiscard]] uint64_t accepted() const { return m_accepted.load(); }
    [[nodiscard]] size_t open() const;

  private:
    struct Connection;
    void acceptLoop();
    void serve(Connection& c);

    kmachine::Machine& m_machine;
    const std::string m_path;
    CallHandler m_onCall;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};  // written by stop(): ends the accept loop
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_accepted{0};
    mutable std::mutex m_lock;                             // guards m_connections
    std::list<std::unique_ptr<Connection>> m_connections;  // guarded by m_lock
    std::thread m_acceptThread;
};

}  // namespace korvatool
