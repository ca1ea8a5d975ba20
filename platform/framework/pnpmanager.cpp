// The simulated PnP manager, the System object: its one instance per machine. Its concerns are one
// file each: driver images (pnpdrivers.cpp), the device-node tree (pnpnodes.cpp), the order of PnP
// and power over a node's stack (pnporder.cpp; each device's own sequence is devicepnp.cpp) and the
// interface registry (pnpinterfaces.cpp). PASSIVE_LEVEL on the machine's thread.
#include "control/system.h"

#include <cstdio>

#include "control/machine.h"
#include "control/verifier.h"
#include "pnpsystem.h"
#include "request.h"

namespace wdfsim {

namespace {

// Set by the System constructor and cleared by its destructor. The hooks reach it through
// System::current() and have to cope with null outside that span.
System* g_system = nullptr;  // the one System of the machine

}  // namespace

System::System() : System(Options{}) {}

System::System(Options options)
    : registry_(options.registry ? options.registry : std::make_shared<Registry>(options.registryFile)),
      impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    // A registry handed in is used as it stands; loading from file is for the one created here. A
    // failed load is reported and the System still comes up.
    if (!options.registry) {
        std::string error;
        if (!registry_->load(&error)) kmachine::verify(kmachine::Rule::InvalidParameter, "System", error);
    }
    if (g_system != nullptr)
        kmachine::verify(kmachine::Rule::InvalidParameter, "System", "a second System on one machine");
    // A second System is reported but still takes over as the current one.
    g_system = this;
}

System::~System() {
    (void)shutdown();
    // Whatever the driver still holds was never completed: reported, then
    // completed here so that no application waits for ever.
    for (Request* r : liveIoRequests()) {
        bool owned;
        {
            // The state is read under the lock, but the completion below runs outside it because
            // it can call back into driver code.
            std::lock_guard g(frameworkLock());
            owned = r->state == Request::State::Owned;
        }
        if (!owned) continue;
        char text[80];
        std::snprintf(text, sizeof text, "WDFREQUEST %p was never completed", static_cast<void*>(r));
        kmachine::verify(kmachine::Rule::InvalidParameter, "system shutdown", text);
        completeIoRequest(*r, STATUS_CANCELLED, 0, "system shutdown");
    }
    // Leaves the pointer alone if a later System has replaced this one.
    if (g_system == this) g_system = nullptr;
}

System* System::current() {
    return g_system;
}

}  // namespace wdfsim
