// The product's driver and the stand-in audio driver on the child device, with the bus starting
// every device it reports: the whole path a device takes from its plug to a stream.
#pragma once

#include <vector>

#include "control/pool.h"
#include "frame/pool.h"
#include "korva_audiomidi.h"
#include "productfixture.h"
#include "standin.h"

namespace producttest {

class StandinProduct : public ProductFixture {
  protected:
    void SetUp() override {
        ProductFixture::SetUp();
        ASSERT_EQ(system().loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry),
                  STATUS_SUCCESS);
        system().bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
        loadDriver();
        m_pBus->connectSystem(system(), true);
    }
    void TearDown() override {
        unplug();
        run(10 * kmachine::kMillisecond);
        for (HANDLE h : std::vector<HANDLE>(m_handles)) close(h);
        system().unloadDriver("korva", QV::DRV::kPoolTag);
        system().unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
        ProductFixture::TearDown();
    }
    korvastandin::StandinAudioDriver* standin() {
        for (wdfsim::NodeId child : system().children(node()))
            if (auto* p = korvastandin::standinForDevice(system().functionDevice(child))) return p;
        return nullptr;
    }
};

}  // namespace producttest
