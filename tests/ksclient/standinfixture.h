// The product's driver with the stand-in audio driver bound to the child's hardware ID: the audio
// driver's interface as the protocol class provides it, on the device model.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "control/debug.h"
#include "control/pool.h"
#include "frame/debug.h"
#include "productfixture.h"
#include "standin.h"

namespace kstest {

class StandinFixture : public producttest::ProductFixture {
  protected:
    void SetUp() override {
        ProductFixture::SetUp();
        g_nDebugLevel = 1;
        ASSERT_EQ(system().loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(kdebug::text(), "");
        ProductFixture::TearDown();
        EXPECT_EQ(kpool::outstanding(korvastandin::kPoolTag).blocks, 0u) << "stand-in pool left";
    }

    // Loads the driver, plugs a model made from config (prepared by prepare before the start),
    // starts it and finds the child and, when bound to it, the stand-in there.
    void start(korvasim::DeviceConfig config = producttest::currentFirmwareDevice(),
               const std::function<void(korvasim::KorvaDevice&)>& prepare = {}, bool bWithStandin = true) {
        if (bWithStandin) system().bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
        loadDriver();
        plug(std::move(config));
        if (prepare) prepare(model());
        ASSERT_EQ(system().start(node()), STATUS_SUCCESS);
        run(10 * kmachine::kMillisecond);
        ASSERT_NE(driverDevice(), nullptr);
        std::optional<wdfsim::NodeId> child = system().findNode(u"QVUSB_ENUM\\QVSTRL_AVS\\0");
        ASSERT_TRUE(child.has_value());
        m_child = *child;
        if (!bWithStandin) return;
        m_pStandin = korvastandin::standinForDevice(system().functionDevice(m_child));
        ASSERT_NE(m_pStandin, nullptr);
    }

    // The record as a WDM audio driver on the child obtains it.
    tAudioMidiInterface queryRecord() {
        tAudioMidiInterface record{};
        EXPECT_EQ(system().queryInterface(m_child, kAudioMidiInterfaceGuid, sizeof record,
                                          kAudioMidiInterfaceVersion, &record.m_header),
                  STATUS_SUCCESS);
        return record;
    }

    QV::Korva::ProductDevice& device() { return *driverDevice(); }
    korvasim::KorvaDevice& model() { return ProductFixture::device(); }

    wdfsim::NodeId m_child = 0;
    korvastandin::StandinAudioDriver* m_pStandin = nullptr;
};

}  // namespace kstest
