// The per-packet exchange between the engine and its clients: decode the received input into every
// active client, take and mix their output, encode the answering output request, and publish whole
// input blocks to application clients. DISPATCH_LEVEL, m_hInputLock held; takes m_hClientLock for
// the whole pass; never allocates or waits.
#include <cstring>

#include "audio/usbaudiodevice.h"

namespace QV::DRV {

namespace {

// Output blocks one pass takes from an application client: the area holds no more than this many,
// so a counter further ahead cannot mean more audio, only blocks overwritten meanwhile.
constexpr ULONG kMaxBlocksPerPass = kSharedAreaBlocks;
// Increments one pass makes to a late client's output counter before it gives up following it.
constexpr ULONG kMaxLateSteps = kSharedAreaBlocks + 1;

// The shared area's words are written by the application at any moment: every read is one atomic
// load, every driver change one interlocked operation. They take the words by their own type: a
// ULONG reference would bind a uint32_t word to a converted copy where the two types differ.
ULONG readShared(const uint32_t& nWord) {
    static_assert(sizeof(uint32_t) == sizeof(ULONG));
    return ReadULongAcquire(reinterpret_cast<const volatile ULONG*>(&nWord));
}
template <typename T>
ULONG readShared(const T&) = delete;
void incrementShared(uint32_t& nWord) {
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&nWord));
}
// Block counters count modulo 2^32; the distance from next is signed so that a counter just behind
// next reads as behind however the numbers wrap.
LONG distance(ULONG nCounter, ULONG nNext) {
    return LONG(nCounter - nNext);
}

// Frames of output blocks taken and still held in the area, and all the client's output waiting
// to be played (outBuffer first, then the held blocks).
ULONG heldFrames(const KSClient& client) {
    return client.heldBlocks * client.areaFramesPerBlock - client.heldPlayed;
}
ULONG outputAvailable(const KSClient& client) {
    return client.outBuffer.available() + heldFrames(client);
}

// Channel c of output block nBlock (mod 4) of the client's area, from frame nFrom on; null when the
// mask read at the take silences the channel. Every offset from the geometry checked at attach.
const LONG* heldChannel(const KSClient& client, ULONG nBlock, ULONG c, ULONG nFrom) {
    if (!(client.heldMask[nBlock % kSharedAreaBlocks] & (1u << (c % 32)))) return nullptr;
    const auto* pSamples = reinterpret_cast<const LONG*>(client.sharedArea + 1);
    return pSamples +
           sharedAreaOutputChannel(nBlock % kSharedAreaBlocks, c, client.areaInputChannels,
                                   client.areaOutputChannels, client.areaFramesPerBlock) +
           nFrom;
}

// Moves the first nCount held blocks out of the area into outBuffer, as a copy at their take would
// have put them there (masked channels silent, channels from O on not written). outBuffer always has
// room for every held frame.
void releaseHeld(KSClient& client, ULONG nCount) {
    AudioBuffer& out = client.outBuffer;
    const ULONG F = client.areaFramesPerBlock;
    const ULONG nChannels =
        out.m_nNumChannels < client.areaOutputChannels ? out.m_nNumChannels : client.areaOutputChannels;
    for (; nCount > 0 && client.heldBlocks > 0; --nCount) {
        const ULONG nBlock = client.heldFirst;
        for (ULONG f = client.heldPlayed; f < F;) {
            const ULONG w = out.m_nWriteIndex;
            const ULONG n = F - f < out.m_nNumFrames - w ? F - f : out.m_nNumFrames - w;
            for (ULONG c = 0; c < nChannels; ++c) {
                const LONG* pSrc = heldChannel(client, nBlock, c, f);
                if (pSrc)
                    std::memcpy(out.m_arrChannels[c] + w, pSrc, size_t(n) * sizeof(LONG));
                else
                    std::memset(out.m_arrChannels[c] + w, 0, size_t(n) * sizeof(LONG));
            }
            out.m_nWriteIndex = w + n == out.m_nNumFrames ? 0 : w + n;
            f += n;
        }
        ++client.heldFirst;
        --client.heldBlocks;
        client.heldPlayed = 0;
    }
}

