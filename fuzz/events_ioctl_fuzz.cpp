// Fuzz target: the product device's I/O controls with hostile codes, input buffers and output
// lengths, from a 64-bit and a 32-bit application. User mode: the simulated machine runs on the
// fuzzer's thread.
//
// The machine is brought up once and reused. Every control completes (a waiting one once it is
// cancelled), reports no more bytes than its output holds and writes nothing past them; once the
// handles' buffers are discarded and the MIDI writes have finished, the pool holds what it held
// before; and the device still answers a features command.
#include <cstring>
#include <memory>
#include <vector>

#include "bytereader.h"
#include "harness_entry.h"
#include "control/process.h"
#include "korva_usbaccess.h"
#include "product_harness.h"

namespace {

using korvafuzz::check;

constexpr ULONG kCodes[] = {
    IOCTL_SET_EVENT_QUEUE_SIZE,   IOCTL_READ_EVENT,      IOCTL_CANCEL_EVENT_READS,
    IOCTL_SEND_COMMAND,           IOCTL_SEND_MIDI,       IOCTL_INJECT_MIDI_INPUT,
    IOCTL_READ_EVENT_WITH_HEADER, IOCTL_GET_DEVICE_INFO, 0x8089201C,
};

class Harness : public korvafuzz::ProductHarness {
  public:
    void begin() {
        start();
        (void)attachAudioDriver();
        // The 64-bit application may load drivers and so reach the device's loader; the 32-bit one
        // is an ordinary application, refused there.
        m_pProcess->setPrivilege(SE_LOAD_DRIVER_PRIVILEGE, true);
        m_hFile64 = open();
        m_pProcess32 = &machine().createProcess(32);
        {
            kmachine::ProcessScope scope(m_pProcess32);
            m_hFile32 = open();
        }
        check(m_hFile64 != nullptr && m_hFile32 != nullptr, "the device cannot be opened");
        m_poolBaseline = kpool::outstanding(QV::DRV::kPoolTag);
    }

    void one(korvafuzz::ByteReader& r) {
        const uint8_t selector = r.u8();
        const bool b32 = (selector & 0x80) != 0;
        const size_t nCodes = sizeof(kCodes) / sizeof(kCodes[0]);
        // Beyond the list: any function of the same device type, or any code at all.
        ULONG code = (selector & 0x7F) < nCodes ? kCodes[selector & 0x7F]
                     : (selector & 1)
                         ? CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, r.u16() & 0xFFF, r.u8() & 3, r.u8() & 3)
                         : r.u32();
        // The audio client codes start streaming and belong to the engine's own target.
        if (DEVICE_TYPE_FROM_CTL_CODE(code) == 0x8087) code = IOCTL_GET_DEVICE_INFO;
        const size_t nOutput = r.u16() % 1024u;
        const auto rest = r.rest();
        const std::vector<uint8_t> input(rest.begin(), rest.end());

        {
            std::unique_ptr<kmachine::ProcessScope> scope;
            if (b32) scope = std::make_unique<kmachine::ProcessScope>(m_pProcess32);
            auto io = send(b32 ? m_hFile32 : m_hFile64, code, input, nOutput);
            finish(*io);
        }

        run(5 * kmachine::kMillisecond);
        check(ioctl(m_hFile64, IOCTL_CANCEL_EVENT_READS, {}, 0).status == STATUS_SUCCESS, "cancel failed");
        {
            kmachine::ProcessScope scope(m_pProcess32);
            check(ioctl(m_hFile32, IOCTL_CANCEL_EVENT_READS, {}, 0).status == STATUS_SUCCESS,
                  "cancel failed");
        }
        const kpool::Usage now = kpool::outstanding(QV::DRV::kPoolTag);
        check(now.blocks == m_poolBaseline.blocks && now.bytes == m_poolBaseline.bytes,
              "a control left pool memory behind");
        // A raw vendor request may have held the device's CPU in reset (the loader's control
        // register), where it answers no command; the application releases it the same way.
        if (!device().cpuRunning()) releaseCpu();
        const producttest::IoResult features = ioctl(m_hFile64, IOCTL_SEND_COMMAND, {0x01}, 64);
        check(features.status == STATUS_SUCCESS && features.output.size() == 15,
              "the device stopped answering");
    }

  private:
    void releaseCpu() {
        tControlRequest header = {};
        header.m_nDirection = eUsbDirectionHostToDevice;
        header.m_nRequestType = eUsbRequestTypeVendor;
        header.m_nRecipient = eUsbRecipientDevice;
        header.m_nRequest = 0xA0;
        header.m_nValue = 0xE600;
        header.m_nLength = 1;
        std::vector<uint8_t> input(sizeof header + 1, 0);  // the data byte 0: run
        std::memcpy(input.data(), &header, sizeof header);
        check(ioctl(m_hFile64, IOCTL_USB_CONTROL_TRANSFER, input, 0).status == STATUS_SUCCESS &&
                  device().cpuRunning(),
              "the device's CPU cannot be released");
    }

    HANDLE m_hFile64 = nullptr;
    HANDLE m_hFile32 = nullptr;
    kmachine::Process* m_pProcess32 = nullptr;
    kpool::Usage m_poolBaseline{};
};

}  // namespace

KORVA_FUZZ_ENTRY_POINTS(Harness, begin)
