// Controls of the framework for tests and samples: live object counts, a loopback I/O target of
// the platform's own, and the few looks at objects that no DDI gives. Machine thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntddk.h"
#include "wdf.h"

namespace wdfsim {

// Counts of live framework objects by type, for leak checks in tests.
inline constexpr size_t kObjectTypeCount = 13;
struct LiveObjects {
    size_t total = 0;
    size_t byType[kObjectTypeCount] = {};
};
[[nodiscard]] LiveObjects liveObjects();

// The context of the named type attached to object, or null.
[[nodiscard]] void* objectContextByName(WDFOBJECT object, const char* typeName);

// A target that completes every request after a fixed virtual delay with a fixed status and the
// request's formatted length as information; it can refuse requests or hold them until told to
// finish them. The fields may change between sends.
class Loopback {
  public:
    int64_t delay = 0;  // 100 ns; completion this long after delivery
    NTSTATUS result = STATUS_SUCCESS;
    NTSTATUS refuse = STATUS_SUCCESS;  // a failure here makes deliver refuse (not sent)
    bool hold = false;                 // keep delivered requests until finishHeld()
    bool atOnce = false;               // complete inside the send, as a lower driver may
    // Completes every held request with status.
    virtual void finishHeld(NTSTATUS status) = 0;

  protected:
    Loopback() = default;
    ~Loopback() = default;
};

// A request a lower driver completes at once (an immediate refusal of the USB stack, a removed
// device, a loopback target with atOnce) completes inside WdfRequestSend: its completion routine
// runs on the sender's thread, at its IRQL and under its locks, before the send returns, as on
// Windows. Deferred makes such a completion a later machine event like every other, for a schedule
// explorer that wants to try both. Process-wide; Inline unless set.
enum class ImmediateCompletion { Inline, Deferred };
void setImmediateCompletion(ImmediateCompletion mode);
[[nodiscard]] ImmediateCompletion immediateCompletion();

// Creates a loopback target below device; it goes with the device.
[[nodiscard]] NTSTATUS createLoopbackTarget(WDFDEVICE device, WDFIOTARGET* target, Loopback** control);
// Gives a request the length a loopback target reports back as its information.
void formatForLoopback(WDFREQUEST request, size_t length);

}  // namespace wdfsim
