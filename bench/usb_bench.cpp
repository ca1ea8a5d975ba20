// Simulated isochronous transfers per second, free-running: a streaming-shaped load of seven 2 ms
// IN requests in flight, each answered by one OUT request, on the bare bus and through the framework.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "control/bus.h"
#include "control/machine.h"
#include "isodevice.h"
#include "ntddk.h"
#include "wdf.h"
#include "wdfusb.h"

namespace {

constexpr uint32_t kPackets = 16;  // 2 ms per request
constexpr uint32_t kPacketSize = 1024;

// The transfer holds raw pointers into this slot's data and packets, so a slot must stay at its
// address while submitted. The vectors in Stream get their size at construction and never grow
// afterwards.
struct Slot {
    simusb::Transfer t;
    std::vector<uint8_t> data = std::vector<uint8_t>(kPackets * kPacketSize);
    USBD_ISO_PACKET_DESCRIPTOR packets[kPackets];
};

// Shared state of the bare-bus load, passed to both completion callbacks as their context.
// nextStart is the first frame no IN transfer has claimed yet.
struct Stream {
    simusb::Bus* bus;
    simusb::PortId port;
    std::vector<Slot> in = std::vector<Slot>(8);
    std::vector<Slot> out = std::vector<Slot>(8);
    uint32_t nextStart = 0;
    size_t outIndex = 0;
    uint64_t completed = 0;

    // Fills in the whole transfer again on each submission, with the packets laid end to end:
    // packet 3 starts at byte 3072, and the 16 packets cover all 16384 bytes. The -1 status marks
    // a packet as not yet completed.
    void arm(Slot& s, uint8_t endpoint, uint32_t start, void (*done)(simusb::Transfer&, void*)) {
        for (uint32_t i = 0; i < kPackets; ++i) s.packets[i] = {i * kPacketSize, kPacketSize, -1};
        s.t.type = simusb::Transfer::Type::Iso;
        s.t.endpoint = endpoint;
        s.t.buffer = s.data.data();
        s.t.length = static_cast<uint32_t>(s.data.size());
        s.t.startFrame = start;
        s.t.packets = s.packets;
        s.t.numPackets = kPackets;
        s.t.done = done;
        s.t.context = this;
        bus->submit(port, s.t);
    }
    // Keeps the stream going without help from the benchmark loop: each IN completion submits one
    // OUT and then its own slot again. With seven INs in flight, one that started at frame 100 is
    // answered by an OUT at 104 and goes back in at 114, right behind the six still queued.
    static void inDone(simusb::Transfer& t, void* context) {
        auto* s = static_cast<Stream*>(context);
        ++s->completed;
        Slot& o = s->out[s->outIndex++ % s->out.size()];
        // The OUT goes first because t lives in the slot re-armed below, and that overwrites its
        // startFrame.
        s->arm(o, 0x06, t.startFrame + 4, &Stream::outDone);
        for (Slot& slot : s->in)
            if (&slot.t == &t) s->arm(slot, 0x82, s->nextStart, &Stream::inDone);
        // One request spans two frames, so this step leaves neither gap nor overlap between IN
        // requests.
        s->nextStart += 2;
    }
    static void outDone(simusb::Transfer&, void* context) { ++static_cast<Stream*>(context)->completed; }
};

// Configures the device by hand with control transfers, as no driver does it here, then primes
// seven INs and lets the callbacks sustain the load. Each iteration is 100 simulated milliseconds,
// about 50 INs and as many OUTs.
void BM_IsochronousTransfersFreeRunning(benchmark::State& state) {
    kmachine::Config config;
    config.verifier = false;
    kmachine::Machine machine(config);
    simusb::Bus bus;
    testsupport::IsoDevice device;
    device.record = false;
    const simusb::PortId port = bus.plug(device);
    simusb::Transfer setup[2];
    setup[0].type = setup[1].type = simusb::Transfer::Type::Control;
    // Standard USB requests: SET_CONFIGURATION with value 1, then SET_INTERFACE. The millisecond
    // run below lets them finish before streaming starts.
    setup[0].setup = {0x00, 0x09, 1, 0, 0};
    setup[1].setup = {0x01, 0x0B, 0, 0, 0};
    bus.submit(port, setup[0]);
    bus.submit(port, setup[1]);
    machine.runFor(kmachine::kMillisecond);

    Stream stream{&bus, port};
    // A lead of ten frames keeps the first start frames in the future while the seven requests are
    // queued.
    stream.nextStart = bus.frameNumber() + 10;
    for (size_t i = 0; i < 7; ++i) {
        stream.arm(stream.in[i], 0x82, stream.nextStart, &Stream::inDone);
        stream.nextStart += 2;
    }
    const kmachine::Time start = machine.now();
    for (auto _ : state) machine.runFor(100 * kmachine::kMillisecond);
    // The clock is read from after the set-up, so only streamed time counts; kIsRate then divides
    // it by the measured time.
    const double simulatedSeconds = static_cast<double>(machine.now() - start) / kmachine::kSecond;
    state.SetItemsProcessed(static_cast<int64_t>(stream.completed));
    state.counters["simulated_s_per_s"] = benchmark::Counter(simulatedSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsochronousTransfersFreeRunning)->Unit(benchmark::kMillisecond);

// The same load through the framework: URBs in reused requests on the pipes of the shared
// isochronous rig's driver, each completion routine re-formatting and re-sending its request as a
// streaming engine does.
struct UrbSlot {
    WDFREQUEST request = nullptr;
    WDFMEMORY memory = nullptr;
    PURB urb = nullptr;
    std::vector<uint8_t> data = std::vector<uint8_t>(kPackets * kPacketSize);
};

struct FrameworkStream {
    WDFUSBPIPE in = nullptr;
    WDFUSBPIPE out = nullptr;
    std::vector<UrbSlot> ins = std::vector<UrbSlot>(7);
    // Used round robin. At one answer every two frames, a slot comes up again after 16 frames,
    // long after its two-frame transfer has ended.
    std::vector<UrbSlot> outs = std::vector<UrbSlot>(8);
    size_t outIndex = 0;
    uint32_t nextStart = 0;
    uint64_t completed = 0;
    bool running = true;

    // Reuse must come first: it returns a completed request to a state in which it can be
    // formatted and sent again. The URB is rewritten in full, and the completion routine is set
    // anew for each send.
    void send(UrbSlot& s, WDFUSBPIPE pipe, uint32_t start, bool in) {
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, 0, STATUS_SUCCESS);
        (void)WdfRequestReuse(s.request, &reuse);
        auto& iso = s.urb->UrbIsochronousTransfer;
        iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(kPackets));
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
        iso.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_SHORT_TRANSFER_OK;
        iso.TransferBuffer = s.data.data();
        iso.TransferBufferLength = static_cast<ULONG>(s.data.size());
        iso.NumberOfPackets = kPackets;
        // Honoured as an explicit frame because TransferFlags leaves out
        // USBD_START_ISO_TRANSFER_ASAP.
        iso.StartFrame = start;
        for (uint32_t i = 0; i < kPackets; ++i) iso.IsoPacket[i] = {i * kPacketSize, kPacketSize, -1};
        (void)WdfUsbTargetPipeFormatRequestForUrb(pipe, s.request, s.memory, nullptr);
        WdfRequestSetCompletionRoutine(s.request, in ? &FrameworkStream::inDone : &FrameworkStream::outDone,
                                       this);
        (void)WdfRequestSend(s.request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS);
    }
    static VOID inDone(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                       WDFCONTEXT context) {
        auto* f = static_cast<FrameworkStream*>(context);
        // A failed or cancelled IN is neither counted nor sent again, so it leaves the rotation
        // for good. The running flag also stops re-sending during teardown.
        if (!f->running || !NT_SUCCESS(params->IoStatus.Status)) return;
        ++f->completed;
        for (UrbSlot& s : f->ins) {
            if (s.request != request) continue;
            // The answer is sent before s goes out again, since that send replaces the StartFrame
            // read here.
            f->send(f->outs[f->outIndex++ % f->outs.size()], f->out,
                    s.urb->UrbIsochronousTransfer.StartFrame + 4, false);
            f->send(s, f->in, f->nextStart, true);
            f->nextStart += 2;
        }
    }
    static VOID outDone(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT context) {
        ++static_cast<FrameworkStream*>(context)->completed;
    }
};

