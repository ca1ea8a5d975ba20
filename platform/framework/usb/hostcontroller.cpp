// The host controller the framework's USB targets send to: the one that exists now. Any thread.
#include <atomic>

#include "control/usbhost.h"

namespace simusb {
namespace {
std::atomic<HostController*> g_controller{nullptr};
}  // namespace

HostController::HostController() {
    g_controller.store(this, std::memory_order_release);
}

HostController::~HostController() {
    HostController* self = this;
    g_controller.compare_exchange_strong(self, nullptr);
}

HostController* HostController::current() {
    return g_controller.load(std::memory_order_acquire);
}

}  // namespace simusb
