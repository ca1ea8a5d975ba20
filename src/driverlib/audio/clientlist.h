// The audio device's client list: search, activation and linking. Every function here runs with
// m_hClientLock held, at IRQL <= DISPATCH_LEVEL, and neither allocates nor waits.
#pragma once

#include "audio/usbaudiodevice.h"

namespace QV::DRV::clients {

// The first application client of the handle, in list order; null when it has none.
inline KSClient* findApplicationClient(USBAudioDevice& device, WDFFILEOBJECT hFileObject) {
    for (KSClient* p = device.m_pClientListHead; p != nullptr; p = p->next)
        if (p->type == eClientApplication && p->fileObject == hFileObject) return p;
    return nullptr;
}

// The first (and only) audio driver client; null when there is none.
inline KSClient* findKSClient(USBAudioDevice& device) {
    for (KSClient* p = device.m_pClientListHead; p != nullptr; p = p->next)
        if (p->type == eClientKS) return p;
    return nullptr;
}

// Set or clear active, keeping m_nNumActiveClients equal to the number of active records.
inline void activate(USBAudioDevice& device, KSClient& client) {
    if (client.active) return;
    client.active = true;
    ++device.m_nNumActiveClients;
}
inline void deactivate(USBAudioDevice& device, KSClient& client) {
    if (!client.active) return;
    client.active = false;
    --device.m_nNumActiveClients;
}

// Appends at the tail / removes from anywhere, keeping m_nNumClients. An active record is counted
// in m_nNumActiveClients by the caller.
inline void append(USBAudioDevice& device, KSClient& client) {
    client.prev = device.m_pClientListTail;
    client.next = nullptr;
    if (device.m_pClientListTail != nullptr)
        device.m_pClientListTail->next = &client;
    else
        device.m_pClientListHead = &client;
    device.m_pClientListTail = &client;
    // Written whole: the status control reads the count without the lock.
    WriteULongNoFence(&device.m_nNumClients, device.m_nNumClients + 1);
}
inline void unlink(USBAudioDevice& device, KSClient& client) {
    if (client.prev != nullptr)
        client.prev->next = client.next;
    else
        device.m_pClientListHead = client.next;
    if (client.next != nullptr)
        client.next->prev = client.prev;
    else
        device.m_pClientListTail = client.prev;
    client.prev = client.next = nullptr;
    WriteULongNoFence(&device.m_nNumClients, device.m_nNumClients - 1);
}

}  // namespace QV::DRV::clients
