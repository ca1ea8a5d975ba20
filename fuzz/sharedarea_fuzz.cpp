// Fuzz target: an application's shared area rewritten while the driver streams into it. A hostile
// process rewrites any header word (geometry, masks, reserved words, both block counters) and any
// sample word at any moment of the stream. User mode: the machine runs on the fuzzer's thread.
//
// Input: a mode byte, then up to 64 steps (layout in fuzz/seeds.cpp). The machine is brought up
// once with two application clients attached: the fuzzed one, and a second one in another handle
// that only keeps the stream running. Every input rewrites the fuzzed client's area between
// slices of streaming. Afterwards the stream still runs, the second client still gets blocks, the
// fuzzed client detaches and attaches again, the driver's pool holds what it held before, and the
// verifier saw no broken rule. With mode 1 the fuzzed client streams alone (the second one detaches
// first): its detach then stops the stream and its attach starts it again, which costs a stream
// start (the first request 100 ms ahead, then 32 silent transfers) per input; with any other mode
// the stream runs on. One value rather than a bit, so that most mutations keep the fast kind.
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
        m_pKeeperApp = std::make_unique<korvaclient::Device>();
        check(m_pKeeperApp->open().ok(), "the device cannot be opened");
        m_pKeeper = std::make_unique<korvaclient::AudioClient>(*m_pKeeperApp);
        check(m_pKeeper->registerClient().ok(), "the client cannot register");
        m_pApp = std::make_unique<korvaclient::Device>();
        check(m_pApp->open().ok(), "the device cannot be opened");
        m_pClient = std::make_unique<korvaclient::AudioClient>(*m_pApp);
        check(m_pClient->registerClient().ok(), "the client cannot register");
        // A client's first attach allocates what the driver keeps while the client stays
        // registered: the baseline is taken once both have attached, with the fuzzed one detached.
        attach();
        check(m_pClient->detach().ok(), "the client cannot detach");
        check(m_pKeeper->attach().ok(), "the second client cannot attach");
        m_poolBaseline = kpool::outstanding(QV::DRV::kPoolTag);
        attach(1);
    }

    void one(korvafuzz::ByteReader& r) {
        const bool bAlone = r.u8() == 1;
        if (bAlone) check(m_pKeeper->detach().ok(), "the second client cannot detach");
        auto* pHeader = m_pClient->area();
        auto* pWords = reinterpret_cast<uint32_t*>(pHeader);
        const uint32_t nWords = pHeader->m_nTotalSize / 4;  // as the client allocated it
        const uint32_t nKeeperBlocks = m_pKeeper->area()->m_nInputBlockCounter;
        kmachine::Time sinceRewrite = 0;  // streamed since the area was last rewritten
        for (int i = 0; i < 64 && !r.empty(); ++i) {
            const uint8_t op = r.u8();
            const uint32_t value = r.u32();
            if (op % 4 != 3) sinceRewrite = 0;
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
                    sinceRewrite += kmachine::Time(value % 64 + 1) * 1250;
                    break;
            }
        }
        // The driver streams over the last rewrite for 10 ms, the input's own streaming included.
        if (sinceRewrite < 10 * kmachine::kMillisecond) run(10 * kmachine::kMillisecond - sinceRewrite);
        const uint64_t nIn = device().audio().counters().inputMicroframes;
        run(5 * kmachine::kMillisecond);
        check(device().audio().counters().inputMicroframes > nIn, "the stream stopped");
        if (!bAlone)
            check(m_pKeeper->area()->m_nInputBlockCounter != nKeeperBlocks,
                  "a rewritten area stopped another client's blocks");

        check(m_pClient->detach().ok(), "the client cannot detach");
        const kpool::Usage now = kpool::outstanding(QV::DRV::kPoolTag);
        check(now.blocks == m_poolBaseline.blocks && now.bytes == m_poolBaseline.bytes,
              "a rewritten area left pool memory behind");
        // One block shows the area works again; the first attach takes two (see begin).
        attach(1);
        if (bAlone) check(m_pKeeper->attach().ok(), "the second client cannot attach");
    }

  private:
    void attach(uint64_t nBlocksWanted = 2) {
        check(m_pClient->attach().ok(), "the client cannot attach");
        uint64_t nBlocks = 0;
        check(m_pClient->run([&](const korvaclient::Block&) { ++nBlocks; }, nBlocksWanted).ok() &&
                  nBlocks == nBlocksWanted,
              "the attached client gets no blocks");
    }

    std::unique_ptr<korvaclient::Device> m_pKeeperApp;
    std::unique_ptr<korvaclient::AudioClient> m_pKeeper;
    std::unique_ptr<korvaclient::Device> m_pApp;
    std::unique_ptr<korvaclient::AudioClient> m_pClient;
    kpool::Usage m_poolBaseline{};
};

}  // namespace

KORVA_FUZZ_ENTRY_POINTS(Harness, begin)
