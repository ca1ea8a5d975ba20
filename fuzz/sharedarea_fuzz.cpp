// Fuzz target: an application's shared area rewritten while the driver streams into it. A hostile
// process rewrites any header word (geometry, masks, reserved words, both block counters) and any
// sample word at any moment of the stream. User mode: the machine runs on the fuzzer's thread.
//
// The machine is brought up once with an application client attached; every input then rewrites
// the area between slices of streaming. Afterwards the stream still runs, the client detaches and
// attaches again, the driver's pool holds what it held before, and the verifier saw no broken
// rule.
#include <cstring>
#include <memory>
#include <vector>

#include "bytereader.h"
#include "harness_entry.h"
#include "korva_sharedarea.h"
#include "korvaclient.h"
#include "product_harness.h"

namespace {

using korvafuzz::check;

class Harness : public korvafuzz::ProductHarness {
  public:
    void begin() {
        start();
        // The model would keep every frame the driver sends: memory growing with every input.
        device().audio().setKeepOutput(false);
        m_pApp = std::make_unique<korvaclient::Device>();
        check(m_pApp->open().ok(), "the device cannot be opened");
        m_pClient = std::make_unique<korvaclient::AudioClient>(*m_pApp);
        check(m_pClient->registerClient().ok(), "the client cannot register");
        // The first attach starts the stream, which keeps what it allocated while the client
        // stays registered: the baseline is that of a detached client on a running stream.
        attach();
        check(m_pClient->detach().ok(), "the client cannot detach");
        m_poolBaseline = kpool::outstanding(QV::DRV::kPoolTag);
        attach();
    }

    void one(korvafuzz::ByteReader& r) {
        auto* pHeader = m_pClient->area();
        auto* pWords = reinterpret_cast<uint32_t*>(pHeader);
        const uint32_t nWords = pHeader->m_nTotalSize / 4;  // as the client allocated it
        for (int i = 0; i < 64 && !r.empty(); ++i) {
            const uint8_t op = r.u8();
            const uint32_t value = r.u32();
            switch (op % 4) {
                case 0:  // a header word
                    pWords[(op / 4) % (sizeof(tSharedAreaHeader) / 4)] = value;
                    break;
                case 1:  // a block counter moved by a small step either way
                    (op & 0x10 ? pHeader->m_nOutputBlockCounter : pHeader->m_nInputBlockCounter) +=
                        int32_t(int8_t(value));
                    break;
                case 2:  // any sample word
                    pWords[sizeof(tSharedAreaHeader) / 4 + value % (nWords - sizeof(tSharedAreaHeader) / 4)] =
                        value;
                    break;
                case 3:  // streaming goes on meanwhile
                    run(kmachine::Time(value % 64 + 1) * 1250);
                    break;
            }
        }
        run(10 * kmachine::kMillisecond);
        const uint64_t nIn = device().audio().counters().inputMicroframes;
        run(5 * kmachine::kMillisecond);
        check(device().audio().counters().inputMicroframes > nIn, "the stream stopped");

        check(m_pClient->detach().ok(), "the client cannot detach");
        const kpool::Usage now = kpool::outstanding(QV::DRV::kPoolTag);
        check(now.blocks == m_poolBaseline.blocks && now.bytes == m_poolBaseline.bytes,
              "a rewritten area left pool memory behind");
        // One block shows the area works again; the first attach takes two (see begin).
        attach(1);
    }

  private:
    void attach(uint64_t nBlocksWanted = 2) {
        check(m_pClient->attach().ok(), "the client cannot attach");
        uint64_t nBlocks = 0;
        check(m_pClient->run([&](const korvaclient::Block&) { ++nBlocks; }, nBlocksWanted).ok() &&
                  nBlocks == nBlocksWanted,
              "the attached client gets no blocks");
    }

    std::unique_ptr<korvaclient::Device> m_pApp;
    std::unique_ptr<korvaclient::AudioClient> m_pClient;
    kpool::Usage m_poolBaseline{};
};

}  // namespace

KORVA_FUZZ_ENTRY_POINTS(Harness, begin)
