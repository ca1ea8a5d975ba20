// The isochronous request ring on real simulated pipes: creation and its refusals, both URB layouts,
// re-creation, the completion routine's filter, back-to-back streaming without allocation, and every
// creation failure leaving nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/debug.h"
#include "control/faults.h"
#include "control/pool.h"
#include "control/verifier.h"
#include "datapathrules.h"
#include "frame/debug.h"
#include "isofixture.h"
#include "nt/mm.h"

namespace isoringtest {
namespace {

using QV::DRV::IsocUSBRequest;
using QV::DRV::IsocUSBRequestContext;
using QV::DRV::IsocUSBRequestQueue;

constexpr ULONG kInFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kOutFlags = USBD_SHORT_TRANSFER_OK;
// The packet status that formatting leaves behind. Since the stack writes its own status on
// completion, finding this value again shows that a packet was formatted anew.
constexpr USBD_STATUS kUnset = USBD_STATUS(0xFFFFFFFF);

using IsoRing = IsoRingFixture;

// Field by field, the URB formatRequest builds for every slot.
void expectEqualPackets(const IsocUSBRequestQueue& q, const IsocUSBRequest& slot, WDFUSBPIPE pipe) {
    // The packets divide the slot evenly: with 8 packets of 1024 bytes the offsets run 0, 1024, up
    // to 7168, and the transfer length is 8192. The transfer is described by the MDL alone, so
    // TransferBuffer has to be null.
    const _URB_ISOCH_TRANSFER* urb = slot.m_pUrb;
    EXPECT_EQ(urb->Hdr.Length, q.m_nUrbSize);
    EXPECT_EQ(urb->Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(urb->PipeHandle, WdfUsbTargetPipeWdmGetPipeHandle(pipe));
    EXPECT_EQ(urb->TransferFlags, q.m_nTransferFlags);
    EXPECT_EQ(urb->TransferBuffer, nullptr);
    EXPECT_EQ(urb->TransferBufferMDL, slot.m_pMdl);
    EXPECT_EQ(urb->UrbLink, nullptr);
    // Fatal because the loop below indexes IsoPacket by the queue's count. It leaves just this
    // helper; the calling test carries on.
    ASSERT_EQ(urb->NumberOfPackets, q.m_nPacketsPerRequest);
    for (ULONG i = 0; i < q.m_nPacketsPerRequest; ++i) {
        EXPECT_EQ(urb->IsoPacket[i].Offset, i * q.m_nPacketSize);
        EXPECT_EQ(urb->IsoPacket[i].Length, q.m_nPacketSize);
        EXPECT_EQ(urb->IsoPacket[i].Status, kUnset);
    }
    EXPECT_EQ(urb->TransferBufferLength, q.m_nRequestBufferSize);
    EXPECT_FALSE(slot.m_bPending);
}

// The index rules wrap at the ring's own slot count, keep one slot unused (full at n - 1 in
// flight) and count what is in flight across the wrap.
TEST_F(IsoRing, IndexesWrapAtTheSlotCountAndOneSlotStaysUnused) {
    IsocUSBRequestQueue q{};
    ASSERT_TRUE(q.init(4, 1024, 8, usbDevice(), inPipe(), kInFlags));
    EXPECT_FALSE(q.inFlight());
    // Each round puts three requests and takes three, so both indexes start the rounds at 0, 3 and
    // 2. The second and third rounds therefore cross the end of the four-slot array, where a count
    // taken as a plain put minus get would go wrong.
    for (ULONG round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (ULONG n = 1; n <= 3; ++n) {
            EXPECT_FALSE(q.ringFull());
            q.advancePut();
            EXPECT_EQ(q.requestsInFlight(), n);
        }
        EXPECT_TRUE(q.ringFull());
        EXPECT_TRUE(q.inFlight());
        // Nothing has been taken yet in this round, so the oldest slot is where the round began:
        // 0, then 3, then 6 % 4 = 2.
        EXPECT_EQ(&q.getSlot(), &q.m_arrRequests[(3 * round) % 4]);
        for (ULONG n = 3; n > 0; --n) {
            q.advanceGet();
            EXPECT_EQ(q.requestsInFlight(), n - 1);
        }
        EXPECT_FALSE(q.inFlight());
        EXPECT_EQ(q.putIndex(), (3 * (round + 1)) % 4);
    }
    // After three rounds both indexes stand at 9 % 4 = 1, so the reset has something to undo.
    q.resetIndexes();
    EXPECT_EQ(q.putIndex(), 0u);
    EXPECT_EQ(q.getIndex(), 0u);
    q.release();
}

TEST_F(IsoRing, InitBuildsEverySlotOverItsOwnSliceOfOneBuffer) {
    const uint64_t before = poolBytes();
    IsocUSBRequestQueue q{};
    ASSERT_TRUE(q.init(32, 1024, 8, usbDevice(), inPipe(), kInFlags));
    EXPECT_EQ(q.m_nNumRequests, 32u);
    // 1024 * 8 bytes for each slot. The URB size is 152 fixed bytes plus 12 for each of the 8
    // packets, 248 in all.
    EXPECT_EQ(q.m_nRequestBufferSize, 8192u);
    EXPECT_EQ(q.m_nUrbSize, 248u);
    EXPECT_EQ(q.m_hPipe, inPipe());
    for (ULONG i = 0; i < q.m_nNumRequests; ++i) {
        SCOPED_TRACE(i);
        const IsocUSBRequest& slot = q.m_arrRequests[i];
        // The slices follow each other without a gap: slot 1 starts at 8192 and slot 31 at 253952,
        // ending at 262144, the size of the 32 slices together.
        EXPECT_EQ(slot.m_pData, q.m_pDataBuffer + 8192 * i);
        size_t urbBytes = 0;
        EXPECT_EQ(WdfMemoryGetBuffer(slot.m_hUrbMemory, &urbBytes), slot.m_pUrb);
        EXPECT_EQ(urbBytes, 248u);
        ASSERT_NE(slot.m_pMdl, nullptr);
        EXPECT_EQ(MmGetMdlVirtualAddress(slot.m_pMdl), slot.m_pData);
        EXPECT_EQ(MmGetMdlByteCount(slot.m_pMdl), 8192u);
        // The request's context leads back to the queue and the slot; onRequestComplete uses it
        // when it is given no slot as its own context.
        const IsocUSBRequestContext* context = QV::DRV::getIsocUSBRequestContext(slot.m_hRequest);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->m_pQueue, &q);
        EXPECT_EQ(context->m_nIndex, i);
        expectEqualPackets(q, slot, inPipe());
    }
    q.release();
    EXPECT_EQ(q.m_nNumRequests, 0u);
    EXPECT_EQ(q.m_arrRequests, nullptr);
    EXPECT_EQ(q.m_pDataBuffer, nullptr);
    EXPECT_EQ(poolBytes(), before);
}

TEST_F(IsoRing, InitRefusesBadArgumentsAndAnInitialisedQueue) {
    IsocUSBRequestQueue live{};
    ASSERT_TRUE(live.init(4, 1024, 8, usbDevice(), inPipe(), kInFlags));
    IsocUSBRequest* const slots = live.m_arrRequests;
    // Differs from the first call in packet size, packet count, pipe and flags, so a refusal that
    // had already overwritten a field would show in the checks below.
    EXPECT_FALSE(live.init(4, 512, 16, usbDevice(), outPipe(), kOutFlags));
    EXPECT_EQ(live.m_arrRequests, slots);
    EXPECT_EQ(live.m_nPacketSize, 1024u);
    EXPECT_EQ(live.m_hPipe, inPipe());

    struct Case {
        ULONG count, packetSize, packets;
        bool device, pipe;
    };
    // Taken while the live queue holds its memory, so the comparison after the loop must come
    // before live.release().
    const uint64_t before = poolBytes();
    // Each case spoils one argument and keeps the others valid, so a refusal can be put down to
    // that argument.
    for (const Case& c :
         {Case{0, 1024, 8, true, true}, Case{32, 0, 8, true, true}, Case{32, 1024, 0, true, true},
          Case{32, 1024, 8, false, true}, Case{32, 1024, 8, true, false}}) {
        IsocUSBRequestQueue q{};
        EXPECT_FALSE(q.init(c.count, c.packetSize, c.packets, c.device ? usbDevice() : nullptr,
                            c.pipe ? inPipe() : nullptr, kInFlags));
        EXPECT_EQ(q.m_nNumRequests, 0u);
        EXPECT_EQ(q.m_arrRequests, nullptr);
    }
    EXPECT_EQ(poolBytes(), before);
    live.release();
}

TEST_F(IsoRing, InitRefusesSizesBeyondThirtyTwoBits) {
    const uint64_t before = poolBytes();
    IsocUSBRequestQueue q{};
    // 0x10000 * 0x10000 is 2 to the 32nd, which becomes 0 in 32 bits. Unchecked, the request size
    // would look like zero and the ring would be built over far too little memory.
    EXPECT_FALSE(q.init(2, 0x10000, 0x10000, usbDevice(), inPipe(), kInFlags));
    EXPECT_EQ(q.m_nNumRequests, 0u);
    EXPECT_EQ(q.m_arrRequests, nullptr);
    EXPECT_EQ(poolBytes(), before);
}

struct LayoutCase {
    const char* name;
    std::vector<ULONG> received;  // lengths of the input request's packets
    ULONG outputChannels, inputChannels;
    std::vector<ULONG> lengths;  // expected output packet lengths (all 8 packets)
};

class Layout : public IsoRingFixture, public testing::WithParamInterface<LayoutCase> {};

TEST_P(Layout, PacksScaledLengthsBackToBackWithinTheSlot) {
    const LayoutCase& c = GetParam();
    IsocUSBRequestQueue in{}, out{};
    // The input ring has 16 packets per request against the output's 8, so a case can offer more
    // packets than the output slot holds.
    ASSERT_TRUE(in.init(2, 1024, 16, usbDevice(), inPipe(), kInFlags));
    ASSERT_TRUE(out.init(2, 1024, 8, usbDevice(), outPipe(), kOutFlags));
    // Stands in for a completed input request: the packet count and lengths are written by hand as
    // the stack would report them. Packets past the case's list are not part of the layout.
    IsocUSBRequest& layout = in.m_arrRequests[1];
    layout.m_pUrb->NumberOfPackets = ULONG(c.received.size());
    for (size_t i = 0; i < c.received.size(); ++i) layout.m_pUrb->IsoPacket[i].Length = c.received[i];

    IsocUSBRequest& slot = out.m_arrRequests[0];
    // Set so that the check after formatting proves the flag is cleared, not merely that it was
    // clear from the start.
    slot.m_bPending = true;
    ASSERT_EQ(out.formatRequestWithLayout(slot, layout, c.outputChannels, c.inputChannels), STATUS_SUCCESS);
    EXPECT_FALSE(slot.m_bPending);
    const _URB_ISOCH_TRANSFER* urb = slot.m_pUrb;
    ASSERT_EQ(urb->NumberOfPackets, 8u);
    ULONG offset = 0;
    for (ULONG i = 0; i < 8; ++i) {
        // Packets are packed by actual length, not by packet size. For lengths 12, 12, 14 the
        // offsets are 0, 12, 24, and the five empty packets that follow all sit at 38, which is
        // also the transfer length.
        EXPECT_EQ(urb->IsoPacket[i].Offset, offset) << "packet " << i;
        EXPECT_EQ(urb->IsoPacket[i].Length, c.lengths[i]) << "packet " << i;
        EXPECT_EQ(urb->IsoPacket[i].Status, kUnset);
        offset += c.lengths[i];
    }
    EXPECT_EQ(urb->TransferBufferLength, offset);
    // Eight packets of at most 1024 bytes keep the total within 8192, the end of this slot's
    // slice; going past it would reach into the next slot's data.
    EXPECT_LE(urb->TransferBufferLength, out.m_nRequestBufferSize);
    EXPECT_EQ(urb->TransferBufferMDL, slot.m_pMdl);

    // Recycling returns the slot to equal packets.
    ASSERT_EQ(out.formatRequest(slot), STATUS_SUCCESS);
    expectEqualPackets(out, slot, outPipe());
    in.release();
    out.release();
}

// Expected lengths are whole input frames times the output channels. In the first case 30 / 4 = 7,
// times 2 is 14; multiplying first would give 15. Equal channel counts copy the length unchanged,
// which is why 30 stays 30 and does not drop to 28. Zero input channels also copy, since there is
// nothing to divide by. Output packets without a matching input packet get length 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    testing::Values(
        LayoutCase{"FourInTwoOut", {24, 24, 30}, 2, 4, {12, 12, 14, 0, 0, 0, 0, 0}},
        LayoutCase{"EqualChannelsCopy", {24, 0, 30, 1024}, 4, 4, {24, 0, 30, 1024, 0, 0, 0, 0}},
        LayoutCase{"NoInputChannelsCopy", {24, 30}, 2, 0, {24, 30, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"MorePacketsThanTheSlotUsesTheFirst",
                   {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8},
                   6,
                   2,
                   {24, 24, 24, 24, 24, 24, 24, 24}},
        // Scaled up past the packet size: each packet is capped, so the request stays in its slot.
        LayoutCase{"ScaledPastThePacketSizeIsCapped",
                   {1024, 600, 100, 1024, 1024, 1024, 1024, 1024},
                   8,
                   4,
                   {1024, 1024, 200, 1024, 1024, 1024, 1024, 1024}},
        // A device that claims more than it may deliver changes nothing either.
        LayoutCase{"ClaimedLengthsBeyondThePacketAreCapped",
                   {0xFFFFFFFF, 5000, 1025},
                   4,
                   4,
                   {1024, 1024, 1024, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(IsoRing, SetPacketsPerRequestRecreatesOnlyForANewCount) {
    IsocUSBRequestQueue q{};
    ASSERT_TRUE(q.init(32, 1024, 8, usbDevice(), outPipe(), kOutFlags));
    // The request handle and the array address identify the ring; both staying the same shows that
    // nothing was rebuilt.
    const WDFREQUEST firstRequest = q.m_arrRequests[0].m_hRequest;
    IsocUSBRequest* const slots = q.m_arrRequests;

    EXPECT_TRUE(q.setPacketsPerRequest(8, usbDevice()));
    EXPECT_EQ(q.m_arrRequests, slots);
    EXPECT_EQ(q.m_arrRequests[0].m_hRequest, firstRequest);
    // A zero count has to be refused before the old ring is released, so that the queue keeps
    // working after the refusal.
    EXPECT_FALSE(q.setPacketsPerRequest(0, usbDevice()));
    EXPECT_EQ(q.m_arrRequests, slots);

    // Doubling the packets gives 16 * 1024 = 16384 bytes per slot and a URB of 152 + 16 * 12 = 344
    // bytes.
    ASSERT_TRUE(q.setPacketsPerRequest(16, usbDevice()));
    EXPECT_EQ(q.m_nNumRequests, 32u);
    EXPECT_EQ(q.m_nPacketsPerRequest, 16u);
    EXPECT_EQ(q.m_nRequestBufferSize, 16384u);
    EXPECT_EQ(q.m_nUrbSize, 344u);
    // The call passes just a packet count and the device, so the flags, the pipe, the slot count
    // and the packet size have to survive the release inside re-creation.
    EXPECT_EQ(q.m_nTransferFlags, kOutFlags);
    EXPECT_EQ(q.m_hPipe, outPipe());
    for (ULONG i = 0; i < q.m_nNumRequests; ++i) expectEqualPackets(q, q.m_arrRequests[i], outPipe());
    q.release();

    IsocUSBRequestQueue never{};
    // A queue that was never initialised has no pipe or sizes to build a ring from, so the call
    // fails.
    EXPECT_FALSE(never.setPacketsPerRequest(8, usbDevice()));
}

// A re-creation that failed leaves the queue uninitialised; asking again for the same count must
// not report a ring that does not exist.
TEST_F(IsoRing, SetPacketsPerRequestAfterAFailedRecreationFails) {
    IsocUSBRequestQueue q{};
    ASSERT_TRUE(q.init(32, 1024, 8, usbDevice(), inPipe(), kInFlags));
    // Armed after init, so that it strikes during the re-creation, when the old ring is gone and
    // the new one is partly built.
    machine().faults().failNth("wdf.request.create", 5);
    EXPECT_FALSE(q.setPacketsPerRequest(16, usbDevice()));
    EXPECT_EQ(q.m_nNumRequests, 0u);
    EXPECT_EQ(q.m_arrRequests, nullptr);
    EXPECT_FALSE(q.setPacketsPerRequest(16, usbDevice()));
    EXPECT_EQ(q.m_arrRequests, nullptr);
}

// Counts what the owner's completion handler is given.
struct CompletionLog {
    // Keeps the slot pointers in order of arrival. The handler does not recycle or advance
    // anything, so the ring's slots stay as init made them.
    std::vector<IsocUSBRequest*> slots;
    static VOID record(IsocUSBRequest* slot, PWDF_REQUEST_COMPLETION_PARAMS, PVOID context) {
        static_cast<CompletionLog*>(context)->slots.push_back(slot);
    }
};

TEST_F(IsoRing, CompletionRoutineDropsWhatIsNotALiveSlot) {
    CompletionLog log;
    IsocUSBRequestQueue q{};
    // Set before init, which has to keep both fields; the completions below reach this log through
    // them.
    q.m_pfnCompletion = CompletionLog::record;
    q.m_pCompletionContext = &log;
    ASSERT_TRUE(q.init(4, 1024, 8, usbDevice(), inPipe(), kInFlags));
    WDF_REQUEST_COMPLETION_PARAMS params;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);

    WDFREQUEST bare = nullptr;
    // A request without a context, so looking up its IsocUSBRequestContext gives null.
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &bare), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes;
    {
        using namespace QV::DRV;  // the context type's description lives beside the type
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IsocUSBRequestContext);
    }
    WDFREQUEST stranger = nullptr;
    // Has a context of the right type but sits in no slot of the ring. The test rewrites that
    // context below to make false claims.
    ASSERT_EQ(WdfRequestCreate(&attributes, nullptr, &stranger), STATUS_SUCCESS);
    IsocUSBRequestContext* context = QV::DRV::getIsocUSBRequestContext(stranger);

    IsocUSBRequestQueue::onRequestComplete(bare, nullptr, &params, nullptr);
    // A context that names no queue, an index past the ring, and a slot that holds another request.
    for (const IsocUSBRequestContext claim :
         {IsocUSBRequestContext{nullptr, 0}, IsocUSBRequestContext{&q, 4},
          IsocUSBRequestContext{&q, 0xFFFFFFFF}, IsocUSBRequestContext{&q, 2}}) {
        *context = claim;
        // The ring has slots 0 to 3, so index 4 is the first one outside it, and 0xFFFFFFFF would
        // catch a check that treats the index as signed. Index 2 is in range, but slot 2 holds a
        // different request, so the handle comparison has to drop it.
        IsocUSBRequestQueue::onRequestComplete(stranger, nullptr, &params, nullptr);
    }
    EXPECT_TRUE(log.slots.empty());

    // The ring's own request, given without a slot: the routine finds slot 2 from the request's
    // context and calls the handler once.
    IsocUSBRequestQueue::onRequestComplete(q.m_arrRequests[2].m_hRequest, nullptr, &params, nullptr);
    ASSERT_EQ(log.slots.size(), 1u);
    EXPECT_EQ(log.slots[0], &q.m_arrRequests[2]);

    // The slot each format names as the completion's context: taken as it is when it holds the
    // request, dropped when it holds another one.
    IsocUSBRequestQueue::onRequestComplete(stranger, nullptr, &params, &q.m_arrRequests[1]);
    EXPECT_EQ(log.slots.size(), 1u);
    IsocUSBRequestQueue::onRequestComplete(q.m_arrRequests[1].m_hRequest, nullptr, &params,
                                           &q.m_arrRequests[1]);
    ASSERT_EQ(log.slots.size(), 2u);
    EXPECT_EQ(log.slots[1], &q.m_arrRequests[1]);
    // Brings the log back to one entry, the count that the check after release compares with.
    log.slots.pop_back();

    // After release the slots are gone: a late completion naming the queue is dropped.
    *context = IsocUSBRequestContext{&q, 1};
    // The queue object is still in scope, so the context's pointer stays valid; release leaves it
    // with zero slots, which puts index 1 out of range.
    q.release();
    IsocUSBRequestQueue::onRequestComplete(stranger, nullptr, &params, nullptr);
    EXPECT_EQ(log.slots.size(), 1u);

    // The test created these two requests outside the ring, so release() does not delete them.
    WdfObjectDelete(WDFOBJECT(bare));
    WdfObjectDelete(WDFOBJECT(stranger));
}

TEST_F(IsoRing, WithoutAHandlerACompletedSlotIsRecycledAndSendsAgain) {
    IsocUSBRequestQueue q{};
    ASSERT_TRUE(q.init(2, 1024, 8, usbDevice(), inPipe(), kInFlags));
    IsocUSBRequest& slot = q.m_arrRequests[0];
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // No handler is set, so the routine itself must return the slot to a sendable state for
        // the next round to succeed. The start lies 3 frames ahead because an isochronous transfer
        // needs a frame that has not passed yet.
        ASSERT_TRUE(send(q, slot, currentFrame() + 3));
        machine().runFor(10 * kmachine::kMillisecond);
        // The stack wrote the packets back; recycling formatted them anew.
        expectEqualPackets(q, slot, inPipe());
    }
    // Three rounds of one request with 8 packets each; the device saw 24 packets.
    EXPECT_EQ(m_device.ins.size(), 3u * 8u);
    q.release();
}

// Plays the streaming engine: keeps the input ring full with back-to-back frames and answers every
// input completion with one output request laid out like it.
struct Engine {
    IsoRingFixture* fixture = nullptr;
    IsocUSBRequestQueue in{}, out{};
    ULONG nextInFrame = 0;
    ULONG framesPerRequest = 0;
    ULONG outLead = 0;  // frames between an input request and the output that answers it
    size_t target = 0;  // input completions wanted
    // Problems inside the handlers are counted in failures and checked by the test after the run.
    size_t inSent = 0, inDone = 0, outSent = 0, outDone = 0, failures = 0;
    std::vector<size_t> uses;  // completions per input slot

