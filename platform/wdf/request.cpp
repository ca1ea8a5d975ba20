// Request objects: construction and deletion rules. Any IRQL <= DISPATCH_LEVEL.
#include "request.h"

#include <cstdio>

#include "control/verifier.h"

namespace wdfsim {

// Sets up a request with its default target and initialised completion parameters, and on deletion
// reports one that is still in the Sent state.
Request::Request(Origin origin, IoTarget* defaultTarget_)
    : Object(ObjectType::Request, origin == Origin::Driver), defaultTarget(defaultTarget_), origin_(origin) {
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams);
}

void Request::onDelete() {
    State s;
    {
        // The state is copied under the framework lock and judged afterwards, so verify runs
        // without it.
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
