// The control socket's server; see sessionserver.h. Each connection's requests are read, checked
// and carried out in order on the connection's thread, acting for the connection's process.
#include "korva/sessionserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "app/devio.h"
#include "app/win32.h"
#include "control/process.h"
#include "korvaclient.h"
#include "korva/commands.h"
#include "sessionwire.h"

namespace korvatool {

namespace wire = korvaclient::wire;

namespace {

// Largest area a program may ask for: far above any shared area of the device's geometry.
constexpr uint64_t kMaxAllocBytes = 64ull << 20;

// Sends all n bytes or returns false. A short send moves the pointer on and loops, and a send
// interrupted by a signal is repeated. MSG_NOSIGNAL turns a vanished peer into an error return
// instead of a SIGPIPE that would end the whole process. With n of 0 it succeeds without touching
// p, so an empty vector's null data pointer is fine.
bool sendAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        b += k;
        n -= size_t(k);
    }
    return true;
}

// Fills exactly n bytes or returns false. A recv of 0 means the peer closed its end, so a message
// cut off halfway is reported in the same way as a clean close between messages, and serve() ends
// the connection in both cases.
bool receiveAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t k = ::recv(fd, b, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        b += k;
        n -= size_t(k);
    }
    return true;
}

// The reply's header carries the descriptor, when there is one.
bool reply(int fd, int32_t status, const std::vector<uint8_t>& payload, int passFd = -1) {
    // The length goes out with the status so the client knows how many payload bytes to read next.
    // The payload is sent separately, after the header.
    wire::ReplyHeader h = {status, uint32_t(payload.size())};
    iovec iov = {&h, sizeof h};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // A negative passFd leaves the control fields zero, so an ordinary reply carries no ancillary
    // data. SCM_RIGHTS gives the receiver its own duplicate, and the caller still owns passFd
    // afterwards.
    if (passFd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    ssize_t k;
    do {
        k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    if (k < 0) return false;
    // A stream socket may take only part of the header. The descriptor travels with the first
    // bytes accepted, so the rest is finished with plain sends; repeating sendmsg would pass the
    // descriptor twice.
    if (size_t(k) < sizeof h && !sendAll(fd, reinterpret_cast<uint8_t*>(&h) + k, sizeof h - size_t(k)))
        return false;
    return sendAll(fd, payload.data(), payload.size());
}

// Appends the object's raw bytes in the host's byte order, without padding between calls. T must
// be trivially copyable.
template <class T>
void put(std::vector<uint8_t>& b, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
}

// Reads a T from the bytes at offset at. The copy avoids any alignment demand on the buffer, but
// nothing is checked here: the caller must already have made sure that at + sizeof(T) bytes are
// present.
template <class T>
T get(const std::vector<uint8_t>& b, size_t at = 0) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

HANDLE asHandle(uint64_t v) {
    return reinterpret_cast<HANDLE>(uintptr_t(v));
}

}  // namespace

// One bridged event: the thread waits on the simulated event for the connection's process and
// writes the eventfd each time it is set.
struct Bridge {
    // A handle in the connection's process. stopBridge() leaves it open; it is closed by the
    // client's close request or when the process exits.
    HANDLE event = nullptr;
    // The server's own copy of the eventfd. The client holds a duplicate, so closing this one does
    // not close the client's.
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct SessionServer::Connection {
    int fd = -1;
    kmachine::Process* process = nullptr;
    std::thread thread;
    // Set as the last act of serve(). Once true, the thread can be joined with next to no wait,
    // and open() no longer counts the connection.
    std::atomic<bool> done{false};
    // The flag decides in the control request whether DeviceIoControl is given an OVERLAPPED.
    std::map<uint64_t, bool> devices;                     // open device handles: overlapped or not
    std::map<uint64_t, std::unique_ptr<Bridge>> bridges;  // by the event's handle
    // Ends every bridge (their threads gone) and closes their eventfds; the events stay.
    void stopBridge(Bridge& b) {
        // The thread must be joined before its eventfd is closed, because it may still be about to
        // write to it, and a closed number could by then belong to another file. The thread
        // notices the flag after its current wait, which lasts at most 20 ms.
        b.stop.store(true);
        if (b.thread.joinable()) b.thread.join();
        if (b.fd >= 0) ::close(b.fd);
        b.fd = -1;
    }
};

SessionServer::SessionServer(kmachine::Machine& machine, const std::string& socketPath, CallHandler onCall)
    : m_machine(machine), m_path(socketPath), m_onCall(std::move(onCall)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, not just fit it: the zeroed structure then supplies
    // the terminating null byte after the copied characters.
    if (socketPath.size() >= sizeof a.sun_path) throw ToolError(socketPath, "the socket's path is too long");
    std::memcpy(a.sun_path, socketPath.data(), socketPath.size());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        throw ToolError(socketPath, std::string("cannot create a socket: ") + std::strerror(errno));
    ::unlink(socketPath.c_str());
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 16) != 0) {
        // Saved first, since close() may overwrite errno before the message is built.
        const int e = errno;
        ::close(m_listen);
        throw ToolError(socketPath, std::string("cannot listen: ") + std::strerror(e));
    }
    // The pipe lets stop() wake the accept thread out of a poll that has no time-out.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listen);
        throw ToolError(socketPath, std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    // Started last, because the loop uses both the listening socket and the pipe as soon as it
    // runs. A constructor that throws earlier has no thread to join.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

SessionServer::~SessionServer() {
    stop();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void SessionServer::stop() {
    // The exchange lets one caller do the shutdown. A later call, such as the destructor's after
    // an explicit stop(), returns at once.
    if (m_stopping.exchange(true)) return;
    const char c = 0;
    (void)!::write(m_wake[1], &c, 1);
    // The accept thread is joined before the listening socket is closed and before the list is
    // taken, so no connection can be added behind the swap below.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    ::close(m_listen);
    ::unlink(m_path.c_str());
    // The list is emptied under the lock, but the joins happen outside it, so open() is not held
    // up while the connections clean up.
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard g(m_lock);
        all.swap(m_connections);
    }
    // A connection's thread sees its socket end and cleans up as for a program that exited.
    for (auto& c : all) ::shutdown(c->fd, SHUT_RDWR);
    // Joining starts after all the sockets are shut down, so the connections wind down side by
    // side. Each descriptor is closed only after its thread is gone, since the thread uses it to
    // the end.
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
}

size_t SessionServer::open() const {
    std::lock_guard g(m_lock);
    size_t n = 0;
    // Ended connections stay in the list until the next accept or stop(), so the list's size alone
    // would count too many.
    for (const auto& c : m_connections) n += c->done.load() ? 0 : 1;
    return n;
}

void SessionServer::acceptLoop() {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    while (!m_stopping.load()) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake byte is never read: any event on the pipe ends the loop for good. It is tested
        // before the socket, so a client arriving during the stop is not accepted.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->process = &m_machine.createProcess(64);
        Connection* raw = c.get();
        // Held until the new thread has been stored in the connection. Whoever takes the list
        // under the same lock therefore finds a joinable thread there.
        std::lock_guard g(m_lock);
        // Connections that ended are reaped here: their threads are done.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                ::close((*it)->fd);
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
        m_connections.push_back(std::move(c));
        ++m_accepted;
        // The raw pointer stays valid: the list owns the Connection through a unique_ptr, and it
        // is erased only after this thread has been joined.
        raw->thread = std::thread([this, raw] { serve(*raw); });
    }
}

void SessionServer::serve(Connection& c) {
    for (;;) {
        wire::RequestHeader h{};
        if (!receiveAll(c.fd, &h, sizeof h)) break;
        // A message that does not follow the protocol ends this connection only.
        if (h.magic != wire::kMagic || h.op == 0 || h.op > wire::eOpLast || h.reserved != 0 ||
            h.length > wire::kMaxPayload)
            break;
        // The length was checked against kMaxPayload above, so a wild value cannot cause a huge
        // allocation here.
        std::vector<uint8_t> in(h.length);
        if (!receiveAll(c.fd, in.data(), in.size())) break;
        // Makes the calls below act for the connection's process, so handles and memory are looked
        // up and created there. It lasts for one request.
        kmachine::ProcessScope scope(c.process);
        std::vector<uint8_t> out;
        int32_t status = STATUS_SUCCESS;
        int passFd = -1;
        bool malformed = false;
        switch (h.op) {
            case wire::eOpEnumerate:
                for (const std::u16string& link :
                     EnumerateDeviceInterfaces(korvaclient::kDeviceInterfaceGuid)) {
                    // Each link is a 32-bit count of UTF-16 units followed by the units, with no
                    // terminator. A link of 10 units takes 4 + 20 = 24 bytes.
                    put(out, uint32_t(link.size()));
                    const auto* p = reinterpret_cast<const uint8_t*>(link.data());
                    out.insert(out.end(), p, p + link.size() * 2);
                }
                break;
            case wire::eOpOpen: {
                // The payload is 4 bytes of attributes and then whole UTF-16 units. 24 bytes give
                // a link of 10 units; 25 bytes would leave half a unit and end the connection.
                if (in.size() < 4 || (in.size() - 4) % 2 != 0) {
                    malformed = true;
                    break;
                }
                const uint32_t attributes = get<uint32_t>(in);
                std::u16string link((in.size() - 4) / 2, u'\0');
                std::memcpy(link.data(), in.data() + 4, link.size() * 2);
                // Of the client's attributes only the overlapped bit is passed on; any others are
                // dropped.
                const DWORD flags =
                    attributes & FILE_FLAG_OVERLAPPED ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL;
                HANDLE hd =
                    CreateFileW(reinterpret_cast<LPCWSTR>(link.c_str()), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
                if (hd == INVALID_HANDLE_VALUE) {
                    const NTSTATUS s = GetLastNtStatus();
                    // The open has failed, so a success code left as the last status must not
                    // reach the client as success.
                    status = NT_SUCCESS(s) ? STATUS_NO_SUCH_DEVICE : s;
                    break;
                }
                const uint64_t v = reinterpret_cast<uintptr_t>(hd);
                c.devices[v] = flags == FILE_FLAG_OVERLAPPED;
                put(out, v);
                break;
            }
            case wire::eOpClose: {
                if (in.size() != 8) {
                    malformed = true;
                    break;
                }
                const uint64_t v = get<uint64_t>(in);
                // If the handle is a bridged event, its thread is stopped first, because it waits
                // on the very handle that is closed below. For a device handle the search finds
                // nothing, and the erase from devices does the work.
                if (auto it = c.bridges.find(v); it != c.bridges.end()) {
                    c.stopBridge(*it->second);
                    c.bridges.erase(it);
                }
                c.devices.erase(v);
                if (!CloseHandle(asHandle(v))) status = STATUS_INVALID_HANDLE;
                break;
            }
            case wire::eOpControl: {
                if (in.size() < sizeof(wire::ControlRequest)) {
                    malformed = true;
                    break;
                }
                const auto r = get<wire::ControlRequest>(in);
                // The reply puts a 4-byte count before the data, so the output may be at most
                // kMaxPayload - 4 for the whole to stay within the limit.
                if (r.reserved != 0 || r.outputBytes > wire::kMaxPayload - 4) {
                    malformed = true;
                    break;
                }
                const uint32_t nIn = uint32_t(in.size() - sizeof r);
                // An empty input or output is passed as a null pointer with length 0.
                uint8_t* pIn = nIn != 0 ? in.data() + sizeof r : nullptr;
                std::vector<uint8_t> buffer(r.outputBytes);
                uint8_t* pOut = buffer.empty() ? nullptr : buffer.data();
                DWORD nBytes = 0;
                auto it = c.devices.find(r.handle);
                // Handles opened without the overlapped flag take the synchronous path. So does a
                // handle not in the map, for which DeviceIoControl's own answer becomes the
                // status.
                if (it == c.devices.end() || !it->second) {
                    if (!DeviceIoControl(asHandle(r.handle), r.code, pIn, nIn, pOut, r.outputBytes, &nBytes,
                                         nullptr))
                        status = GetLastNtStatus();
                } else {
                    // Overlapped: waited for up to the time-out, cancelled after it; the request owns the
                    // buffers until it completes.
                    OVERLAPPED o{};
                    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                    if (o.hEvent == nullptr) {
                        status = STATUS_INSUFFICIENT_RESOURCES;
                    } else {
                        if (!DeviceIoControl(asHandle(r.handle), r.code, pIn, nIn, pOut, r.outputBytes,
                                             &nBytes, &o)) {
                            if (GetLastError() != ERROR_IO_PENDING) {
                                status = GetLastNtStatus();
                            } else {
                                const bool timedOut =
                                    WaitForSingleObject(o.hEvent, r.timeoutMs) == WAIT_TIMEOUT;
                                if (timedOut) (void)CancelIo(asHandle(r.handle));
                                // Waits until the request has really finished, also after a
                                // cancel, because o, in and buffer go away afterwards. If the
                                // request completes just before the cancel takes hold, this
                                // succeeds and the client gets its data despite the time-out.
                                if (!GetOverlappedResult(asHandle(r.handle), &o, &nBytes, TRUE))
                                    status = timedOut && NTSTATUS(o.Internal) == STATUS_CANCELLED
                                                 ? STATUS_IO_TIMEOUT
                                                 : GetLastNtStatus();
                            }
                        }
                        CloseHandle(o.hEvent);
                    }
                }
                // A failed request returns no data, only a count of 0. The second test keeps the
                // copy below inside the buffer.
                if (!NT_SUCCESS(status) || nBytes > r.outputBytes) nBytes = 0;
                put(out, uint32_t(nBytes));
                out.insert(out.end(), buffer.begin(), buffer.begin() + nBytes);
                break;
            }
            case wire::eOpCreateEvent: {
                if (in.size() != 4) {
                    malformed = true;
                    break;
                }
                auto b = std::make_unique<Bridge>();
                b->event = CreateEventW(nullptr, get<uint32_t>(in) != 0, FALSE, nullptr);
                b->fd = ::eventfd(0, EFD_CLOEXEC);
                if (b->event == nullptr || b->fd < 0) {
                    if (b->event != nullptr) CloseHandle(b->event);
                    if (b->fd >= 0) ::close(b->fd);
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                // The Bridge object does not move when its unique_ptr is moved into the map, so
                // the thread can keep this pointer.
                Bridge* raw = b.get();
                kmachine::Process* process = c.process;
                b->thread = std::thread([raw, process] {
                    // A new thread does not inherit the scope of serve(), and the event's handle
                    // has meaning only in this process.
                    kmachine::ProcessScope s(process);
                    while (!raw->stop.load()) {
                        // The 20 ms limit is there so the stop flag is seen even if the event is
                        // never set.
                        const DWORD w = WaitForSingleObject(raw->event, 20);
                        if (w == WAIT_OBJECT_0) {
                            // An eventfd adds up what is written to it: three writes before the
                            // client reads give it a single 3.
                            const uint64_t one = 1;
                            (void)!::write(raw->fd, &one, sizeof one);
                        } else if (w != WAIT_TIMEOUT) {
                            return;
                        }
                    }
                });
                const uint64_t v = reinterpret_cast<uintptr_t>(b->event);
                passFd = b->fd;
                // Stored before the reply is sent, so if that send fails the clean-up after the
                // loop still finds the thread and stops it.
                c.bridges[v] = std::move(b);
                put(out, v);
                break;
            }
            case wire::eOpAlloc: {
                if (in.size() != 8) {
                    malformed = true;
                    break;
                }
                const uint64_t bytes = get<uint64_t>(in);
                // Zero and anything over kMaxAllocBytes are refused without trying, and get the
                // same STATUS_NO_MEMORY as a failed allocation.
                void* p = bytes != 0 && bytes <= kMaxAllocBytes
                              ? VirtualAlloc(nullptr, SIZE_T(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                              : nullptr;
                std::shared_ptr<kmachine::UserRegion> region =
                    p ? c.process->pinRange(p, size_t(bytes)) : nullptr;
                if (region == nullptr) {
                    if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
                    status = STATUS_NO_MEMORY;
                    break;
                }
                passFd = region->fd;  // stays open while the region lives; sending dups it
                put(out, uint64_t(reinterpret_cast<uintptr_t>(p)));
                put(out, uint64_t(region->bytes));
                // Answered inside the case while region is still held, as its descriptor must be
                // open when it is sent. The common reply below would come after region has gone
                // out of scope.
                if (!reply(c.fd, status, out, passFd)) {
                    malformed = true;  // the program is gone; its memory goes with its process
                }
                out.clear();
                passFd = -2;  // answered
                break;
            }
            case wire::eOpFree: {
                if (in.size() != 8) {
                    malformed = true;
                    break;
                }
                if (!VirtualFree(reinterpret_cast<void*>(uintptr_t(get<uint64_t>(in))), 0, MEM_RELEASE))
                    status = STATUS_INVALID_PARAMETER;
                break;
            }
            case wire::eOpCall:
                if (m_onCall) {
                    // The handler runs inside this connection's process scope and may replace the
                    // status, which starts as success.
                    out = m_onCall(in, &status);
                } else {
                    status = STATUS_NOT_SUPPORTED;
                }
                break;
        }
        // A malformed request gets no reply: the connection simply ends. The -2 test follows, so a
        // request already answered is not answered twice.
        if (malformed) break;
        if (passFd == -2) continue;
        if (!reply(c.fd, status, out, passFd)) break;
    }
    // The program closed the connection, died, or broke the protocol: its process exits, which
    // closes its handles (the driver unregisters its clients and lets their areas go) and frees its
    // memory. The other connections are untouched.
    for (auto& [v, b] : c.bridges) c.stopBridge(*b);
    // The bridge threads have been joined by now, so none is waiting on an event when the process
    // exit below closes the handles.
    c.bridges.clear();
    c.devices.clear();
    {
        kmachine::ProcessScope scope(c.process);
        c.process->exit();
    }
    ::shutdown(c.fd, SHUT_RDWR);
    // Comes last, so that whoever sees it true can join without waiting for the clean-up. The
    // socket is shut down here but not closed: stop() may still use the number, and closing
    // belongs to whoever joins this thread.
    c.done.store(true);
}

}  // namespace korvatool
