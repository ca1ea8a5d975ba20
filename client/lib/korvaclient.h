// The application side of the audio interface: find and open the device by its interface class,
// read and change the stream settings, and stream as an application client through a shared area,
// block by block. Built on the application calls of the simulated system (devio.h, win32.h); every
// call acts for the calling thread's current process and blocks that thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/devio.h"
#include "app/win32.h"
#include "korva_audioclient.h"
#include "korva_sharedarea.h"
#include "korva_stream.h"

namespace korvaclient {

// Interface class under which the driver exposes the device to applications.
inline constexpr GUID kDeviceInterfaceGuid = {
    0x76A66953, 0x369C, 0x4D22, {0xA1, 0x89, 0xC6, 0xE4, 0x03, 0xD4, 0xA1, 0x9F}};

// Symbolic name of a status ("STATUS_INVALID_PARAMETER"), or "STATUS_0x...." for one without.
std::string statusName(NTSTATUS status);

// Outcome of a call: the NTSTATUS the driver (or the system) gave, with its name.
struct Status {
    NTSTATUS code = STATUS_SUCCESS;
    [[nodiscard]] bool ok() const { return NT_SUCCESS(code); }
    [[nodiscard]] std::string name() const { return statusName(code); }
    bool operator==(const Status&) const = default;
};

// The device links of the interface class, in the order the system lists them.
std::vector<std::u16string> findDevices();

// One open handle to the device: the settings and status controls. Closing the handle
// unregisters whatever client it carried.
class Device {
  public:
    Device() = default;
    ~Device() { close(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens the nth device of the interface class; STATUS_NO_SUCH_DEVICE when there is none.
    [[nodiscard]] Status open(size_t nIndex = 0);
    // Opens a device link as findDevices returns it.
    [[nodiscard]] Status openLink(const std::u16string& link);
    void close();
    [[nodiscard]] bool isOpen() const { return m_hDevice != nullptr; }
    [[nodiscard]] HANDLE handle() const { return m_hDevice; }

    [[nodiscard]] Status getLatency(tLatencyInfo& info);
    [[nodiscard]] Status getChannels(tChannelInfo& info);
    [[nodiscard]] Status getBufferSize(tBufferSizePreset& preset);
    [[nodiscard]] Status getStatus(tStreamingStatus& status);
    // The change code pending for this handle's client, which reading clears.
    [[nodiscard]] Status getChanges(uint32_t& nChange);

    // A new rate stops streaming and deactivates every application client; pLatency (optional)
    // receives the latencies at the rate now in effect.
    [[nodiscard]] Status setSampleRate(uint32_t nRate, tLatencyInfo* pLatency = nullptr);
    [[nodiscard]] Status setBufferSize(const tBufferSizePreset& preset);
    // Preset index at the current rate, keeping the transfer length.
    [[nodiscard]] Status setPreset(int32_t nPresetIndex);
    [[nodiscard]] Status setInputGain(uint8_t nChannel, uint32_t nFactor);
    // tResetCounterFlags; none clears all four counters.
    [[nodiscard]] Status resetCounters(std::optional<uint32_t> flags = std::nullopt);

    // Any buffered I/O control on this handle; *pnReturned receives the bytes the driver wrote.
    [[nodiscard]] Status control(uint32_t nCode, const void* pInput, uint32_t nInput, void* pOutput,
                                 uint32_t nOutput, uint32_t* pnReturned = nullptr);

  private:
    HANDLE m_hDevice = nullptr;
};

// One block of a shared area as the block loop hands it over: read the input channels, write the
// output channels. Valid only during the callback.
struct Block {
    uint32_t m_nNumber = 0;  // input block counter value: the nth block since the attach
    uint32_t m_nFrames = 0;  // B
    uint32_t m_nNumInputChannels = 0;
    uint32_t m_nNumOutputChannels = 0;
    const int32_t* input(uint32_t c) const { return m_pInputs + size_t(c) * m_nFrames; }
    int32_t* output(uint32_t c) const { return m_pOutputs + size_t(c) * m_nFrames; }

    const int32_t* m_pInputs = nullptr;  // I channels of B samples
    int32_t* m_pOutputs = nullptr;       // O channels of B samples
};

// Figures of one run of the block loop.
struct RunStats {
    uint64_t m_nBlocks = 0;      // blocks handed to the callback
    uint64_t m_nLostBlocks = 0;  // input blocks overwritten before the loop reached them
    uint64_t m_nChanges = 0;     // change notifications followed
    uint64_t m_nReattaches = 0;  // attaches made after a change
    uint32_t m_nLastChange = 0;  // last change code read
};

// An application client on one open device handle: registration with a change event and a buffer
// event, a shared area of the current geometry, and the block loop.
class AudioClient {
  public:
    explicit AudioClient(Device& device) : m_device(device) {}
    // Detaches, unregisters and releases the events and the area.
    ~AudioClient();
    AudioClient(const AudioClient&) = delete;
    AudioClient& operator=(const AudioClient&) = delete;

    // Creates the two events and registers them.
    [[nodiscard]] Status registerClient();
    // Allocates an area of the current geometry (channels and buffer size read from the device),
    // fills in its header with the masks and attaches it. An area of another size replaces the
    // previous one. Masks: bit c selects channel c; all channels by default.
    [[nodiscard]] Status attach(uint32_t nInputMask = ~0u, uint32_t nOutputMask = ~0u);
    [[nodiscard]] Status detach();
    [[nodiscard]] Status unregisterClient();

    using BlockFunction = std::function<void(const Block&)>;
    // Called after a change was read (code) and before the re-attach; may change the masks.
    using ChangeFunction = std::function<void(uint32_t nChange)>;

    // The block loop: waits on the buffer and change events and, for every input block completed
    // since the last one, calls onBlock with the block's input and output channels and then counts
    // the output block done. A change notification is read and, when it deactivated the client,
    // followed by an attach of the new geometry. Returns after nMaxBlocks blocks, or when no
    // event came for nTimeoutMs milliseconds (STATUS_TIMEOUT), or on a failed re-attach.
    [[nodiscard]] Status run(const BlockFunction& onBlock, uint64_t nMaxBlocks, uint32_t nTimeoutMs = 1000,
                             const ChangeFunction& onChange = {});
    // One turn of the loop without waiting: a pending change notification, then every input block
    // completed so far (at most nMaxBlocks). For programs that serve several clients on one thread.
    [[nodiscard]] Status poll(const BlockFunction& onBlock, uint64_t nMaxBlocks = UINT64_MAX,
                              const ChangeFunction& onChange = {});
    [[nodiscard]] const RunStats& stats() const { return m_stats; }

    [[nodiscard]] tSharedAreaHeader* area() const { return m_pArea; }
    [[nodiscard]] uint32_t framesPerBlock() const { return m_nFrames; }
    [[nodiscard]] uint32_t numInputChannels() const { return m_nInputs; }
    [[nodiscard]] uint32_t numOutputChannels() const { return m_nOutputs; }
    [[nodiscard]] HANDLE changeEvent() const { return m_hChangeEvent; }
    [[nodiscard]] HANDLE bufferEvent() const { return m_hBufferEvent; }

  private:
    // An area's pages: here (m_pLocal) and in the process the driver sees (m_nAddress; the same
    // address unless the program uses a session).
    struct Area {
        void* m_pLocal = nullptr;
        uint64_t m_nAddress = 0;
        uint32_t m_nBytes = 0;
        bool m_bRemote = false;
    };
    Status attachArea(uint32_t nInputMask, uint32_t nOutputMask);
    void releaseArea();
    static void freeArea(const Area& area);
    static Status createEvent(HANDLE& hEvent, int& nFd);
    static void closeEvent(HANDLE& hEvent, int& nFd);
    // Waits for the change and buffer events (nCount 2) or the buffer event alone (nCount 1).
    DWORD wait(uint32_t nCount, uint32_t nTimeoutMs, Status* pFailure);
    Status followChange(const ChangeFunction& onChange);
    // Hands over the blocks completed since the last one; returns how many.
    uint64_t takeBlocks(const BlockFunction& onBlock, uint64_t nMaxBlocks);

    Device& m_device;
    HANDLE m_hChangeEvent = nullptr;
    HANDLE m_hBufferEvent = nullptr;
    int m_nChangeFd = -1;  // the events' eventfds through a session; -1 otherwise
    int m_nBufferFd = -1;
    bool m_bRegistered = false;
    tSharedAreaHeader* m_pArea = nullptr;  // mapped here; stays until replaced or released
    uint64_t m_nAreaAddress = 0;           // the area's address in the process the driver sees
    bool m_bRemoteArea = false;            // m_pArea maps a session's memory
    uint32_t m_nAreaBytes = 0;
    uint32_t m_nFrames = 0;
    uint32_t m_nInputs = 0;
    uint32_t m_nOutputs = 0;
    uint32_t m_nInputMask = ~0u;
    uint32_t m_nOutputMask = ~0u;
    uint32_t m_nLastBlock = 0;  // input block counter value last handed over
    RunStats m_stats;
};

}  // namespace korvaclient
