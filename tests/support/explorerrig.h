// The whole product under the schedule explorer: one schedule is a fresh machine with the product
// streaming to the stand-in audio driver and to one application client in each of two processes,
// then two actors, each one action of the campaign, run under the explorer; then the checks.
// Shared by the campaign's tests and its benchmark.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/bus.h"
#include "control/explorer.h"
#include "control/framework.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/system.h"
#include "device/korvadevice.h"
#include "korvaclient.h"
#include "korvaevents.h"

namespace explorercampaign {

// What an actor does. The first group runs on the machine's thread (the PnP and power thread,
// the audio driver on the child device, the bus); the second on an application thread, each in a
// process of its own with its own open handle, registered and attached client and event channel.
enum class Action {
    Start,            // the device replugged: prepare hardware and D0 entry of a new device
    Stop,             // orderly removal: D0 exit and release hardware
    Suspend,          // to D3
    Resume,           // to D3 and back to D0
    SurpriseRemoval,  // the device vanishes from the bus
    AudioRegister,    // the audio driver registers its stream at another rate
    AudioUnregister,  // the audio driver unregisters its stream
    AudioNotify,      // the audio driver asks for a notification
    TransferFailure,  // an input transfer fails: the stream halts
    Recovery,         // an output transfer fails: the recovery timer and its work item restart
    Register,         // a second client registers on the handle
    Attach,           // a second client registers and attaches
    Detach,           // the client detaches
    Unregister,       // the client detaches and unregisters
    CloseHandle,      // the handle closes with its client attached
    SetRate,          // 44.1 kHz
    SetBufferSize,    // a transfer length of 2 ms
    MidiWrite,        // a MIDI message to the device
    EventReadCancel,  // an event read that times out and is cancelled
};
constexpr int kActions = 19;
const char* actionName(Action a);
bool onMachineThread(Action a);

struct Pair {
    Action first;
    Action second;
};

// How the framework completes a send that the stack refuses at once (a removed device, a refused
// URB): the seed chooses between inside the send and as a later event, both as a real stack may;
// the kept regression schedules were found with completions inside the send and keep that.
enum class Completions { BySeed, Inline };
[[nodiscard]] wdfsim::ImmediateCompletion completionsFor(const kmachine::Schedule& schedule, Completions c);

// One schedule of a pair; empty when every check held, otherwise what broke.
std::string runSchedule(const Pair& pair, const kmachine::Schedule& schedule,
                        Completions completions = Completions::BySeed);

}  // namespace explorercampaign
