// Taking a chosen request out of a manual queue while other threads cancel and complete its
// requests. Up to DISPATCH_LEVEL; never waits.
#pragma once

#include "ntddk.h"
#include "wdf.h"

namespace QV::Korva {

// True for the request that is sought; pContext is the caller's.
using tRequestMatch = bool (*)(WDFREQUEST hRequest, const void* pContext);

// Takes the first request of hQueue, from its head, for which pfnMatch is true out of the queue
// into *phRequest; the caller then owns and completes it. A request that leaves the queue while the
// walk stands on it (cancelled, or completed by a reply) starts the walk again from the head.
// STATUS_NO_MORE_ENTRIES when no request matches.
[[nodiscard]] NTSTATUS retrieveMatchingRequest(WDFQUEUE hQueue, tRequestMatch pfnMatch, const void* pContext,
                                               WDFREQUEST* phRequest);

}  // namespace QV::Korva