// Takes output block nextOutputBlock. With bHold the block stays in the area (its mask read now)
// when outBuffer has room for it beside everything waiting and it follows the held blocks;
// otherwise the held blocks and then the block itself are copied into outBuffer, which refuses a
// block it cannot hold with its message.
void takeBlock(KSClient& client, bool bHold) {
    AudioBuffer& out = client.outBuffer;
    const ULONG F = client.areaFramesPerBlock;
    const ULONG nBlock = client.nextOutputBlock;
    if (bHold && F != 0 && F < out.m_nNumFrames && out.m_nWriteIndex < out.m_nNumFrames &&
        F <= out.room() - heldFrames(client) && client.heldBlocks < kSharedAreaBlocks &&
        (client.heldBlocks == 0 || nBlock == client.heldFirst + client.heldBlocks)) {
        if (client.heldBlocks == 0) {
            client.heldFirst = nBlock;
            client.heldPlayed = 0;
        }
        client.heldMask[nBlock % kSharedAreaBlocks] = readShared(client.sharedArea->m_nOutputChannelMask);
        ++client.heldBlocks;
        return;
    }
    releaseHeld(client, client.heldBlocks);
    out.copyFromOutput(client.sharedArea, nBlock, F, client.areaInputChannels, client.areaOutputChannels);
}

// Takes the output blocks the client has completed, from nextOutputBlock on, at most nBudget of
// them; returns how many were taken.
ULONG takeCompletedBlocks(KSClient& client, ULONG nBudget, bool bHold) {
    ULONG nTaken = 0;
    while (nTaken < nBudget &&
           distance(readShared(client.sharedArea->m_nOutputBlockCounter), client.nextOutputBlock) >= 0) {
        takeBlock(client, bHold);
        ++client.nextOutputBlock;
        ++nTaken;
    }
    return nTaken;
}

// Mixes nFrames of the client's output, outBuffer first and then the held blocks, and plays them.
void mixApplicationOutput(AudioBuffer& mixBuffer, KSClient& client, ULONG nFrames, ULONG nIndex,
                          ULONG nClients) {
    AudioBuffer& out = client.outBuffer;
    const ULONG nRing = out.available();
    const ULONG nAvailable = nRing + heldFrames(client);
    const ULONG F = client.areaFramesPerBlock;
    tMixSource source;
    source.m_nNumChannels =
        out.m_nNumChannels < client.areaOutputChannels ? out.m_nNumChannels : client.areaOutputChannels;
    const ULONG nFromRing = nRing < nFrames ? nRing : nFrames;
    if (nAvailable >= nFrames) {
        const ULONG r = out.m_nReadIndex;
        const ULONG nChunk = r + nFromRing > out.m_nNumFrames ? out.m_nNumFrames - r : nFromRing;
        ULONG& nRuns = source.m_nNumRuns;
        for (ULONG c = 0; c < source.m_nNumChannels; ++c) {
            source.m_arrRuns[0][c] = out.m_arrChannels[c] + r;
            source.m_arrRuns[1][c] = out.m_arrChannels[c];
        }
        source.m_arrFrames[0] = nChunk;
        source.m_arrFrames[1] = nFromRing - nChunk;
        nRuns = 2;
        ULONG nBlock = client.heldFirst;
        ULONG f = client.heldPlayed;
        for (ULONG nLeft = nFrames - nFromRing; nLeft > 0 && nRuns < tMixSource::kMaxRuns; ++nBlock, f = 0) {
            const ULONG n = F - f < nLeft ? F - f : nLeft;
            for (ULONG c = 0; c < source.m_nNumChannels; ++c)
                source.m_arrRuns[nRuns][c] = heldChannel(client, nBlock, c, f);
            source.m_arrFrames[nRuns++] = n;
            nLeft -= n;
        }
    }
    if (mixBuffer.mix(source, nAvailable, nFrames, nIndex, nClients) == 0) return;
    if (nFromRing != 0) out.m_nReadIndex = (out.m_nReadIndex + nFromRing) % out.m_nNumFrames;
    client.heldPlayed += nFrames - nFromRing;
    while (client.heldBlocks > 0 && client.heldPlayed >= F) {
        client.heldPlayed -= F;
        ++client.heldFirst;
        --client.heldBlocks;
    }
    if (client.heldBlocks == 0) client.heldPlayed = 0;
}

