// Decoding an input request that really completed on the simulated bus: the stack sets
// TransferBufferLength to the bytes received, while the ring placed packet i at i x the packet
// size, so every packet must be read at its own Offset and Length.
#include <cstring>

#include "audio/isocusbrequestqueue.h"
#include "codec_fixture.h"
#include "isofixture.h"

namespace codectest {
namespace {

using namespace QV::DRV;

constexpr ULONG kPackets = 8;
constexpr ULONG kPacketSize = 1024;

class CompletedTransfer : public isoringtest::IsoRingFixture {
  protected:
    static VOID keep(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS, PVOID pContext) {
        *static_cast<IsocUSBRequest**>(pContext) = pSlot;
    }
};

TEST_F(CompletedTransfer, DecodersReadEveryPacketAtItsOffset) {
    IsocUSBRequest* pDone = nullptr;
    IsocUSBRequestQueue queue{};
    queue.m_pfnCompletion = keep;
    queue.m_pCompletionContext = &pDone;
    ASSERT_TRUE(queue.init(1, kPacketSize, kPackets, usbDevice(), inPipe(),
                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    m_device.bytesPerPacket = 48;
    ASSERT_TRUE(send(queue, queue.m_arrRequests[0], currentFrame() + 5));
    machine().runFor(20 * kmachine::kMillisecond);
    ASSERT_NE(pDone, nullptr);
    const _URB_ISOCH_TRANSFER& urb = *pDone->m_pUrb;
    ASSERT_TRUE(USBD_SUCCESS(urb.Hdr.Status));
    ASSERT_EQ(urb.TransferBufferLength, kPackets * 48);  // the total received, not the slot's size
    ASSERT_EQ(urb.IsoPacket[1].Offset, kPacketSize);
    const tIsoTransfer received{pDone->m_pUrb, kPackets, pDone->m_pData, queue.m_nRequestBufferSize};

    // The same bytes packed back to back, where TransferBufferLength covers every packet.
    Transfer packed(kPackets, kPackets * 48);
    std::vector<ULONG> lengths;
    for (ULONG j = 0; j < kPackets; ++j) {
        std::memcpy(packed.data() + j * 48, pDone->m_pData + urb.IsoPacket[j].Offset,
                    urb.IsoPacket[j].Length);
        lengths.push_back(urb.IsoPacket[j].Length);
    }
    packed.setOutputPackets(lengths);

    // Formats that take any byte (the test device sends a counting pattern): one row format, one
    // interleaved; 4 channels.
    struct Case {
        ULONG format;
        ULONG frames;  // in 8 x 48 bytes
    };
    for (const Case c : {Case{eWireFormatKorva0, 32}, Case{eWireFormatPCM24, 24}}) {
        SCOPED_TRACE(c.format);
        Ring got(4, 256), want(4, 256);
        ASSERT_TRUE(USBAudioFormat::decode(c.format, 4, received, got, nullptr));
        ASSERT_TRUE(USBAudioFormat::decode(c.format, 4, packed.view(), want, nullptr));
        EXPECT_EQ(got.available(), c.frames);
        EXPECT_EQ(got.readable(), want.readable());
    }

    queue.release();
}

}  // namespace
}  // namespace codectest
