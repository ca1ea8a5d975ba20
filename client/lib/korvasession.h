// The session transport of the client library: a program in its own process uses a running session
// (korva up) through its control socket, with the same Device, EventChannel and AudioClient calls as
// a program inside the simulated system. While connected, every call of the library goes to the
// session; the shared area is memory both sides map, the two events are eventfds the session sets
// when the simulated events are set. Any thread; one request at a time on the connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvaclient.h"

// The session went away (or closed the connection): every call fails with this status, and a block
// loop waiting for its events returns with it at once.
#ifndef STATUS_PIPE_BROKEN
#define STATUS_PIPE_BROKEN ((NTSTATUS)0xC000014BL)
#endif

namespace korvaclient {

// Connects to the session whose control socket is socketPath (empty: $KORVA_SESSION). A connection
// made before is closed first. STATUS_OBJECT_NAME_NOT_FOUND when no session listens there.
[[nodiscard]] Status connectSession(const std::string& socketPath = {});
// Closes the connection; the session closes whatever this program left open, as for a program
// that exited. The handles and areas of the library's objects are dead afterwards.
void disconnectSession();
[[nodiscard]] bool sessionConnected();
// Whether the connection was lost (the session went away); sticky until the next connectSession.
[[nodiscard]] bool sessionLost();

// A call of the session's own (the korva tool's requests for its device model and its machine):
// request bytes in, reply bytes out. The session defines their meaning.
[[nodiscard]] Status sessionCall(std::span<const uint8_t> request, std::vector<uint8_t>& reply);

}  // namespace korvaclient
