// MIDI output on the control-out pipe: up to 49 writes in flight without waiting, the 50th written
// synchronously at PASSIVE_LEVEL and refused above it, and the in-flight count given back when a
// write cannot be started.
#include "control/faults.h"
#include "protocolfixture.h"

namespace protocoltest {
namespace {

using Bytes = std::vector<uint8_t>;
using kmachine::kMillisecond;

class MidiOut : public ProtocolFixture {
  protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        bringUp();
        takeOutput();
    }
    // A note-on message whose velocity tells the writes apart.
    static Bytes message(int i) { return {0x07, 0x00, 0x03, 0x90, 0x40, uint8_t(i)}; }
    NTSTATUS send(int i) {
        const Bytes m = message(i);
        return device().sendMIDIMessage(m.data(), ULONG(m.size()));
    }
    std::vector<Bytes> received() const {
        std::vector<Bytes> out;
        for (const korvasim::MidiOutMessage& m : m_pModel->midiOut()) out.push_back(m.bytes);
        return out;
    }
    static std::vector<Bytes> velocities(int n) {
        std::vector<Bytes> out;
        for (int i = 0; i < n; ++i) out.push_back({0x90, 0x40, uint8_t(i)});
        return out;
    }
};

TEST_F(MidiOut, FortyNineWritesGoOutWithoutWaitingAndTheFiftiethWaitsForItsOwn) {
    for (int i = 0; i < 49; ++i) ASSERT_EQ(send(i), STATUS_SUCCESS);
    // Nothing has run on the bus yet: all 49 are in flight, none has reached the device.
    EXPECT_EQ(device().protocolSnapshot().m_nMIDIWritesInFlight, 49);
    EXPECT_TRUE(m_pModel->midiOut().empty());

    // The 50th returns only once it is written, behind the 49 on the same pipe.
    EXPECT_EQ(send(49), STATUS_SUCCESS);
    EXPECT_EQ(received(), velocities(50));
    run(1 * kMillisecond);
    EXPECT_EQ(device().protocolSnapshot().m_nMIDIWritesInFlight, 0);
    EXPECT_EQ(takeOutput(), "");
}

TEST_F(MidiOut, AboveThePassiveLevelAWriteBeyondTheLimitIsRefusedNotWaitedFor) {
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    for (int i = 0; i < 49; ++i) ASSERT_EQ(send(i), STATUS_SUCCESS);
    EXPECT_EQ(send(49), STATUS_DEVICE_BUSY);
    EXPECT_EQ(device().protocolSnapshot().m_nMIDIWritesInFlight, 49);
    KeLowerIrql(oldIrql);

    run(5 * kMillisecond);
    EXPECT_EQ(received(), velocities(49));
    EXPECT_EQ(device().protocolSnapshot().m_nMIDIWritesInFlight, 0);
    // With the writes completed there is room again, also at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    EXPECT_EQ(send(49), STATUS_SUCCESS);
    KeLowerIrql(oldIrql);
    run(1 * kMillisecond);
    EXPECT_EQ(received(), velocities(50));
}

TEST_F(MidiOut, AWriteThatCannotBeStartedGivesItsCountBack) {
    ASSERT_EQ(send(0), STATUS_SUCCESS);
    machine().faults().failNth("wdf.request.send", 1);
    EXPECT_FALSE(NT_SUCCESS(send(1)));
    EXPECT_EQ(device().protocolSnapshot().m_nMIDIWritesInFlight, 1);
    run(1 * kMillisecond);
    EXPECT_EQ(device().protocolSnapshot().m_nMIDIWritesInFlight, 0);
    EXPECT_EQ(received(), velocities(1));
}

}  // namespace
}  // namespace protocoltest
