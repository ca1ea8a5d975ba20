// The audio device's client list: search, activation and linking (declared with the device). Every
// operation here runs with m_hClientLock held, at IRQL <= DISPATCH_LEVEL, and neither allocates
// nor waits.
#pragma once

#include "audio/usbaudiodevice.h"

namespace QV::DRV {

inline KSClient* USBAudioDevice::findApplicationClient(WDFFILEOBJECT hFileObject) {
    for (KSClient* p = m_pClientListHead; p != nullptr; p = p->next)
        if (p->type == eClientApplication && p->fileObject == hFileObject) return p;
    return nullptr;
}

inline KSClient* USBAudioDevice::findKSClient() {
    for (KSClient* p = m_pClientListHead; p != nullptr; p = p->next)
        if (p->type == eClientKS) return p;
    return nullptr;
}

inline void USBAudioDevice::activateClient(KSClient& client) {
    if (client.active) return;
    client.active = true;
    ++m_nNumActiveClients;
}
inline void USBAudioDevice::deactivateClient(KSClient& client) {
    if (!client.active) return;
    client.active = false;
    --m_nNumActiveClients;
}

inline void USBAudioDevice::appendClient(KSClient& client) {
    client.prev = m_pClientListTail;
    client.next = nullptr;
    if (m_pClientListTail != nullptr)
        m_pClientListTail->next = &client;
    else
        m_pClientListHead = &client;
    m_pClientListTail = &client;
    // Written whole: the status control reads the count without the lock.
    WriteULongNoFence(&m_nNumClients, m_nNumClients + 1);
}
inline void USBAudioDevice::unlinkClient(KSClient& client) {
    if (client.prev != nullptr)
        client.prev->next = client.next;
    else
        m_pClientListHead = client.next;
    if (client.next != nullptr)
        client.next->prev = client.prev;
    else
        m_pClientListTail = client.prev;
    client.prev = client.next = nullptr;
    WriteULongNoFence(&m_nNumClients, m_nNumClients - 1);
}

}  // namespace QV::DRV