// Takes an application client's output for one packet of nFrames frames (bHold: blocks may stay in
// the area, see takeBlock). A late client (its waiting output holds no more than one packet) has its output
// counter advanced by the engine until it stands one past the next block, one underrun counted per block it
// was behind (at least one), and the blocks so released are played with whatever they hold. Bounded against a
// counter the application set anywhere: at most 4 blocks are taken per pass, a counter still ahead afterwards
// moves nextOutputBlock to just past it, and a counter further behind than the area's blocks is set
// one past the next block in one step.
void takeApplicationOutput(KSClient& client, ULONG nFrames, bool bHold, volatile ULONG& nClientUnderruns) {
    uint32_t& nDone = client.sharedArea->m_nOutputBlockCounter;
    ULONG nTaken = takeCompletedBlocks(client, kMaxBlocksPerPass, bHold);

    bool bReleased = false;  // the engine advanced the counter itself
    if (outputAvailable(client) <= nFrames) {
        ULONG nSteps = 0;
        for (bool bFirst = true;; bFirst = false) {
            LONG d = distance(readShared(nDone), client.nextOutputBlock);
            if (d > 0) break;
            if (nSteps == kMaxLateSteps) {
                // Far behind, or rewritten under us: one step to one past the next block.
                ULONG nSeen = readShared(nDone);
                InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&nDone),
                                           LONG(client.nextOutputBlock + 1), LONG(nSeen));
                bReleased = true;
                break;
            }
            if (d < 0 || bFirst) USBAudioDevice::countError(nClientUnderruns);
            incrementShared(nDone);
            bReleased = true;
            ++nSteps;
        }
    }

    // Blocks the engine released are copied now, with whatever they hold now.
    nTaken += takeCompletedBlocks(client, kMaxBlocksPerPass - nTaken, bHold && !bReleased);
    // Only a pass that used its whole budget resynchronises: a block the client completes right
    // now is simply taken by the next pass.
    if (nTaken == kMaxBlocksPerPass) {
        const ULONG nDoneNow = readShared(nDone);
        if (distance(nDoneNow, client.nextOutputBlock) >= 0) client.nextOutputBlock = nDoneNow + 1;
    }
}

// Input channels an application client's blocks receive: those of its ring that its area has.
ULONG publishedChannels(const KSClient& client) {
    return client.inBuffer.m_nNumChannels < client.areaInputChannels ? client.inBuffer.m_nNumChannels
                                                                     : client.areaInputChannels;
}

