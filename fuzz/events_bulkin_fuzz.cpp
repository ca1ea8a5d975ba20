// Fuzz target: hostile bulk-in packets from the device into a started product device, with one
// application handle that buffers some of them and has reads of every kind and size waiting.
// User mode: the simulated machine runs on the fuzzer's thread.
//
// The machine is brought up once and reused. After every input: each read completed (or was
// cancelled) reporting no more bytes than its output holds and writing nothing past them; a
// record with header starts with its version; once the handle's buffer is discarded the pool holds
// what it held before; and the channel still delivers a plain event exactly as sent.
#include <memory>
#include <vector>

#include "bytereader.h"
#include "harness_entry.h"
#include "product_harness.h"

namespace {

using korvafuzz::check;
using producttest::PendingIo;

class Harness : public korvafuzz::ProductHarness {
  public:
    void begin() {
        start();
        m_hFile = open();
        check(m_hFile != nullptr, "the device cannot be opened");
        m_poolBaseline = kpool::outstanding(QV::DRV::kPoolTag);
    }

    void one(korvafuzz::ByteReader& r) {
        const uint32_t nQueueSize = r.u8() % 101u;
        if (nQueueSize != 0) {
            const uint8_t size[4] = {uint8_t(nQueueSize), 0, 0, 0};
            (void)ioctl(m_hFile, IOCTL_SET_EVENT_QUEUE_SIZE, {size, size + 4}, 0);
        }
        std::vector<std::shared_ptr<PendingIo>> reads;
        std::vector<bool> withHeader;
        for (unsigned n = r.u8() % 4u; n > 0; --n) {
            const bool bHeader = (r.u8() & 1) != 0;
            reads.push_back(
                send(m_hFile, bHeader ? IOCTL_READ_EVENT_WITH_HEADER : IOCTL_READ_EVENT, {}, r.u8()));
            withHeader.push_back(bHeader);
        }
        while (!r.empty()) {
            const auto packet = r.bytes(r.u16() % 513u);
            (void)device().injectRaw(packet);
            run(kmachine::kMillisecond);
        }
        run(5 * kmachine::kMillisecond);
        for (size_t i = 0; i < reads.size(); ++i) {
            finish(*reads[i]);
            const auto bytes = reads[i]->bytes();
            if (withHeader[i] && reads[i]->status() == STATUS_SUCCESS && bytes.size() >= 4)
                check(bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0,
                      "a record with header does not start with its version");
        }

        check(ioctl(m_hFile, IOCTL_CANCEL_EVENT_READS, {}, 0).status == STATUS_SUCCESS, "cancel failed");
        const kpool::Usage now = kpool::outstanding(QV::DRV::kPoolTag);
        check(now.blocks == m_poolBaseline.blocks && now.bytes == m_poolBaseline.bytes,
              "buffered events left pool memory behind");

        auto probe = send(m_hFile, IOCTL_READ_EVENT, {}, 16);
        const std::vector<uint8_t> event = {0x02, 0x07, 0x01};
        check(device().injectRaw(event), "the device cannot send any more");
        run(2 * kmachine::kMillisecond);
        check(probe->done() && probe->bytes() == event, "the channel no longer delivers events");
        finish(*probe);
    }

  private:
    HANDLE m_hFile = nullptr;
    kpool::Usage m_poolBaseline{};
};

}  // namespace

KORVA_FUZZ_ENTRY_POINTS(Harness, begin)
