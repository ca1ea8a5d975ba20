// Every codec where the engine runs it: in the completion routine of an isochronous request the
// bus completed, at DISPATCH_LEVEL, inside the verifier's no-allocation region. Each input transfer
// the device sent is decoded into a ring and answered by an output transfer laid out like it and
// encoded from another ring, as the engine does. What the device sent decodes frame for frame and
// what the encoder sent parses back on the device without a marker error; an allocation or a wait
// in a codec is a verifier report.
#include <span>
#include <string>
#include <tuple>

#include "audio/isocusbrequestqueue.h"
#include "codec_fixture.h"
#include "control/testing.h"
#include "datapathrules.h"
#include "frame/pool.h"
#include "isodevice.h"
#include "wire/korvawire.h"

namespace codectest {
namespace {

using QV::DRV::IsocUSBRequest;
using QV::DRV::IsocUSBRequestQueue;

constexpr ULONG kPackets = 8;  // one frame of microframes per request: a transfer per frame
constexpr ULONG kSlots = 8;
constexpr ULONG kInFlight = 6;
constexpr size_t kTransfers = 40;
constexpr ULONG kOutLead = 4;  // frames between an input request and the output that answers it

// Sends the format's frames, 1 to 3 whole frames per microframe, starting each transfer at the
// start phase; parses what the host sends.
class WireDevice : public testsupport::IsoDevice {
  public:
    WireDevice(simwire::Format format, unsigned channels, std::vector<int32_t> frames)
        : m_channels(channels),
          m_frameBytes(simwire::frameBytes(format, channels)),
          m_source(std::move(frames)),
          m_writer(format, channels),
          m_parser(format, channels) {}

    size_t isoIn(uint8_t, uint32_t, uint8_t microframe, std::span<uint8_t> out) override {
        if (microframe == 0) m_writer.beginTransfer();
        const size_t room = std::min(out.size(), (1 + (m_packets++ % 3)) * m_frameBytes);
        const auto w =
            m_writer.writePacket(out.first(room), std::span(m_source).subspan(m_sent * m_channels));
        m_sent += w.frames;
        return w.bytes;
    }
    void isoOut(uint8_t, uint32_t, uint8_t microframe, std::span<const uint8_t> data) override {
        if (microframe == 0) m_parser.beginTransfer();
        markerErrors += m_parser.parsePacket(data, parsed).markerErrors;
    }

    size_t sent() const { return m_sent; }
    std::vector<int32_t> parsed;
    uint64_t markerErrors = 0;

  private:
    unsigned m_channels;
    size_t m_frameBytes;
    std::vector<int32_t> m_source;
    simwire::InputWriter m_writer;
    simwire::OutputParser m_parser;
    size_t m_sent = 0;
    size_t m_packets = 0;
};

// The engine's part: decode every completed input, answer it, keep the input requests in flight.
struct Stream {
    ULONG format = 0;
    ULONG channels = 0;
    IsocUSBRequestQueue in{}, out{};
    Ring* inRing = nullptr;
    Ring* outRing = nullptr;
    testsupport::DataPathRules* rules = nullptr;
    ULONG nextInFrame = 0;
    size_t inSent = 0, inDone = 0, outDone = 0, failures = 0;
    // A purpose-built faulty codec: allocates or waits once per completion.
    bool allocate = false, wait = false;

    static bool send(IsocUSBRequestQueue& q, IsocUSBRequest& slot, ULONG frame) {
        slot.m_pUrb->StartFrame = frame;
        slot.m_pUrb->ErrorCount = 0;
        slot.m_bPending = true;
        return WdfRequestSend(slot.m_hRequest, WdfUsbTargetPipeGetIoTarget(q.m_hPipe), WDF_NO_SEND_OPTIONS) !=
               0;
    }
    bool sendIn() {
        if (!send(in, in.putSlot(), nextInFrame++)) return false;
        in.advancePut();
        ++inSent;
        return true;
    }
    // Every completion runs under the rules, in slot order, and successfully.
    void retire(IsocUSBRequestQueue& q, IsocUSBRequest* slot, PWDF_REQUEST_COMPLETION_PARAMS params,
                size_t& done) {
        rules->ranHere();
        if (!NT_SUCCESS(params->IoStatus.Status) || slot != &q.getSlot()) ++failures;
        q.advanceGet();
        ++done;
    }

