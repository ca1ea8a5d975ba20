// Opening a device link, shared by the handles of the client library. Internal to the library.
#pragma once

#include <string>

#include "korvaclient.h"

namespace korvaclient::detail {

// Opens the link for reading and writing with the given attributes (FILE_FLAG_OVERLAPPED for a
// handle whose I/O waits with a time-out). *phDevice is set only on success; a failure the system
// gives no status for reads as STATUS_NO_SUCH_DEVICE.
Status openDeviceLink(const std::u16string& link, DWORD nAttributes, HANDLE* phDevice);
// Closes a handle the library opened, locally or in the session, and clears it.
void closeDeviceHandle(HANDLE* phDevice);

}  // namespace korvaclient::detail