// Moves nCount captured frames of source, from its slot nFrom on (wrapping there), into the
// client's input blocks, completing a block every B frames; returns the frames moved (all of them,
// or none for an area without blocks). The source is the client's own ring or the ring that holds
// this pass's decode; it has publishedChannels(client) channels at least. Every offset comes from
// the geometry checked at attach; from the area only the input mask and counter are read.
ULONG publishApplicationInput(KSClient& client, const AudioBuffer& source, ULONG nFrom, ULONG nCount) {
    const ULONG B = client.areaFramesPerBlock;
    const ULONG I = client.areaInputChannels;
    const ULONG O = client.areaOutputChannels;
    const ULONG nChannels = publishedChannels(client);
    auto* pSamples = reinterpret_cast<LONG*>(client.sharedArea + 1);
    if (B == 0 || source.m_nNumFrames == 0) return 0;

    ULONG r = nFrom;
    ULONG nLeft = nCount;
    for (;;) {
        const ULONG nRoom = client.inputFill < B ? B - client.inputFill : 0;
        const ULONG m = nLeft < nRoom ? nLeft : nRoom;
        if (m > 0) {
            const ULONG nBlock =
                (readShared(client.sharedArea->m_nInputBlockCounter) + 1) % kSharedAreaBlocks;
            const ULONG nMask = readShared(client.sharedArea->m_nInputChannelMask);
            const ULONG nFirst = r + m > source.m_nNumFrames ? source.m_nNumFrames - r : m;
            for (ULONG c = 0; c < nChannels; ++c) {
                if (!(nMask & (1u << (c % 32)))) continue;
                LONG* pDest = pSamples + sharedAreaInputChannel(nBlock, c, I, O, B) + client.inputFill;
                const LONG* pSrc = source.m_arrChannels[c];
                std::memcpy(pDest, pSrc + r, size_t(nFirst) * sizeof(LONG));
                if (m > nFirst) std::memcpy(pDest + nFirst, pSrc, size_t(m - nFirst) * sizeof(LONG));
            }
            client.inputFill += m;
            r = (r + m) % source.m_nNumFrames;
            nLeft -= m;
        }
        if (client.inputFill < B) break;
        client.inputFill -= B;
        // Once the counter reads n the application writes output block n into the place of block
        // n - 4: a block held there leaves the area first.
        const ULONG nNext = readShared(client.sharedArea->m_nInputBlockCounter) + 1;
        ULONG nReusable = 0;
        while (nReusable < client.heldBlocks &&
               distance(client.heldFirst + nReusable + kSharedAreaBlocks, nNext) <= 0)
            ++nReusable;
        releaseHeld(client, nReusable);
        incrementShared(client.sharedArea->m_nInputBlockCounter);
        KeSetEvent(client.bufferEvent, IO_SOUND_INCREMENT, FALSE);
    }
    return nCount;
}

}  // namespace

