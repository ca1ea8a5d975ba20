// The product's driver on a simulated machine for the fuzz targets: the test fixture of the event
// tests, brought up once and reused across inputs, with every verifier violation an abort. User
// mode, the fuzzer's thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "check.h"
#include "control/pool.h"
#include "control/verifier.h"
#include "frame/pool.h"
#include "korva_events.h"
#include "productfixture.h"

namespace korvafuzz {

constexpr uint8_t kUntouched = 0xEE;

class ProductHarness : public producttest::ProductFixture {
  public:
    void TestBody() override {}
    void start() {
        SetUp();
        machine().verifier().setHandler([](const kmachine::Violation& v) {
            std::fprintf(stderr, "verifier: %s\n", v.text().c_str());
            std::abort();
        });
        bringUp();
        check(system().state(node()) == wdfsim::DeviceState::Started, "the product device did not start");
    }

    // Waits a little for an overlapped control, then cancels it; either way it must end.
    void finish(producttest::PendingIo& io) {
        if (!wait(io, 20 * kmachine::kMillisecond)) cancel(io);
        check(io.done(), "a control never completed");
        check(io.overlapped.InternalHigh <= io.output.size(), "more bytes reported than the output holds");
        for (size_t i = io.overlapped.InternalHigh; i < io.output.size(); ++i)
            check(io.output[i] == kUntouched, "output written past the count");
        CloseHandle(io.overlapped.hEvent);
        io.overlapped.hEvent = nullptr;
    }

    // An overlapped control whose output starts as kUntouched.
    std::shared_ptr<producttest::PendingIo> send(HANDLE h, ULONG code, const std::vector<uint8_t>& input,
                                                 size_t outputLength) {
        return ioctlPending(h, code, input, outputLength, kUntouched);
    }
};

}  // namespace korvafuzz