    static QV::DRV::tIsoTransfer view(IsocUSBRequestQueue& q, IsocUSBRequest& slot) {
        return {slot.m_pUrb, kPackets, slot.m_pData, q.m_nRequestBufferSize};
    }

    static VOID onIn(IsocUSBRequest* slot, PWDF_REQUEST_COMPLETION_PARAMS params, PVOID context) {
        Stream& s = *static_cast<Stream*>(context);
        s.retire(s.in, slot, params, s.inDone);
        if (!USBAudioFormat::decode(s.format, s.channels, view(s.in, *slot), *s.inRing, nullptr))
            ++s.failures;
        if (s.allocate) QV::DRV::freePool(QV::DRV::allocatePool(16));
        if (s.wait) {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, TRUE);
            (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }

        IsocUSBRequest& answer = s.out.putSlot();
        if (answer.m_bPending ||
            !NT_SUCCESS(s.out.formatRequestWithLayout(answer, *slot, s.channels, s.channels)) ||
            !USBAudioFormat::encode(s.format, s.channels, view(s.out, answer), *s.outRing) ||
            !send(s.out, answer, slot->m_pUrb->StartFrame + kOutLead))
            ++s.failures;
        else
            s.out.advancePut();

        if (!NT_SUCCESS(s.in.recycleRequest(*slot))) ++s.failures;
        if (s.inSent < kTransfers && !s.sendIn()) ++s.failures;
    }
    static VOID onOut(IsocUSBRequest* slot, PWDF_REQUEST_COMPLETION_PARAMS params, PVOID context) {
        Stream& s = *static_cast<Stream*>(context);
        s.retire(s.out, slot, params, s.outDone);
        if (!NT_SUCCESS(s.out.recycleRequest(*slot))) ++s.failures;
    }
};

std::vector<int32_t> carried(std::vector<int32_t> frames, ULONG format, unsigned channels) {
    if (format != QV::DRV::eWireFormatPCM24 && channels % 2)
        for (size_t i = channels - 1; i < frames.size(); i += channels) frames[i] = 0;
    return frames;
}

class CompletionRoutine : public kmachine::MachineTest {
  protected:
    // Streams kTransfers transfers of format with channels through the rig, the codecs in the
    // completion routines; the rules' region is open from the first send to the last completion,
    // and tag's pool sees no allocation meanwhile (0: not looked at).
    void stream(ULONG format, unsigned channels, Stream& s, WireDevice& device,
                ULONG tag = QV::DRV::kPoolTag) {
        testsupport::IsoRig rig(device);
        ASSERT_TRUE(rig.start());
        const testsupport::IsoPipes& pipes = rig.pipes();
        s.format = format;
        s.channels = channels;
        s.in.m_pfnCompletion = Stream::onIn;
        s.in.m_pCompletionContext = &s;
        s.out.m_pfnCompletion = Stream::onOut;
        s.out.m_pCompletionContext = &s;
        ASSERT_TRUE(s.in.init(kSlots, 1024, kPackets, pipes.usbDevice, pipes.in,
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
        ASSERT_TRUE(s.out.init(kSlots, 1024, kPackets, pipes.usbDevice, pipes.out, USBD_SHORT_TRANSFER_OK));
        ULONG frame = 0;
        ASSERT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(pipes.usbDevice, &frame), STATUS_SUCCESS);
        s.nextInFrame = frame + 3;
        {
            testsupport::DataPathRules rules("the codecs in the completion routines", tag);
            s.rules = &rules;
            // The stream forgets the rules with them, on every way out of this block.
            struct Forget {
                Stream& s;
                ~Forget() { s.rules = nullptr; }
            } forget{s};
            for (ULONG i = 0; i < kInFlight; ++i) ASSERT_TRUE(s.sendIn());
            machine().runFor((kTransfers + kOutLead + 10) * kmachine::kMillisecond);
            rules.expectKept(2 * kTransfers);
        }
        EXPECT_EQ(s.inDone, kTransfers);
        EXPECT_EQ(s.outDone, kTransfers);
        s.in.release();
        s.out.release();
    }
};

class EveryFormat : public CompletionRoutine,
                    public testing::WithParamInterface<std::tuple<ULONG, unsigned>> {};

TEST_P(EveryFormat, DecodesAndEncodesAtDispatchLevelWithoutAllocating) {
    const auto [format, C] = GetParam();
    const auto sent = testFrames(kTransfers * kPackets * 3, C, 3);
    const auto played = testFrames(kTransfers * kPackets * 3, C, 5);
    WireDevice device(simwire::Format(format), C, sent);
    Ring inRing(C, 4096), outRing(C, 4096);
    for (size_t f = 0; f + 1 < played.size() / C; ++f) outRing.push(&played[f * C]);
    Stream s;
    s.inRing = &inRing;
    s.outRing = &outRing;
    ASSERT_NO_FATAL_FAILURE(stream(format, C, s, device));
    EXPECT_EQ(s.failures, 0u);

    // Decoded: every frame the device sent (Korva0 publishes each frame with the next transfer's
    // first row, so its ring starts with that row alone and the last frame sent waits).
    const size_t n = device.sent();
    ASSERT_GT(n, kTransfers * kPackets);
    auto expected = carried({sent.begin(), sent.begin() + n * C}, format, C);
    if (format == QV::DRV::eWireFormatKorva0) {
        expected.insert(expected.begin(), C, 0);
        expected.resize(n * C);
    }
    EXPECT_EQ(inRing.readable(), expected);

    // Encoded: one output frame for every input frame, each parsed back whole but the stream's
    // first (the row formats open inside it).
    EXPECT_EQ(outRing.m_nReadIndex, n);
    EXPECT_EQ(device.markerErrors, 0u);
    const bool rows = format == QV::DRV::eWireFormatKorva0 || format == QV::DRV::eWireFormatKorva2;
    const size_t skipped = rows ? 1 : 0;
    EXPECT_EQ(device.parsed, carried({played.begin() + skipped * C, played.begin() + n * C}, format, C));
}

std::string caseName(const testing::TestParamInfo<std::tuple<ULONG, unsigned>>& info) {
    const ULONG f = std::get<0>(info.param);
    const char* name = f == 0 ? "Korva0" : f == 2 ? "Korva2" : f == 3 ? "Korva3" : "PCM24";
    return std::string(name) + "_" + std::to_string(std::get<1>(info.param)) + "ch";
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, EveryFormat,
    testing::Combine(testing::Values(ULONG(QV::DRV::eWireFormatKorva0), ULONG(QV::DRV::eWireFormatKorva2),
                                     ULONG(QV::DRV::eWireFormatKorva3), ULONG(QV::DRV::eWireFormatPCM24)),
                     testing::Values(2u, 7u, 16u)),
    caseName);

// The net holds: a codec that allocates or waits in the same place is reported once per input
// completion, by the verifier.
TEST_F(CompletionRoutine, AnAllocationOrAWaitThereIsReported) {
    const auto frames = testFrames(kTransfers * kPackets * 3, 4, 3);
    for (const auto& [allocate, rule] : {std::pair{true, kmachine::Rule::AllocationInNoAllocationRegion},
                                         std::pair{false, kmachine::Rule::WaitAtDispatch}}) {
        SCOPED_TRACE(kmachine::ruleName(rule));
        WireDevice device(simwire::Format::Korva2, 4, frames);
        Ring inRing(4, 4096), outRing(4, 4096);
        for (size_t f = 0; f + 1 < frames.size() / 4; ++f) outRing.push(&frames[f * 4]);
        Stream s;
        s.inRing = &inRing;
        s.outRing = &outRing;
        s.allocate = allocate;
        s.wait = !allocate;
        kmachine::Verifier::Capture capture(machine().verifier());
        ASSERT_NO_FATAL_FAILURE(stream(QV::DRV::eWireFormatKorva2, 4, s, device, 0));
        EXPECT_EQ(capture.count(rule), kTransfers);
    }
}

}  // namespace
}  // namespace codectest
