// Fuzz target: the raw USB access I/O controls of the driver frame, sent by an application with
// hostile input buffers and output lengths while the device answers with hostile bytes. User mode:
// the simulated machine runs each control to completion on the fuzzer's thread.
//
// One machine with the frame tests' small driver and device is brought up once and reused. Every
// control completes and frees what it allocated; the driver reports no more bytes than the output
// holds and leaves the bytes behind them alone; a host-to-device transfer sends exactly the data
// the header announces; the controller's loader requests reach the device only when the sender
// holds the privilege to load drivers, which the input gives or withholds for each control.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check.h"
#include "bytereader.h"
#include "harness_entry.h"
#include "control/pool.h"
#include "frame/pool.h"
#include "framefixture.h"
#include "korva_usbaccess.h"

namespace {

using korvafuzz::check;

constexpr uint8_t kUntouched = 0xEE;

// A vendor request for the controller's loader (0xA0), or a vendor write over its CPU control
// register.
bool reachesLoader(const simusb::SetupPacket& setup) {
    if ((setup.bmRequestType & 0x60) != 0x40) return false;
    if (setup.bRequest == 0xA0) return true;
    const uint32_t nEnd = uint32_t(setup.wValue) + setup.wLength;
    return (setup.bmRequestType & 0x80) == 0 && setup.wValue <= 0xE600 && 0xE600 < nEnd;
}

class Harness : public frametest::FrameFixture {
  public:
    void TestBody() override {}
    void start() {
        SetUp();
        machine().verifier().setHandler([](const kmachine::Violation& v) {
            std::fprintf(stderr, "verifier: %s\n", v.text().c_str());
            std::abort();
        });
        bringUp();
        check(open() == STATUS_SUCCESS && m_hFile != nullptr, "the test device did not come up");
    }

    void one(korvafuzz::ByteReader& r) {
        static constexpr ULONG kCodes[] = {IOCTL_USB_GET_DESCRIPTOR, IOCTL_USB_CONTROL_TRANSFER,
                                           IOCTL_GET_DRIVER_INFO};
        const uint8_t selector = r.u8();
        const bool bPrivileged = (selector & 0x80) != 0;
        m_pProcess->setPrivilege(SE_LOAD_DRIVER_PRIVILEGE, bPrivileged);
        ULONG code = selector % 4u < 3 ? kCodes[selector % 4u] : r.u32();
        // The test driver's own write control leaves its send in flight past the return; it is the
        // harness's, not the driver's, so it is left out.
        if (code == frametest::kIoctlTestWrite) code = IOCTL_GET_DRIVER_INFO;
        const size_t outputLength = r.u16() % 4096u;
        const auto reply = r.bytes(r.u16() % 1024u);
        m_pUsb->m_controlReply.assign(reply.begin(), reply.end());
        m_pUsb->m_controlCalls.clear();
        m_pUsb->m_stringQueries.clear();
        const auto rest = r.rest();
        std::vector<uint8_t> input(rest.begin(), rest.end());

        const kpool::Usage poolBefore = kpool::outstandingTotal();
        std::vector<uint8_t> output(outputLength, kUntouched);
        DWORD nBytes = 0;
        const BOOL ok =
            DeviceIoControl(m_hFile, code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                            output.empty() ? nullptr : output.data(), DWORD(outputLength), &nBytes, nullptr);
        check(nBytes <= outputLength, "more bytes reported than the output holds");
        const kpool::Usage poolAfter = kpool::outstandingTotal();
        check(poolAfter.blocks == poolBefore.blocks && poolAfter.bytes == poolBefore.bytes,
              "a control left pool memory behind");
        for (const auto& call : m_pUsb->m_controlCalls)
            check(bPrivileged || !reachesLoader(call.setup), "an unprivileged sender reached the loader");
        if (!ok) {
            if (GetLastNtStatus() == STATUS_ACCESS_DENIED)
                check(!bPrivileged && m_pUsb->m_controlCalls.empty(), "a refusal for a sender that may load");
            return;
        }
        for (size_t i = nBytes; i < outputLength; ++i)
            check(output[i] == kUntouched, "output written past the count");

        if (code == IOCTL_USB_CONTROL_TRANSFER && input.size() >= sizeof(tControlRequest)) {
            tControlRequest header;
            std::memcpy(&header, input.data(), sizeof header);
            check(m_pUsb->m_controlCalls.size() == 1,
                  "a completed transfer reached the device other than once");
            const auto& call = m_pUsb->m_controlCalls.front();
            check(call.setup.wLength == header.m_nLength, "wLength differs from the header's length");
            if (header.m_nDirection == eUsbDirectionHostToDevice) {
                check(input.size() - sizeof header >= header.m_nLength, "sent more data than was supplied");
                check(call.dataOut.size() == header.m_nLength &&
                          std::equal(call.dataOut.begin(), call.dataOut.end(), input.begin() + sizeof header),
                      "sent data differs from the supplied data");
            } else {
                check(nBytes <= header.m_nLength && nBytes <= reply.size(),
                      "read back more than the device sent");
                check(std::equal(output.begin(), output.begin() + nBytes, reply.begin()),
                      "read back bytes the device did not send");
            }
        }
    }
};

}  // namespace

KORVA_FUZZ_ENTRY_POINTS(Harness, start)
