// Request objects: construction and deletion rules. Any IRQL <= DISPATCH_LEVEL.
#include "request.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "control/verifier.h"

namespace wdfsim {

namespace {
std::mutex g_ioLock;
std::vector<Request*> g_io;  // presented requests alive; g_ioLock
}  // namespace

// Only presented requests enter g_io; the destructor tests the same constant origin, so each
// registration is matched by one removal.
Request::Request(Origin origin, IoTarget* defaultTarget_)
    : Object(ObjectType::Request, origin == Origin::Driver), defaultTarget(defaultTarget_), origin_(origin) {
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams);
    if (origin == Origin::Io) {
        std::lock_guard g(g_ioLock);
        g_io.push_back(this);
    }
}

Request::~Request() {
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

// Returns a copy taken under the lock. The pointers carry no reference, so a caller must make sure
// the requests stay alive while it uses them.
std::vector<Request*> liveIoRequests() {
    std::lock_guard g(g_ioLock);
    return g_io;
}

// Reports deletion of a request that a target still holds. The state is copied under frameworkLock
// and the report is made after the lock is released.
void Request::onDelete() {
    State s;
    {
        std::lock_guard g(frameworkLock());
        s = state;
    }
    if (s == State::Sent) {
        char text[64];
        std::snprintf(text, sizeof text, "WDFREQUEST %p deleted while sent", static_cast<void*>(this));
        kmachine::verify(kmachine::Rule::InvalidParameter, "WdfObjectDelete", text);
    }
}

}  // namespace wdfsim