    bool sendIn() {
        IsocUSBRequest& slot = in.putSlot();
        // The frame and the put index move on success alone, so a failed send leaves no gap in the
        // frame sequence and does not count a request that is not in flight.
        if (!send(in, slot, nextInFrame)) return false;
        nextInFrame += framesPerRequest;
        in.advancePut();
        ++inSent;
        return true;
    }
    static bool send(IsocUSBRequestQueue& q, IsocUSBRequest& slot, ULONG frame) {
        slot.m_pUrb->StartFrame = frame;
        slot.m_pUrb->ErrorCount = 0;
        // Set before sending, because the completion can run before WdfRequestSend returns;
        // setting it afterwards could mark a finished slot as pending.
        slot.m_bPending = true;
        return WdfRequestSend(slot.m_hRequest, WdfUsbTargetPipeGetIoTarget(q.m_hPipe), WDF_NO_SEND_OPTIONS) !=
               0;
    }

    // The order matters: check the slot, take it off the ring, answer from its packet lengths,
    // then recycle it, and last send the next input.
    static VOID onIn(IsocUSBRequest* slot, PWDF_REQUEST_COMPLETION_PARAMS params, PVOID context) {
        Engine& e = *static_cast<Engine*>(context);
        if (testsupport::DataPathRules* rules = testsupport::DataPathRules::active()) rules->ranHere();
        // Read before advanceGet() moves on, since requests on one pipe should complete oldest
        // first. A success status on the request alone is not enough; the URB carries its own
        // status, checked as well.
        const IsocUSBRequest& expected = e.in.getSlot();
        if (slot != &expected || !NT_SUCCESS(params->IoStatus.Status) || slot->m_pUrb->Hdr.Status != 0)
            ++e.failures;
        // Frees a place before the refill at the end. With 31 of 32 slots in flight the ring is
        // full, and sendIn() would otherwise have no slot to use.
        e.in.advanceGet();
        ++e.inDone;
        ++e.uses[size_t(slot - e.in.m_arrRequests)];

        // The output slot about to be filled must be idle; if it is pending, the output ring has
        // caught up with a request still in flight. Formatting reads the completed input's packet
        // lengths, and the send reads its StartFrame, so both come before the input slot is
        // recycled.
        IsocUSBRequest& answer = e.out.putSlot();
        if (answer.m_bPending) ++e.failures;
        (void)e.out.formatRequestWithLayout(answer, *slot, 2, 4);
        if (send(e.out, answer, slot->m_pUrb->StartFrame + e.outLead)) {
            e.out.advancePut();
            ++e.outSent;
        } else {
            ++e.failures;
        }

        (void)e.in.recycleRequest(*slot);
        // Sends one input for each completion until target is reached, which keeps the number in
        // flight constant and then lets the ring drain.
        if (e.inSent < e.target && !e.sendIn()) ++e.failures;
    }
    static VOID onOut(IsocUSBRequest* slot, PWDF_REQUEST_COMPLETION_PARAMS params, PVOID context) {
        Engine& e = *static_cast<Engine*>(context);
        if (testsupport::DataPathRules* rules = testsupport::DataPathRules::active()) rules->ranHere();
        if (slot != &e.out.getSlot() || !NT_SUCCESS(params->IoStatus.Status)) ++e.failures;
        e.out.advanceGet();
        ++e.outDone;
        (void)e.out.recycleRequest(*slot);
    }
};

TEST_F(IsoRing, ThirtyTwoSlotsStreamBackToBackWithoutAllocating) {
    Engine e;
    e.in.m_pfnCompletion = Engine::onIn;
    e.in.m_pCompletionContext = &e;
    e.out.m_pfnCompletion = Engine::onOut;
    e.out.m_pCompletionContext = &e;
    ASSERT_TRUE(e.in.init(32, 1024, 8, usbDevice(), inPipe(), kInFlags));
    ASSERT_TRUE(e.out.init(32, 1024, 8, usbDevice(), outPipe(), kOutFlags));
    // Eight packets cover eight microframes, one per packet, which is one frame at high speed.
    // Each request therefore starts one frame after the previous one.
    e.framesPerRequest = 1;
    e.outLead = 4;
    // 1280 requests, 40 for each of the 32 slots, so the ring wraps many times.
    e.target = 32 * 40;
    e.uses.assign(32, 0);
    // Taken after both rings are built, so that growth measured at the end can come only from
    // streaming.
    const uint64_t poolAfterInit = poolBytes();
    const ULONG firstFrame = currentFrame() + 3;
    e.nextInFrame = firstFrame;
    {
        // The scope limits the rules to streaming; both init calls happen before it and both
        // releases after it.
        testsupport::DataPathRules rules("isochronous streaming", QV::DRV::kPoolTag);
        // At most count - 1 requests in flight.
        for (int i = 0; i < 31; ++i) ASSERT_TRUE(e.sendIn());
        // 1280 requests of one frame take 1.28 seconds, so two seconds leave room for the start
        // delay and for the last outputs, which run four frames behind.
        machine().runFor(2 * kmachine::kSecond);
        // Both handlers report to the rules once per completion, 1280 inputs and 1280 outputs, so
        // 2560 calls are expected.
        rules.expectKept(2 * e.target);
    }
    EXPECT_EQ(e.failures, 0u);
    EXPECT_EQ(e.inDone, e.target);
    EXPECT_EQ(e.outDone, e.target);
    // An even spread gives each slot 1280 / 32 = 40 completions; the bound allows one fewer.
    for (size_t n : e.uses) EXPECT_GE(n, 39u);
    EXPECT_EQ(poolBytes(), poolAfterInit);

    // Every microframe from the first one on was read, with no gap, and answered four frames later
    // with half the bytes (two output channels for four input channels).
    ASSERT_EQ(m_device.ins.size(), e.target * 8);
    ASSERT_EQ(m_device.outs.size(), e.target * 8);
    for (size_t i = 0; i < m_device.ins.size(); ++i) {
        // Frame and microframe are joined into one running count: for i = 9 this is the second
        // microframe of firstFrame + 1. Comparing that count for every packet catches a gap, a
        // repeat or a swap. The outputs are shifted by outLead, 4 frames or 32 microframes.
        const uint64_t slotIn = uint64_t(firstFrame) * 8 + i;
        ASSERT_EQ(uint64_t(m_device.ins[i].frame) * 8 + m_device.ins[i].microframe, slotIn) << i;
        ASSERT_EQ(uint64_t(m_device.outs[i].frame) * 8 + m_device.outs[i].microframe, slotIn + 4 * 8) << i;
        ASSERT_EQ(m_device.outs[i].bytes, 12u) << i;
    }
    e.in.release();
    e.out.release();
}

TEST_F(IsoRing, EveryCreationFailureLeavesTheQueueEmpty) {
    // Turns on the debug output that init writes on failure, which the loop searches. Set back to
    // 0 at the end so that other tests are not affected.
    g_nDebugLevel = 1;
    for (const char* site : {"pool", "wdf.request.create", "wdf.memory.create", "io.mdl"}) {
        SCOPED_TRACE(site);
        uint64_t failures = 0;
        // Fails the first use of the site, then the second, and so on, until init finishes without
        // meeting the fault. With one MDL per slot, for instance, n = 1 to 32 each break a
        // different slot and n = 33 succeeds, which ends the loop.
        for (uint64_t n = 1;; ++n) {
            const uint64_t before = poolBytes();
            const uint64_t injectedBefore = machine().faults().injected(site);
            kdebug::clear();
            machine().faults().failNth(site, n);
            IsocUSBRequestQueue q{};
            const bool ok = q.init(32, 1024, 8, usbDevice(), inPipe(), kInFlags);
            // Disarms a fault that did not strike, so that it cannot hit later work.
            machine().faults().clear(site);
            // An unchanged count of injected faults means n is past the last use of the site, so
            // init must have succeeded. Otherwise the fault struck and init must report failure.
            if (machine().faults().injected(site) == injectedBefore) {
                ASSERT_TRUE(ok) << "n " << n;
                q.release();
                break;
            }
            ++failures;
            EXPECT_FALSE(ok) << "n " << n;
            EXPECT_EQ(q.m_nNumRequests, 0u) << "n " << n;
            EXPECT_EQ(q.m_arrRequests, nullptr) << "n " << n;
            EXPECT_EQ(q.m_pDataBuffer, nullptr) << "n " << n;
            // Compared with the level just before this attempt, so a leak is tied to the exact
            // step n that caused it.
            EXPECT_EQ(poolBytes(), before) << "n " << n;
            EXPECT_NE(kdebug::text().find("QV::DRV::IsocUSBRequestQueue::init: "), std::string::npos)
                << "n " << n;
        }
        // Without this, a site name that init does not reach would pass at n = 1 with nothing
        // tested.
        EXPECT_GE(failures, 1u);
    }
    g_nDebugLevel = 0;
}

TEST_F(IsoRing, CreationFailureMessagesNameTheFailedStep) {
    g_nDebugLevel = 1;
    struct Case {
        const char* site;
        uint64_t nth;
        const char* message;
    };
    // The number picks the step: the first pool allocation is the slot array and the second the
    // data buffer, while 7, 3 and 32 fail partway through the slots or at the last one. Messages
    // that print a status stop at "0x", so the test does not depend on the code that follows.
    for (const Case& c :
         {Case{"pool", 1, "QV::DRV::IsocUSBRequestQueue::init: failed to alloc m_arrRequests\n"},
          Case{"pool", 2, "QV::DRV::IsocUSBRequestQueue::init: failed to alloc m_pDataBuffer\n"},
          Case{"wdf.request.create", 7, "QV::DRV::IsocUSBRequestQueue::init: ::WdfRequestCreate failed 0x"},
          Case{"wdf.memory.create", 3, "QV::DRV::IsocUSBRequestQueue::init: ::WdfMemoryCreate failed 0x"},
          Case{"io.mdl", 32, "QV::DRV::IsocUSBRequestQueue::init: ::IoAllocateMdl failed\n"}}) {
        SCOPED_TRACE(c.message);
        kdebug::clear();
        machine().faults().failNth(c.site, c.nth);
        IsocUSBRequestQueue q{};
        EXPECT_FALSE(q.init(32, 1024, 8, usbDevice(), inPipe(), kInFlags));
        machine().faults().clear(c.site);
        // rfind with position 0 matches at the very start, so the message must be the first thing
        // printed after the clear, not just present somewhere in the text.
        EXPECT_EQ(kdebug::text().rfind(c.message, 0), 0u) << kdebug::text();
    }
    g_nDebugLevel = 0;
}

}  // namespace
}  // namespace isoringtest
