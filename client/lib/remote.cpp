// The session transport: one UNIX-socket connection per program, requests answered in order.
// Any thread; the connection's lock is held for one request and its reply.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "korvasession.h"
#include "sessionwire.h"
#include "transport.h"

namespace korvaclient {

namespace {

// Turns library calls into messages to the session: the remote functions pack arguments with put,
// send them through call and unpack the answer with take. call holds the current connection by
// shared pointer, so a disconnect on another thread closes the socket only after the requests in
// progress let go of it. A transport failure marks the connection lost for good and is copied to
// g_bLost, which outlives the connection. remoteWait does not use the request lock: it polls the
// eventfds and the socket directly, so a long wait does not hold up other calls.
class Connection {
  public:
    // Takes ownership of fd; the destructor closes it.
    explicit Connection(int fd) : m_fd(fd) {}
    ~Connection() { ::close(m_fd); }
    // A copy would close the same descriptor a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return m_fd; }
    // Atomic because remoteWait reads and sets the flag without holding m_lock.
    bool lost() const { return m_bLost.load(std::memory_order_acquire); }
    void markLost() { m_bLost.store(true, std::memory_order_release); }

    // One request and its reply; *pFd receives a descriptor the reply carries (else -1).
    Status request(uint16_t nOp, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply,
                   int* pFd = nullptr) {
        if (pFd != nullptr) *pFd = -1;
        // Held until the reply is in, which is what pairs replies with requests: the reply header
        // names no request. A control that waits long therefore keeps the requests of other
        // threads waiting.
        std::lock_guard guard(m_lock);
        // Tested under the lock, so a request that queued behind a failing one does not write to
        // the broken stream.
        if (lost()) return {STATUS_PIPE_BROKEN};
        wire::RequestHeader h = {wire::kMagic, nOp, 0, uint32_t(payload.size())};
        if (!sendAll(&h, sizeof h) || !sendAll(payload.data(), payload.size())) return broken();
        wire::ReplyHeader r{};
        int fd = -1;
        if (!receiveHeader(r, fd)) return broken();
        // Checked before the resize, so a malformed length cannot cause a huge allocation. The
        // unread payload leaves the stream at an unknown position, hence the connection is given
        // up rather than reused.
        if (r.length > wire::kMaxPayload) {
            if (fd >= 0) ::close(fd);
            return broken();
        }
        reply.resize(r.length);
        if (!receiveAll(reply.data(), reply.size())) {
            if (fd >= 0) ::close(fd);
            return broken();
        }
        // With pFd the caller becomes the descriptor's owner, whatever the status says; without it
        // an unexpected descriptor is closed here.
        if (pFd != nullptr) {
            *pFd = fd;
        } else if (fd >= 0) {
            ::close(fd);
        }
        return {r.status};
    }

