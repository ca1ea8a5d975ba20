// The PnP and power sequence of one framework device, as a state table: the device's power state
// and an event select a row, whose steps call the driver's callbacks in the framework's order (with
// their rollbacks when one fails) and leave the device in the row's state. PASSIVE_LEVEL on the
// machine's thread; the device's PnP lock is taken here, so one event runs at a time per device.
#pragma once

#include "device.h"

namespace wdfsim {

enum class PnpEvent {
    Start,           // added -> working: prepare hardware, D0 entry, self-managed I/O init
    Sleep,           // working -> sleeping: self-managed I/O suspend, D0 exit to D3
    Wake,            // sleeping -> working: D0 entry from D3, self-managed I/O restart
    Remove,          // working or sleeping -> removed: suspend, D0 exit to D3Final, release, flush, cleanup
    SurpriseRemove,  // the same, told first that the device is gone
    Stop,            // working -> stopped (rebalance): suspend, D0 exit to D3Final, release hardware
    Restart,         // stopped -> working: prepare hardware, D0 entry from D3Final, self-managed I/O restart
};
const char* pnpEventName(PnpEvent event);

// Runs event on device: STATUS_SUCCESS, or the status of the first callback that failed (the
// device is then where that row's rollback leaves it). An event the device's state has no row for
// changes nothing and returns STATUS_INVALID_DEVICE_STATE.
[[nodiscard]] NTSTATUS runPnpEvent(Device& device, PnpEvent event);

}  // namespace wdfsim
