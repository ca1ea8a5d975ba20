// A machine with the small parent driver and the stand-in audio driver loaded, the stand-in bound
// to the child's hardware ID. Helpers start the parent and find the child and its stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "control/machine.h"
#include "control/pool.h"
#include "control/system.h"
#include "control/testing.h"
#include "frame/pool.h"
#include "parentdriver.h"
#include "standin.h"

namespace kstest {

class KsFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        g_parent.reset();
        m_pSystem = std::make_unique<wdfsim::System>();
        ASSERT_EQ(system().loadDriver(kParentDriverName, parentDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(system().loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        m_pSystem.reset();
        EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u) << "driver pool left";
        EXPECT_EQ(kpool::outstanding(korvastandin::kPoolTag).blocks, 0u) << "stand-in pool left";
        MachineTest::TearDown();
    }

    // Binds the stand-in to the child (or leaves the child without a function driver) and
    // reports the parent; does not start it.
    wdfsim::NodeId reportParent(bool bWithStandin = true) {
        if (bWithStandin) system().bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
        m_parent = system().reportDevice(u"ROOT\\KSPARENT\\0", {u"ROOT\\KSPARENT"}, kParentDriverName);
        return m_parent;
    }
    // Reports and starts the parent; its child and the stand-in follow.
    void startParent(bool bWithStandin = true) {
        reportParent(bWithStandin);
        ASSERT_EQ(system().start(m_parent), STATUS_SUCCESS);
    }
    wdfsim::NodeId child() {
        auto kids = system().children(m_parent);
        EXPECT_EQ(kids.size(), 1u);
        return kids.empty() ? 0 : kids[0];
    }
    korvastandin::StandinAudioDriver* standin() {
        return korvastandin::standinForDevice(system().functionDevice(child()));
    }

    wdfsim::System& system() { return *m_pSystem; }

    std::unique_ptr<wdfsim::System> m_pSystem;
    wdfsim::NodeId m_parent = 0;
};

}  // namespace kstest
