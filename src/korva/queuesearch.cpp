// Taking a chosen request out of a manual queue: the walk with its restart. Up to DISPATCH_LEVEL.
#include "korva/queuesearch.h"

namespace QV::Korva {

NTSTATUS retrieveMatchingRequest(WDFQUEUE hQueue, tRequestMatch pfnMatch, const void* pContext,
                                 WDFREQUEST* phRequest) {
    *phRequest = nullptr;
    WDFREQUEST hPrevious = nullptr;  // carries the reference of its find
    for (;;) {
        WDFREQUEST hFound = nullptr;
        NTSTATUS status = WdfIoQueueFindRequest(hQueue, hPrevious, nullptr, nullptr, &hFound);
        if (hPrevious != nullptr) {
            WdfObjectDereference(hPrevious);
            hPrevious = nullptr;
        }
        if (status == STATUS_NOT_FOUND) continue;  // the previous one left the queue: start again
        if (!NT_SUCCESS(status)) return STATUS_NO_MORE_ENTRIES;

        if (!pfnMatch(hFound, pContext)) {
            hPrevious = hFound;
            continue;
        }

        WDFREQUEST hRetrieved = nullptr;
        status = WdfIoQueueRetrieveFoundRequest(hQueue, hFound, &hRetrieved);
        WdfObjectDereference(hFound);
        if (status == STATUS_NOT_FOUND) continue;  // cancelled meanwhile: start again
        if (!NT_SUCCESS(status)) return STATUS_NO_MORE_ENTRIES;
        *phRequest = hRetrieved;
        return STATUS_SUCCESS;
    }
}

}  // namespace QV::Korva
