// Fuzz target: the isochronous IN packets of a running stream, as the device and the bus deliver
// them: per microframe the model's packet kept, cut short, lengthened with any bytes or claimed
// longer than the room (the bus then reports babble), or failed by the bus with any status. User
// mode: the engine tests' machine (the device model, a KSClient's part) runs on the fuzzer's thread.
//
// The machine is brought up once and streams across inputs. After each input the packets are the
// model's own again: the stream must be running or come back by itself within a second (a halt
// recovers), the pool holds what it held before, and the verifier saw no broken rule.
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "bytereader.h"
#include "harness_entry.h"
#include "check.h"
#include "control/pool.h"
#include "enginefixture.h"
#include "frame/pool.h"

namespace {

using kmachine::kMillisecond;
using korvafuzz::check;

constexpr USBD_STATUS kStatuses[] = {
    USBD_STATUS_CRC,
    USBD_STATUS_BTSTUFF,
    USBD_STATUS_DATA_OVERRUN,
    USBD_STATUS_DATA_UNDERRUN,
    USBD_STATUS_BUFFER_OVERRUN,
    USBD_STATUS_NOT_ACCESSED,
    USBD_STATUS_XACT_ERROR,
    USBD_STATUS_BABBLE_DETECTED,
    USBD_STATUS_ISO_NOT_ACCESSED_BY_HW,
    USBD_STATUS_ISO_TD_ERROR,
    USBD_STATUS_ISO_NA_LATE_USBPORT,
    USBD_STATUS_ISO_NOT_ACCESSED_LATE,
};

// What happens to one IN microframe.
struct Action {
    enum Kind : uint8_t { Keep, Cut, Extend, Overclaim, Fail } kind = Keep;
    uint16_t length = 0;
    uint8_t fill = 0;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

class Harness : public enginetest::EngineFixture {
  public:
    void TestBody() override {}
    void start() {
        SetUp();
        g_nDebugLevel = 0;
        machine().verifier().setHandler([](const kmachine::Violation& v) {
            std::fprintf(stderr, "verifier: %s\n", v.text().c_str());
            std::abort();
        });
        bringUp();
        model().record = false;
        model().audio().setKeepOutput(false);
        startWithKSClient();
        run(300 * kMillisecond);
        check(device().streamingState() == QV::DRV::eStreamingRunning, "the stream did not start");
        model().rewriteIn = [this](std::span<uint8_t> out, size_t n) { return rewrite(out, n); };
        m_pBus->setIsoPacketFault(0x82, [this](uint32_t, uint8_t) {
            return !m_actions.empty() && m_actions.front().kind == Action::Fail ? m_actions.front().status
                                                                                : USBD_STATUS_SUCCESS;
        });
        m_poolBaseline = kpool::outstanding(QV::DRV::kPoolTag);
    }

    void one(korvafuzz::ByteReader& r) {
        m_actions.clear();
        for (int i = 0; i < 256 && !r.empty(); ++i) {
            Action a;
            const uint8_t k = r.u8();
            a.kind = Action::Kind(k % 5);
            a.length = r.u16();
            a.fill = r.u8();
            a.status = kStatuses[(k / 5) % std::size(kStatuses)];
            m_actions.push_back(a);
        }
        // Every action meets a polled microframe; a halted stream polls none, so the rest lapse.
        for (int i = 0; i < 400 && !m_actions.empty(); ++i) {
            run(1250);
            if (device().panic()) m_actions.clear();
        }
        m_actions.clear();
        bool bRunning = false;
        for (int i = 0; i < 1000 && !bRunning; ++i) {
            run(kMillisecond);
            bRunning = !device().panic() && device().streamingState() == QV::DRV::eStreamingRunning;
        }
        check(bRunning, "the stream did not come back after hostile packets");
        const kpool::Usage now = kpool::outstanding(QV::DRV::kPoolTag);
        check(now.blocks == m_poolBaseline.blocks && now.bytes == m_poolBaseline.bytes,
              "hostile packets left pool memory behind");
    }

  private:
    size_t rewrite(std::span<uint8_t> out, size_t n) {
        if (m_actions.empty()) return n;
        const Action a = m_actions.front();
        m_actions.pop_front();
        switch (a.kind) {
            case Action::Keep:
            case Action::Fail:
                return n;
            case Action::Cut:
                return n == 0 ? 0 : a.length % n;
            case Action::Extend: {
                const size_t to = out.empty() ? 0 : n + a.length % (out.size() - n + 1);
                for (size_t i = n; i < to; ++i) out[i] = uint8_t(a.fill + i);
                return to;
            }
            case Action::Overclaim:
                return out.size() + 1 + a.length % 64;
        }
        return n;
    }

    std::deque<Action> m_actions;
    kpool::Usage m_poolBaseline{};
};

}  // namespace

KORVA_FUZZ_ENTRY_POINTS(Harness, start)
