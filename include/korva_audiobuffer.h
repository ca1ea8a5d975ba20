// Sample rings: per-channel arrays of 32-bit samples sharing one read and one write index, with the
// block copy from a client's shared area and the mix of several clients' output. The layout and the
// inline index operations are part of the interface with the audio driver on the child device,
// which reads and fills the rings processAudio hands it (korva_audiomidi.h); the other operations
// are the product driver's own (src/driverlib/audio/audiobuffer.cpp, audiomix.cpp).
// init, clear and release run at PASSIVE_LEVEL or under the owner's lock with no transfer touching
// the ring; copyFromOutput and mix run at IRQL <= DISPATCH_LEVEL under m_hClientLock and never allocate.
#pragma once

#include "ntddk.h"
#include "korva_sharedarea.h"

namespace QV::DRV {

inline constexpr ULONG kMaxAudioChannels = 16;
inline constexpr ULONG kMinAudioFrames = 3;
inline constexpr LONG kMaxSample = 0x7FFFFF;   // largest 24-bit sample
inline constexpr LONG kMinSample = -0x800000;  // smallest 24-bit sample

// A client's output for the mix as runs of consecutive frames: run r holds m_arrFrames[r] frames,
// channel c of it at m_arrRuns[r][c] (null: silence there); channels from m_nNumChannels on are
// silent. Only the first m_nNumRuns runs and m_nNumChannels channels are read, so the arrays are
// left unset (the mix builds one on the stack per client and pass).
struct tMixSource {
    static constexpr ULONG kMaxRuns = 6;
    ULONG m_nNumRuns = 0;
    ULONG m_nNumChannels = 0;
    ULONG m_arrFrames[kMaxRuns];
    const LONG* m_arrRuns[kMaxRuns][kMaxAudioChannels];
};

// Ring rules: empty when the indexes are equal; one frame always stays empty, so the ring is full
// when (write + 1) mod m_nNumFrames equals read and the usable capacity is m_nNumFrames - 1. The
// write index never reaches the read index from behind. No lock of its own: the owner serialises
// every use (the audio device holds m_hClientLock around all transfers).
struct AudioBuffer {
    ULONG m_nNumChannels = 0;                     // channels with an array, 0..16
    ULONG m_nNumFrames = 0;                       // ring length in frames; 0 without arrays, else >= 3
    ULONG m_nReadIndex = 0;                       // next frame to read, < m_nNumFrames
    ULONG m_nWriteIndex = 0;                      // next frame to write, < m_nNumFrames
    LONG* m_arrChannels[kMaxAudioChannels] = {};  // m_nNumFrames samples each; null from m_nNumChannels on

    // Sets the geometry: false for more than 16 channels or fewer than 3 frames (nothing changes) and
    // when an array cannot be allocated (the buffer is then left without arrays). Both indexes go
    // to 0; the same geometry again keeps the arrays and their samples. PASSIVE_LEVEL or DISPATCH_LEVEL.
    [[nodiscard]] bool init(ULONG nChannels, ULONG nFrames);
    // Silences every channel; read index 0 and, when nFill < m_nNumFrames, nFill frames ready to read
    // (otherwise the write index stays).
    void clear(ULONG nFill);
    // Frees the arrays; the indexes stay. Safe to call again.
    void release();

    // Appends output block (nBlock mod 4) of a client's shared area. F, I and O are the area geometry
    // checked at attach and kept by the caller; the area behind pArea must hold 4 blocks of it. Output
    // channels whose mask bit is clear become silence; channels from O on are not written. A block of
    // F >= m_nNumFrames frames, or one for which the ring has no room, is refused with a message and
    // copies nothing.
    void copyFromOutput(const tSharedAreaHeader* pArea, ULONG nBlock, ULONG nFramesPerBlock,
                        ULONG nInputChannels, ULONG nOutputChannels);

    // Moves nFrames frames of client nClientIndex (of nNumClients, called in order from 0) from
    // source into this mix buffer: the first client copies, the others add, and the sums are clamped
    // to 24 bits after the last. See the rules at the definition for underruns and a full buffer.
    void mix(AudioBuffer& source, ULONG nFrames, ULONG nClientIndex, ULONG nNumClients);
    // The same for a source given as runs of frames (the source itself is not changed): nAvailable
    // is the frames the source holds, and when that is at least nFrames, source describes the first
    // nFrames of them. Returns the frames the source gave (nFrames, or 0 when it underran or the
    // mix buffer refused the call).
    ULONG mix(const tMixSource& source, ULONG nAvailable, ULONG nFrames, ULONG nClientIndex,
              ULONG nNumClients);

    // Appends nFrames frames of source from its slot nFrom on (wrapping in source) at the write
    // index, channels 0 .. nChannels - 1, and advances the write index. The caller makes sure of
    // room for them and of nFrom and the channels lying inside both rings.
    void appendFrames(const AudioBuffer& source, ULONG nFrom, ULONG nFrames, ULONG nChannels);

    ULONG capacity() const { return m_nNumFrames == 0 ? 0 : m_nNumFrames - 1; }
    // Frames ready to read.
    ULONG available() const {
        if (m_nNumFrames == 0) return 0;  // released: the indexes may still hold old values
        return m_nWriteIndex >= m_nReadIndex ? m_nWriteIndex - m_nReadIndex
                                             : m_nWriteIndex + m_nNumFrames - m_nReadIndex;
    }
    // Frames that may still be written before the ring is full.
    ULONG room() const { return capacity() - available(); }
    bool isEmpty() const { return m_nReadIndex == m_nWriteIndex; }
    // A ring without arrays counts as full: nothing can be written to it.
    bool isFull() const {
        return m_nNumFrames == 0 ||
               (m_nWriteIndex + 1 == m_nNumFrames ? 0 : m_nWriteIndex + 1) == m_nReadIndex;
    }
    void advanceWrite() { m_nWriteIndex = m_nWriteIndex + 1 == m_nNumFrames ? 0 : m_nWriteIndex + 1; }
    void advanceRead() { m_nReadIndex = m_nReadIndex + 1 == m_nNumFrames ? 0 : m_nReadIndex + 1; }
};

}  // namespace QV::DRV
