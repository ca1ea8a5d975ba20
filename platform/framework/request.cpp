// Request objects: construction and deletion rules. Any IRQL <= DISPATCH_LEVEL.
#include "request.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "control/verifier.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature; both paths
// set the same switch.
#define KORVA_REQUEST_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVA_REQUEST_POISON 1
#endif
#endif
#ifdef KORVA_REQUEST_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace wdfsim {

namespace {
// Guards only g_io and is separate from frameworkLock, so creating and destroying requests does
// not need the framework's lock for this list.
kmachine::InternalMutex g_ioLock;
std::vector<Request*> g_io;  // presented requests alive; g_ioLock

// Freed request memory, the most recently freed last. Never destroyed: a request freed while the
// program ends still finds it.
struct Lookaside {
    // Once 256 blocks are kept, further freed requests go back to the global heap.
    static constexpr size_t kMaxKept = 256;
    kmachine::InternalMutex lock;
    std::vector<void*> free;
};
Lookaside& lookaside() {
    static auto* list = new Lookaside;
    return *list;
}
}  // namespace

void* Request::operator new(size_t size) {
    Lookaside& l = lookaside();
    // The list holds only blocks of exactly sizeof(Request), so another size must bypass it here
    // and in operator delete.
    if (size == sizeof(Request)) {
        std::lock_guard g(l.lock);
        if (!l.free.empty()) {
            // Last in, first out: after freeing A and then B, the next request gets B's address
            // and the one after it A's.
            void* memory = l.free.back();
            l.free.pop_back();
#ifdef KORVA_REQUEST_POISON
            // Must come before the memory is returned, because the constructor writes to it at
            // once.
            ASAN_UNPOISON_MEMORY_REGION(memory, size);
#endif
            return memory;
        }
    }
    return ::operator new(size);
}

void Request::operator delete(void* memory, size_t size) {
    if (memory == nullptr) return;
    Lookaside& l = lookaside();
    if (size == sizeof(Request)) {
        std::lock_guard g(l.lock);
        if (l.free.size() < Lookaside::kMaxKept) {
            // Under AddressSanitizer a freed request stays poisoned until it is reused.
#ifdef KORVA_REQUEST_POISON
            ASAN_POISON_MEMORY_REGION(memory, size);
#endif
            l.free.push_back(memory);
            return;
        }
    }
    ::operator delete(memory);
}

// Reads the state under frameworkLock, then reports outside it. The caller must already hold a
// valid request, since r is dereferenced.
Request* Request::notCompleted(Request* r, const char* place) {
    bool completed;
    {
        std::lock_guard g(frameworkLock());
        completed = r->state == State::Completed;
    }
    if (!completed) return r;
    kmachine::verify(kmachine::Rule::UseAfterLastReference, place,
                     describe(*r) + " used after it was completed");
    return nullptr;
}

Request::Request(Origin origin, IoTarget* defaultTarget_)
    : Object(ObjectType::Request, origin == Origin::Driver), defaultTarget(defaultTarget_), origin_(origin) {
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams);
    if (origin == Origin::Io) {
        std::lock_guard g(g_ioLock);
        g_io.push_back(this);
    }
}

Request::~Request() {
    // Mirrors the constructor: only Origin::Io requests were registered. A completed request stays
    // listed until its last reference goes and this destructor runs.
    if (origin_ == Origin::Io) {
        std::lock_guard g(g_ioLock);
        g_io.erase(std::remove(g_io.begin(), g_io.end(), this), g_io.end());
    }
}

std::string describe(const Request& r) {
    char text[48];
    std::snprintf(text, sizeof text, "WDFREQUEST %p", static_cast<const void*>(&r));
    return text;
}

// Returns a copy, so callers can walk it without g_ioLock. The copied pointers carry no
// references; the caller must ensure the requests stay alive while it uses them.
std::vector<Request*> liveIoRequests() {
    std::lock_guard g(g_ioLock);
    return g_io;
}

void Request::onDelete() {
    State s;
    {
        std::lock_guard g(frameworkLock());
        s = state;
    }
    // Sent means a target still has the request, so deleting it now is reported as a driver error.
    if (s == State::Sent) {
        char text[64];
        std::snprintf(text, sizeof text, "WDFREQUEST %p deleted while sent", static_cast<void*>(this));
        kmachine::verify(kmachine::Rule::InvalidParameter, "WdfObjectDelete", text);
    }
}

}  // namespace wdfsim