bool USBAudioDevice::serviceAudioClients(IsocUSBRequest& outputSlot, ULONG nFrames,
                                         const IsocUSBRequest* pInputSlot) {
    const tStreamFormat& format = m_streamFormat;
    const tIsoTransfer output = audioOut.view(outputSlot);
    ULONG nGiven = 0;       // clients whose output went into this packet
    bool bEncoded = false;  // the output slot holds client audio (or its failure's silence)
    // The input is decoded once: the first client's decode, when it ends on a frame, is this pass's
    // staged input, and every later client with room for all of it takes it instead of a decode of
    // its own, which would store the same frames. An application client's decode stays where it is
    // (nothing writes that ring again before the next pass); the audio driver's ring is its own to
    // use, so its decode is copied to m_inputStage first. An application client whose ring is empty
    // has the staged frames published straight into its input blocks; any other client appends them
    // to its ring. A client without the room decodes as usual, so its overrun is found and reported
    // as before.
    const ULONG nCarried = format.m_nNumInputChannels / 2 * 2;  // channels a decoder writes
    const AudioBuffer* pStaged = nullptr;                       // the ring holding the staged frames
    ULONG nStagedFrom = 0;                                      // their first slot there
    ULONG nStaged = 0;                                          // and their number

    WdfSpinLockAcquire(m_hClientLock);
    if (isStreamingOn() && m_nNumActiveClients != 0) {
        for (KSClient* p = m_pClientListHead; p != nullptr; p = p->next) {
            KSClient& client = *p;
            if (!client.active) continue;
            const bool bApplication = client.type == eClientApplication;
            if (bApplication && client.sharedAreaMdl == nullptr) continue;

            bool bStraight = false;  // the staged frames go straight into the client's input blocks
            if (pInputSlot != nullptr) {
                AudioBuffer& in = client.inBuffer;
                if (nStaged > 0 && in.room() >= nStaged && in.m_nNumChannels >= nCarried) {
                    bStraight = bApplication && nFrames != 0 && in.isEmpty() &&
                                client.areaFramesPerBlock != 0 && publishedChannels(client) <= nCarried;
                    if (bStraight) {
                        // As if appended and then published whole.
                        in.m_nWriteIndex = (in.m_nWriteIndex + nStaged) % in.m_nNumFrames;
                        in.m_nReadIndex = in.m_nWriteIndex;
                    } else {
                        in.appendFrames(*pStaged, nStagedFrom, nStaged, nCarried);
                    }
                } else {
                    const ULONG nFrom = in.m_nWriteIndex;
                    const tIsoTransfer input = audioIn.view(*pInputSlot);
                    if (!USBAudioFormat::decode(format.m_nWireFormat, format.m_nNumInputChannels, input, in,
                                                m_arrInputGainShift)) {
                        WdfSpinLockRelease(m_hClientLock);
                        return false;
                    }
                    if (nStaged == 0 && m_nNumActiveClients > 1 &&
                        USBAudioFormat::inputEndsOnFrame(format.m_nWireFormat, format.m_nNumInputChannels,
                                                         input)) {
                        const ULONG nDecoded = in.m_nWriteIndex >= nFrom
                                                   ? in.m_nWriteIndex - nFrom
                                                   : in.m_nWriteIndex + in.m_nNumFrames - nFrom;
                        if (bApplication) {
                            pStaged = &in;
                            nStagedFrom = nFrom;
                            nStaged = nDecoded;
                        } else if (m_inputStage.m_nNumChannels >= nCarried &&
                                   nDecoded <= m_inputStage.capacity()) {
                            m_inputStage.m_nReadIndex = m_inputStage.m_nWriteIndex = 0;
                            m_inputStage.appendFrames(in, nFrom, nDecoded, nCarried);
                            pStaged = &m_inputStage;
                            nStagedFrom = 0;
                            nStaged = nDecoded;
                        }
                    }
                }
            }
            if (nFrames == 0) continue;

            // With other clients the output blocks an application client completed are mixed from
            // its area in the pass that takes them, the rest of them copied into its ring at the end
            // of that pass; a lone client's are copied into its ring, which is encoded.
            const bool bMixed = m_nNumActiveClients != 1;
            if (bApplication)
                takeApplicationOutput(client, nFrames, bMixed, m_nClientUnderruns);
            else
                (void)processKSClientAudio(client.inBuffer, client.outBuffer, format.m_nSampleRate, nFrames);

            AudioBuffer* pSource = nullptr;
            if (!bMixed) {
                releaseHeld(client, client.heldBlocks);
                pSource = &client.outBuffer;
                ++nGiven;
            } else {
                if (bApplication) {
                    mixApplicationOutput(m_mixBuffer, client, nFrames, nGiven, m_nNumActiveClients);
                    // A block is the samples it held when it was taken: what this pass did not play
                    // of the blocks it left in the area is copied out now, before the application
                    // can write over them.
                    releaseHeld(client, client.heldBlocks);
                } else
                    m_mixBuffer.mix(client.outBuffer, nFrames, nGiven, m_nNumActiveClients);
                if (++nGiven == m_nNumActiveClients) pSource = &m_mixBuffer;
            }
            if (pSource != nullptr) {
                if (!USBAudioFormat::encode(format.m_nWireFormat, format.m_nNumOutputChannels, output,
                                            *pSource)) {
                    USBAudioFormat::fillSilence(format.m_nWireFormat, format.m_nNumOutputChannels, output);
                    countError(m_nOutputErrors);
                }
                bEncoded = true;
            }

            if (bStraight) {
                (void)publishApplicationInput(client, *pStaged, nStagedFrom, nStaged);
            } else if (bApplication) {
                AudioBuffer& in = client.inBuffer;
                const ULONG nMoved = publishApplicationInput(client, in, in.m_nReadIndex, in.available());
                if (nMoved != 0) in.m_nReadIndex = (in.m_nReadIndex + nMoved) % in.m_nNumFrames;
            }
        }
    }
    WdfSpinLockRelease(m_hClientLock);

    // No client gave output, or fewer than were counted active reached the mix: the slot would
    // otherwise go out with whatever its last use left in it.
    if (!bEncoded) USBAudioFormat::fillSilence(format.m_nWireFormat, format.m_nNumOutputChannels, output);
    return true;
}

}  // namespace QV::DRV