  private:
    Status broken() {
        markLost();
        return {STATUS_PIPE_BROKEN};
    }
    bool sendAll(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        while (n > 0) {
            // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end
            // the program. A short send is continued from the byte after the last one taken.
            ssize_t k = ::send(m_fd, b, n, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            b += k;
            n -= size_t(k);
        }
        return true;
    }
    bool receiveAll(void* p, size_t n) {
        auto* b = static_cast<uint8_t*>(p);
        while (n > 0) {
            ssize_t k = ::recv(m_fd, b, n, 0);
            if (k < 0 && errno == EINTR) continue;
            // 0 means the peer closed the stream, which in the middle of a message is as much a
            // failure as an error.
            if (k <= 0) return false;
            b += k;
            n -= size_t(k);
        }
        return true;
    }
    bool receiveHeader(wire::ReplyHeader& r, int& fd) {
        // Ancillary data must be aligned as cmsghdr, which a plain char array does not guarantee.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec iov = {&r, sizeof r};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t k;
        do {
            // The descriptor arrives with the header's bytes, so this first read must be recvmsg;
            // a plain recv would lose it. The flag sets close-on-exec at once, leaving no gap in
            // which a forked child could inherit it.
            k = ::recvmsg(m_fd, &m, MSG_CMSG_CLOEXEC);
        } while (k < 0 && errno == EINTR);
        if (k <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        // A stream may deliver part of the header: if 3 of its 8 bytes came, the other 5 are read
        // to offset 3.
        return size_t(k) == sizeof r || receiveAll(reinterpret_cast<uint8_t*>(&r) + k, sizeof r - size_t(k));
    }

    const int m_fd;
    std::mutex m_lock;  // one request and its reply at a time
    std::atomic<bool> m_bLost{false};
};

std::mutex g_lock;                         // guards g_connection's replacement
std::shared_ptr<Connection> g_connection;  // the program's connection; null: none
std::atomic<bool> g_bLost{false};          // the last connection was lost

// Returns a counted reference, so the connection stays valid for the caller after g_lock is
// released, even if it is replaced meanwhile.
std::shared_ptr<Connection> current() {
    std::lock_guard guard(g_lock);
    return g_connection;
}

template <class T>
void put(std::vector<uint8_t>& b, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
}

template <class T>
bool take(const std::vector<uint8_t>& b, size_t& at, T& v) {
    // If at were past the end, the subtraction would wrap to a large number and pass the first
    // test; the second test catches that case. On false, neither at nor v changes.
    if (b.size() - at < sizeof(T) || at > b.size()) return false;
    std::memcpy(&v, b.data() + at, sizeof(T));
    at += sizeof(T);
    return true;
}

// The one way to the session for requests. Without a connection it fails as a lost one does, but
// leaves g_bLost alone.
Status call(uint16_t nOp, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply,
            int* pFd = nullptr) {
    std::shared_ptr<Connection> c = current();
    if (!c) return {STATUS_PIPE_BROKEN};
    Status s = c->request(nOp, payload, reply, pFd);
    if (c->lost()) g_bLost.store(true);
    return s;
}

}  // namespace

Status connectSession(const std::string& socketPath) {
    // The old connection goes first, so a failed connect leaves the program with none.
    disconnectSession();
    std::string path = socketPath;
    if (path.empty()) {
        const char* env = std::getenv("KORVA_SESSION");
        if (env != nullptr) path = env;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed structure supplies: with
    // a sun_path of 108 bytes, 107 is the longest path accepted.
    if (path.empty() || path.size() >= sizeof a.sun_path) return {STATUS_OBJECT_NAME_NOT_FOUND};
    std::memcpy(a.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {STATUS_INSUFFICIENT_RESOURCES};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {STATUS_OBJECT_NAME_NOT_FOUND};
    }
    // Taken only to publish the finished connection, so a slow connect does not block threads
    // calling current().
    std::lock_guard guard(g_lock);
    g_connection = std::make_shared<Connection>(fd);
    g_bLost.store(false);
    return {};
}

void disconnectSession() {
    // The reference is moved out under the lock and dropped after it, so the socket is not closed
    // while g_lock is held. g_bLost keeps its value.
    std::shared_ptr<Connection> c;
    {
        std::lock_guard guard(g_lock);
        c.swap(g_connection);
    }
}

bool sessionConnected() {
    // Stays true after a loss until disconnectSession or a new connect; sessionLost tells the two
    // states apart.
    return current() != nullptr;
}

bool sessionLost() {
    return g_bLost.load();
}

Status sessionCall(std::span<const uint8_t> request, std::vector<uint8_t>& reply) {
    return call(wire::eOpCall, std::vector<uint8_t>(request.begin(), request.end()), reply);
}

namespace detail {

bool remote() {
    // A lost connection still counts as remote, so later calls fail with STATUS_PIPE_BROKEN
    // instead of turning to the local system.
    return current() != nullptr;
}

std::vector<std::u16string> remoteEnumerate() {
    std::vector<uint8_t> reply;
    std::vector<std::u16string> links;
    // A failed call and a session without devices both give an empty list.
    if (!call(wire::eOpEnumerate, {}, reply).ok()) return links;
    size_t at = 0;
    uint32_t n = 0;
    while (take(reply, at, n)) {
        // Compares in characters, so n * 2 is not computed from an unchecked value. With n = 3, at
        // least 6 bytes must follow; a cut-off entry ends the list and the links before it are
        // kept.
        if ((reply.size() - at) / 2 < n) break;
        std::u16string link(n, u'\0');
        std::memcpy(link.data(), reply.data() + at, size_t(n) * 2);
        at += size_t(n) * 2;
        links.push_back(std::move(link));
    }
    return links;
}

Status remoteOpen(const std::u16string& link, DWORD nAttributes, HANDLE* phDevice) {
    std::vector<uint8_t> payload, reply;
    put(payload, uint32_t(nAttributes));
    const auto* p = reinterpret_cast<const uint8_t*>(link.data());
    // The link goes without terminator or count; the session gets its length from the payload's
    // length.
    payload.insert(payload.end(), p, p + link.size() * 2);
    Status s = call(wire::eOpOpen, payload, reply);
    size_t at = 0;
    uint64_t h = 0;
    if (s.ok() && !take(reply, at, h)) return {STATUS_PIPE_BROKEN};
    if (s.ok()) *phDevice = reinterpret_cast<HANDLE>(uintptr_t(h));
    return s;
}

// For an event this closes the session's handle only; the eventfd from remoteCreateEvent stays
// open here.
void remoteClose(HANDLE h) {
    std::vector<uint8_t> payload, reply;
    put(payload, uint64_t(reinterpret_cast<uintptr_t>(h)));
    (void)call(wire::eOpClose, payload, reply);
}

Status remoteControl(HANDLE hDevice, uint32_t nCode, const void* pInput, uint32_t nInput, void* pOutput,
                     uint32_t nOutput, uint32_t* pnReturned, uint32_t nTimeoutMs) {
    if (pnReturned != nullptr) *pnReturned = 0;
    // Both directions must fit one payload of 1048576 bytes: the input beside the 24-byte
    // ControlRequest (at most 1048552), the output beside its 4-byte count (at most 1048572).
    if (nInput > wire::kMaxPayload - sizeof(wire::ControlRequest) || nOutput > wire::kMaxPayload - 4)
        return {STATUS_INVALID_PARAMETER};
    wire::ControlRequest r = {uint64_t(reinterpret_cast<uintptr_t>(hDevice)), nCode, nOutput, nTimeoutMs, 0};
    std::vector<uint8_t> payload, reply;
    put(payload, r);
    if (nInput != 0) {
        const auto* p = static_cast<const uint8_t*>(pInput);
        payload.insert(payload.end(), p, p + nInput);
    }
    Status s = call(wire::eOpControl, payload, reply);
    size_t at = 0;
    uint32_t n = 0;
    // The count must fit the caller's buffer and match the bytes that follow exactly: with nOutput
    // = 16, a count of 8 needs 8 more bytes. A bad reply breaks a successful call, while a failed
    // one keeps its own status.
    if (!take(reply, at, n) || n > nOutput || reply.size() - at != n)
        return s.ok() ? Status{STATUS_PIPE_BROKEN} : s;
    // Reached for failure statuses too, so output that comes with one is still delivered.
    if (n != 0) std::memcpy(pOutput, reply.data() + at, n);
    if (pnReturned != nullptr) *pnReturned = n;
    return s;
}

Status remoteCreateEvent(HANDLE* phEvent, int* pFd) {
    std::vector<uint8_t> payload, reply;
    // 0 asks for an auto-reset event, which the read in remoteWait relies on.
    put(payload, uint32_t(0));
    int fd = -1;
    Status s = call(wire::eOpCreateEvent, payload, reply, &fd);
    size_t at = 0;
    uint64_t h = 0;
    // Success needs both the descriptor and the handle; the caller's variables are written only
    // when both are there.
    if (s.ok() && (fd < 0 || !take(reply, at, h))) s = {STATUS_PIPE_BROKEN};
    if (!s.ok()) {
        if (fd >= 0) ::close(fd);
        return s;
    }
    *phEvent = reinterpret_cast<HANDLE>(uintptr_t(h));
    *pFd = fd;
    return s;
}

Status remoteAlloc(uint64_t nBytes, uint64_t* pnAddress, void** ppLocal) {
    std::vector<uint8_t> payload, reply;
    put(payload, nBytes);
    int fd = -1;
    Status s = call(wire::eOpAlloc, payload, reply, &fd);
    size_t at = 0;
    uint64_t address = 0, mapped = 0;
    // The session must report at least nBytes behind the descriptor, as touching mapped pages past
    // the end of the file raises SIGBUS.
    if (s.ok() && (fd < 0 || !take(reply, at, address) || !take(reply, at, mapped) || mapped < nBytes))
        s = {STATUS_PIPE_BROKEN};
    void* p = MAP_FAILED;
    if (s.ok()) {
        p = ::mmap(nullptr, size_t(nBytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) s = {STATUS_NO_MEMORY};
    }
    // The mapping keeps the pages alive without the descriptor.
    if (fd >= 0) ::close(fd);
    if (!s.ok()) {
        // A nonzero address means the session did allocate and a later step failed, so its memory
        // is given back.
        if (address != 0) {
            std::vector<uint8_t> free, ignored;
            put(free, address);
            (void)call(wire::eOpFree, free, ignored);
        }
        return s;
    }
    *pnAddress = address;
    *ppLocal = p;
    return s;
}

void remoteFree(uint64_t nAddress, void* pLocal, uint64_t nBytes) {
    // Must be given the same nBytes as remoteAlloc, or part of the mapping stays behind.
    if (pLocal != nullptr) ::munmap(pLocal, size_t(nBytes));
    std::vector<uint8_t> payload, reply;
    put(payload, nAddress);
    (void)call(wire::eOpFree, payload, reply);
}

DWORD remoteWait(const int* pFds, uint32_t nCount, uint32_t nTimeoutMs, Status* pFailure) {
    std::shared_ptr<Connection> c = current();
    if (!c || c->lost()) {
        *pFailure = {STATUS_PIPE_BROKEN};
        return WAIT_FAILED;
    }
    // The connection is watched too: a session that goes away ends the wait at once.
    pollfd fds[MAXIMUM_WAIT_OBJECTS + 1];
    // Tested before the array is filled; its extra slot is for the socket.
    if (nCount > MAXIMUM_WAIT_OBJECTS) {
        *pFailure = {STATUS_INVALID_PARAMETER};
        return WAIT_FAILED;
    }
    for (uint32_t i = 0; i < nCount; ++i) fds[i] = {pFds[i], POLLIN, 0};
    fds[nCount] = {c->fd(), POLLRDHUP, 0};
    const int timeout = nTimeoutMs == INFINITE ? -1 : int(nTimeoutMs);
    for (;;) {
        int k = ::poll(fds, nCount + 1, timeout);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            *pFailure = {STATUS_UNSUCCESSFUL};
            return WAIT_FAILED;
        }
        if (k == 0) return WAIT_TIMEOUT;
        // Events are looked at before the socket, so one that is already set is still reported
        // when the session has gone. Of several set events the lowest index wins, and the others
        // stay set for the next wait.
        for (uint32_t i = 0; i < nCount; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            uint64_t v = 0;
            // Reading an eventfd returns its count and resets it to 0, which gives the auto-reset:
            // two sets before the read end one wait.
            if (::read(pFds[i], &v, sizeof v) == sizeof v) return WAIT_OBJECT_0 + i;
        }
        if ((fds[nCount].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            // Marks both flags itself, since no request passes through call here.
            c->markLost();
            g_bLost.store(true);
            *pFailure = {STATUS_PIPE_BROKEN};
            return WAIT_FAILED;
        }
    }
}

}  // namespace detail

}  // namespace korvaclient
