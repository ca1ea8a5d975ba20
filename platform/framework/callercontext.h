// Process context of presented requests. A request reaches the driver in its sender's process only
// while the sender's own I/O call is still inside the framework on its thread: EvtIoInCallerContext,
// and a presentation the sender's call makes at once. A request presented later (held by a
// power-managed or busy queue, posted because the sender was above PASSIVE_LEVEL, forwarded by the
// driver) arrives on a framework thread of the system process, where the sender's handles and user
// addresses mean nothing.
#pragma once

#include "request.h"

namespace kmachine {
class Process;
}

namespace wdfsim {

class Device;

// Marks request as the one the calling thread is submitting for its sender, for the scope.
class SenderThread {
  public:
    explicit SenderThread(Request& request);
    ~SenderThread();
    SenderThread(const SenderThread&) = delete;
    SenderThread& operator=(const SenderThread&) = delete;

  private:
    Request* previous_;
};

// The request leaves its sender's context for good (the driver forwards it): any presentation
// after this one runs in the system process, also on the sender's thread.
void leaveSenderContext(const Request& request);

// The process a presentation of request runs in: the sender's on its submitting thread, none (the
// system process) everywhere else.
[[nodiscard]] kmachine::Process* presentationProcess(const Request& request);

// Gives a new request to the device's EvtIoInCallerContext when it has one (the driver then owns
// it) and returns true; false when the device has none, for the caller to queue it.
[[nodiscard]] bool deliverInCallerContext(Device& device, Request& request);

}  // namespace wdfsim