// Measures the same load with the driver framework on top, so the difference from the bare-bus
// figure is roughly the framework's cost. The inner scope destroys the stream, the rig and the
// device while the machine still exists.
void BM_IsochronousUrbsThroughTheFramework(benchmark::State& state) {
    kmachine::Config config;
    config.verifier = false;
    kmachine::Machine machine(config);
    {
        testsupport::IsoDevice device;
        device.record = false;
        testsupport::IsoRig rig(device);
        if (!rig.start()) return state.SkipWithError("no isochronous pipes");
        FrameworkStream stream;
        stream.in = rig.pipes().in;
        stream.out = rig.pipes().out;
        for (auto* list : {&stream.ins, &stream.outs})
            for (UrbSlot& s : *list) {
                (void)WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &s.request);
                WDF_OBJECT_ATTRIBUTES attributes;
                WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
                // Parenting the memory to its request ties their lifetimes: deleting the request
                // at the end also frees the URB.
                attributes.ParentObject = s.request;
                void* buffer = nullptr;
                (void)WdfMemoryCreate(&attributes, NonPagedPool, 0x68636E42, GET_ISO_URB_SIZE(kPackets),
                                      &s.memory, &buffer);
                // Clears the URB fields that send never writes.
                std::memset(buffer, 0, GET_ISO_URB_SIZE(kPackets));
                s.urb = static_cast<PURB>(buffer);
            }
        stream.nextStart = rig.bus->frameNumber() + 10;
        for (UrbSlot& s : stream.ins) {
            stream.send(s, stream.in, stream.nextStart, true);
            stream.nextStart += 2;
        }
        const kmachine::Time start = machine.now();
        for (auto _ : state) machine.runFor(100 * kmachine::kMillisecond);
        const double simulatedSeconds = static_cast<double>(machine.now() - start) / kmachine::kSecond;
        state.SetItemsProcessed(static_cast<int64_t>(stream.completed));
        state.counters["simulated_s_per_s"] =
            benchmark::Counter(simulatedSeconds, benchmark::Counter::kIsRate);
        // Cleared before the targets stop, because cancelling runs the completion routines, which
        // must not send new requests by then. Each stop waits for the cancelled requests to
        // complete, so the requests can be deleted and the data buffers freed afterwards.
        stream.running = false;
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(stream.in), WdfIoTargetCancelSentIo);
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(stream.out), WdfIoTargetCancelSentIo);
        for (auto* list : {&stream.ins, &stream.outs})
            for (UrbSlot& s : *list) WdfObjectDelete(s.request);
    }
}
BENCHMARK(BM_IsochronousUrbsThroughTheFramework)->Unit(benchmark::kMillisecond);

}  // namespace
