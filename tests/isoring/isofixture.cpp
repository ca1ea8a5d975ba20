// The ring's fixture on the shared isochronous rig.
#include "isofixture.h"

#include "control/pool.h"
#include "frame/pool.h"

namespace isoringtest {

// Starts the isochronous rig for each ring test, lends out its device and pipes, and checks for
// leaked pool at the end. The pipe accessors read the rig, so they work only between SetUp and the
// reset in TearDown.
void IsoRingFixture::SetUp() {
    MachineTest::SetUp();
    m_rig = std::make_unique<testsupport::IsoRig>(m_device);
    ASSERT_TRUE(m_rig->start());
}

void IsoRingFixture::TearDown() {
    // Every test releases its rings: nothing of the driver's may be left.
    machine().verifier().requirePoolEmpty(QV::DRV::kPoolTag, "request ring test");
    m_rig.reset();
    MachineTest::TearDown();
}

WDFUSBDEVICE IsoRingFixture::usbDevice() const {
    return m_rig->pipes().usbDevice;
}
WDFUSBPIPE IsoRingFixture::inPipe() const {
    return m_rig->pipes().in;
}
WDFUSBPIPE IsoRingFixture::outPipe() const {
    return m_rig->pipes().out;
}

ULONG IsoRingFixture::currentFrame() const {
    ULONG frame = 0;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(m_rig->pipes().usbDevice, &frame), STATUS_SUCCESS);
    return frame;
}

bool IsoRingFixture::send(QV::DRV::IsocUSBRequestQueue& queue, QV::DRV::IsocUSBRequest& slot,
                          ULONG startFrame) {
    slot.m_pUrb->StartFrame = startFrame;
    slot.m_pUrb->ErrorCount = 0;
    // Set before the send, since the request may complete before WdfRequestSend returns. A refused
    // send gets no completion, so the flag is taken back below.
    slot.m_bPending = true;
    if (WdfRequestSend(slot.m_hRequest, WdfUsbTargetPipeGetIoTarget(queue.m_hPipe), WDF_NO_SEND_OPTIONS))
        return true;
    slot.m_bPending = false;
    return false;
}

uint64_t IsoRingFixture::poolBytes() {
    return kpool::outstanding(QV::DRV::kPoolTag).bytes;
}

}  // namespace isoringtest
