// The usbmon trace of a short session opens in tshark with every record and its fields intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "control/bus.h"
#include "queuescheduler.h"
#include "testdevice.h"

namespace {

// One test records a short USB session of five transfers into a capture file and has tshark decode
// it, then compares the decoded lines as plain text. The other checks that a failed start names
// the path it could not create. The shell helper here reads a command's standard output in chunks
// until end of file, and returns an empty string when the pipe cannot be opened.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Every kind of URB the bus carries, submitted and completed, read back by tshark field by field as
// a Linux usbmon capture records them: lengths asked for and moved, the data captured (a completed
// isochronous IN up to the end of its last packet, OUT data only at submission), each packet's
// status, offset and real length, the error count and the direction flag; no malformed record.
TEST(Trace, TsharkReadsEveryFieldAsUsbmonRecordsIt) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    const std::string path =
        (std::filesystem::temp_directory_path() / ("usb_trace_" + std::to_string(getpid()) + ".pcap"))
            .string();

    usbtest::QueueScheduler sched;
    simusb::Bus bus{sched};
    std::string why;
    ASSERT_TRUE(bus.startTrace(path, why)) << why;
    usbtest::TestDevice dev;
    const simusb::PortId port = bus.plug(dev);
    usbtest::Xfer config, setting, descriptor, out, in, iso, late, isoOut;
    config.control(sched, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0);
    setting.control(sched, 0x01, USB_REQUEST_SET_INTERFACE, 1, 0, 0);
    descriptor.control(sched, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18);
    bus.submit(port, config.t);
    bus.submit(port, setting.t);
    bus.submit(port, descriptor.t);
    sched.runUntil(simusb::kFrameTime);
    out.bulk(sched, 0x01, {0xDE, 0xAD});
    in.bulk(sched, 0x81, usbtest::Bytes(512));
    iso.iso(sched, 0x82, bus.frameNumber() + 2, 8, 1024);  // 24 bytes come in each microframe
    late.iso(sched, 0x82, bus.frameNumber(), 8, 1024);     // its first microframe has begun
    isoOut.iso(sched, 0x06, bus.frameNumber() + 2, 8, 0);
    isoOut.data.assign(8 * 36, 0x5A);
    for (uint32_t i = 0; i < 8; ++i) isoOut.packets[i] = {i * 36, 0, -1};  // 36 bytes each, back to back
    isoOut.t.buffer = isoOut.data.data();
    isoOut.t.length = static_cast<uint32_t>(isoOut.data.size());
    for (usbtest::Xfer* x : {&out, &in, &iso, &late, &isoOut}) bus.submit(port, x->t);
    dev.port->queueBulkIn(0x81, {1, 2, 3});
    sched.runAll();
    bus.stopTrace();

    const std::string fields =
        run("tshark -r " + path +
            " -T fields -E separator='|' -E aggregator=, -e usb.urb_type -e usb.transfer_type"
            " -e usb.endpoint_address -e usb.urb_status -e usb.urb_len -e usb.data_len"
            " -e usb.transfer_flags.dir_in -e usb.iso.error_count -e usb.iso.numdesc -e usb.iso.iso_status"
            " -e usb.iso.iso_off -e usb.iso.iso_len 2>/dev/null");
    std::istringstream lines(fields);
    std::map<std::string, int> count;
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) {
        ++records;
        ++count[line];
    }
    // tshark names both the URB's packet count and the descriptors captured "numdesc"; a record
    // without descriptors shows the latter as 0.
    const std::string inOffsets = "0,1024,2048,3072,4096,5120,6144,7168";
    const std::string outOffsets = "0,36,72,108,144,180,216,252";
    const std::map<std::string, int> expected = {
        // Control: OUT without data, and IN whose 18 bytes come back with the completion.
        {"'S'|0x02|0x00|-115|0|0|0||0|||", 2},
        {"'C'|0x02|0x00|0|0|0|0||0|||", 2},
        {"'S'|0x02|0x80|-115|18|0|1||0|||", 1},
        {"'C'|0x02|0x80|0|18|18|1||0|||", 1},
        // Bulk: OUT data at submission only; IN asks for 512 and brings 3.
        {"'S'|0x03|0x01|-115|2|2|0||0|||", 1},
        {"'C'|0x03|0x01|0|2|0|0||0|||", 1},
        {"'S'|0x03|0x81|-115|512|0|1||0|||", 1},
        {"'C'|0x03|0x81|0|3|3|1||0|||", 1},
        // Isochronous IN: packets asked for 1024 bytes each (not done: -18), 24 came in each; the
        // data runs to the end of the last packet (7168 + 24) after the 8 descriptors (128 bytes).
        {"'S'|0x00|0x82|-115|8192|128|1|0|8,8|" + std::string("-18,-18,-18,-18,-18,-18,-18,-18|") +
             inOffsets + "|1024,1024,1024,1024,1024,1024,1024,1024",
         2},
        {"'C'|0x00|0x82|0|192|7320|1|0|8,8|0,0,0,0,0,0,0,0|" + inOffsets + "|24,24,24,24,24,24,24,24", 1},
        // The late one: its first packet missed its microframe; the URB itself succeeded.
        {"'C'|0x00|0x82|0|168|7320|1|1|8,8|-18,0,0,0,0,0,0,0|" + inOffsets + "|0,24,24,24,24,24,24,24", 1},
        // Isochronous OUT: the data goes with the submission; the completion shows each packet's length.
        {"'S'|0x00|0x06|-115|288|416|0|0|8,8|-18,-18,-18,-18,-18,-18,-18,-18|" + outOffsets +
             "|36,36,36,36,36,36,36,36",
         1},
        {"'C'|0x00|0x06|0|288|128|0|0|8,8|0,0,0,0,0,0,0,0|" + outOffsets + "|36,36,36,36,36,36,36,36", 1},
    };
    EXPECT_EQ(count, expected) << fields;
    EXPECT_EQ(records, 16);
    EXPECT_EQ(run("tshark -r " + path + " -Y _ws.malformed 2>/dev/null"), "");
    std::filesystem::remove(path);
}

TEST(Trace, AFileThatCannotBeCreatedIsReportedByName) {
    usbtest::QueueScheduler sched;
    simusb::Bus bus{sched};
    std::string why;
    EXPECT_FALSE(bus.startTrace("/nonexistent-dir/x.pcap", why));
    EXPECT_NE(why.find("/nonexistent-dir/x.pcap"), std::string::npos);
}

}  // namespace
