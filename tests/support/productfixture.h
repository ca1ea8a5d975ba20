// The whole product on a simulated machine: the system with the product's driver image loaded, a
// USB bus with the simulated audio interface plugged in, and one application process whose handles
// talk to the device through the application-side calls. Shared by the event, product and
// audio driver interface tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/devio.h"
#include "deviceio.h"
#include "control/bus.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/system.h"
#include "control/testing.h"
#include "device/korvadevice.h"
#include "korva_audiomidi.h"
#include "usbdriver/productdevice.h"

namespace producttest {

using testio::IoResult;

// An overlapped I/O control in flight.
struct PendingIo {
    HANDLE hFile = nullptr;
    OVERLAPPED overlapped{};
    std::vector<uint8_t> output;
    // The completion writes the record under the machine's dispatcher lock, on whichever thread
    // completed the request; it is read under the same lock.
    bool done() const { return status() != STATUS_PENDING; }
    NTSTATUS status() const;
    // The bytes the driver reported, once done.
    std::vector<uint8_t> bytes() const;
};

// What an audio driver on the child device sees of this driver: the calls it receives.
class AudioDriverProbe : public QV::DRV::AudioMidiClientCallback {
  public:
    struct Midi {
        UCHAR nPort;
        std::vector<uint8_t> bytes;
        LONGLONG nTimestamp;
    };
    void onNotification(const tClientNotification* pNotification) override {
        m_notifications.push_back(*pNotification);
    }
    void onDeviceReleased() override { m_nReleased++; }
    void onMIDIInput(UCHAR nPort, const UCHAR* pData, UCHAR nLength, LONGLONG nTimestamp) override {
        m_midi.push_back({nPort, std::vector<uint8_t>(pData, pData + nLength), nTimestamp});
    }
    bool processAudio(QV::DRV::AudioBuffer&, QV::DRV::AudioBuffer&, ULONG, ULONG) override { return true; }

    std::vector<tClientNotification> m_notifications;
    std::vector<Midi> m_midi;
    int m_nReleased = 0;
};

// A device that already runs the built-in image's release: no upload at start.
korvasim::DeviceConfig currentFirmwareDevice();

class ProductFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    void loadDriver();
    // Plugs a device (reported, add-device run, not started).
    void plug(korvasim::DeviceConfig config = currentFirmwareDevice());
    void unplug();
    // Loads, plugs and starts; the test fails when the start does.
    void bringUp(korvasim::DeviceConfig config = currentFirmwareDevice());
    // The node of the device on the port now (changes with every re-enumeration).
    wdfsim::NodeId node();

    // A new overlapped handle on the device's interface; null when the open fails (status in
    // *pStatus when given).
    HANDLE open(NTSTATUS* pStatus = nullptr, const std::u16string& below = {});
    void close(HANDLE hFile);
    IoResult ioctl(HANDLE hFile, ULONG code, const std::vector<uint8_t>& input, size_t outputLength);
    // The output starts as nFill bytes, so a test can see what the driver wrote. The fixture keeps
    // a share of every I/O still in flight, so its OVERLAPPED outlives the test's copy until the
    // handles are closed.
    std::shared_ptr<PendingIo> ioctlPending(HANDLE hFile, ULONG code, const std::vector<uint8_t>& input,
                                            size_t outputLength, uint8_t nFill = 0);
    // Waits (running the machine) until the I/O completes or timeout passes.
    bool wait(PendingIo& io, kmachine::Time timeout = 100 * kmachine::kMillisecond);
    void cancel(PendingIo& io);

    // Finds the operations through the child device's query interface, as the audio driver does,
    // and hands over the probe; the client object, or null when there is none.
    QV::DRV::AudioMidiDeviceClient* attachAudioDriver();

    void run(kmachine::Time duration) { machine().runFor(duration); }
    std::string takeOutput();
    // Points m_port at the port the device is plugged into now.
    void followDevice();

    // The driver's device object of the device on the port now; null while there is none.
    QV::Korva::ProductDevice* driverDevice();

    wdfsim::System& system() { return *m_pSystem; }
    korvasim::KorvaDevice& device() { return *m_pDevice; }

    AudioDriverProbe m_audioDriver;  // outlives the system, which releases the device
    std::unique_ptr<wdfsim::System> m_pSystem;
    std::unique_ptr<simusb::Bus> m_pBus;
    std::unique_ptr<korvasim::KorvaDevice> m_pDevice;
    simusb::PortId m_port = 0;
    std::vector<HANDLE> m_handles;                      // still open
    std::vector<std::shared_ptr<PendingIo>> m_pending;  // I/O that may still be in flight
    kmachine::Process* m_pProcess = nullptr;
    std::unique_ptr<kmachine::ProcessScope> m_pScope;
};

}  // namespace producttest
