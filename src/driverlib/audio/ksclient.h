// The record of one streaming client (an application or the audio driver on the child device),
// kept in the audio device's client list. Plain data; every field is guarded by m_hClientLock once
// the record is in the list.
#pragma once

#include "ntddk.h"
#include "wdf.h"

#include "korva_audiobuffer.h"
#include "korva_sharedarea.h"

namespace QV::DRV {

// Kind of a client record.
enum tClientType : ULONG {
    eClientNone = 0,         // just allocated
    eClientApplication = 1,  // user-mode program with a shared area
    eClientKS = 2,           // the audio driver on the child device; at most one
};

// Allocated with allocatePool and released with the driver's tag. A new record is all zero: no
// arrays, no pointers, type eClientNone, inactive.
struct KSClient {
    KSClient* prev = nullptr;  // previous record in the list; null for the head
    KSClient* next = nullptr;  // next record; null for the tail
    tClientType type = eClientNone;
    AudioBuffer inBuffer;                     // captured frames waiting for the client
    AudioBuffer outBuffer;                    // frames from the client waiting to be played
    WDFFILEOBJECT fileObject = nullptr;       // open handle of an application client; null for the KSClient
    PKEVENT changeEvent = nullptr;            // referenced; signalled when the settings change
    PKEVENT bufferEvent = nullptr;            // referenced; signalled when an input block is complete
    PMDL sharedAreaMdl = nullptr;             // locked shared area; null when none is attached
    tSharedAreaHeader* sharedArea = nullptr;  // system-space address of the area
    ULONG areaFramesPerBlock = 0;             // B of the attached area, as checked at attach
    ULONG areaInputChannels = 0;              // I of the attached area, as checked at attach
    ULONG areaOutputChannels = 0;             // O of the attached area, as checked at attach
    volatile LONG pendingChange = 0;          // tChangeCode waiting to be read; interlocked
    ULONG inputFill = 0;                      // frames already in the input block being filled
    ULONG nextOutputBlock = 0;                // number of the next output block to take
    // Output blocks taken but still in the area, played from there after what outBuffer holds:
    // heldBlocks blocks from number heldFirst on, the first of them played up to frame heldPlayed;
    // heldMask[b % 4] is the output mask read when block b was taken.
    ULONG heldFirst = 0;
    ULONG heldBlocks = 0;
    ULONG heldPlayed = 0;
    ULONG heldMask[kSharedAreaBlocks] = {};
    bool active = false;  // takes part in streaming; counted in m_nNumActiveClients
    // An attach works on the record outside the lock: a second attach or a detach on the same
    // handle is refused meanwhile, and an unregister unlinks the record and leaves its release
    // (removed) to the attach. Both m_hClientLock.
    bool busy = false;
    bool removed = false;
};

}  // namespace QV::DRV
