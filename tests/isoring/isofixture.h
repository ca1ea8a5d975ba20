// The ring's fixture: a machine with the shared isochronous rig (a test device with isochronous IN
// 0x82 and OUT 0x06 and a driver that finds its pipes). Helpers play the streaming engine's part.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/isocusbrequestqueue.h"
#include "control/bus.h"
#include "control/machine.h"
#include "control/system.h"
#include "control/testing.h"
#include "isodevice.h"

namespace isoringtest {

using testsupport::IsoDevice;

class IsoRingFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The pipes of the started device.
    WDFUSBDEVICE usbDevice() const;
    WDFUSBPIPE inPipe() const;
    WDFUSBPIPE outPipe() const;
    WDFIOTARGET targetOf(WDFUSBPIPE pipe) const { return WdfUsbTargetPipeGetIoTarget(pipe); }
    ULONG currentFrame() const;

    // Sends slot at startFrame the way the engine does: start frame, error count, pending, send.
    bool send(QV::DRV::IsocUSBRequestQueue& queue, QV::DRV::IsocUSBRequest& slot, ULONG startFrame);
    // QVKC bytes outstanding now.
    static uint64_t poolBytes();

    IsoDevice m_device;
    std::unique_ptr<testsupport::IsoRig> m_rig;
};

}  // namespace isoringtest
