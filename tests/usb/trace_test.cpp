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

TEST(Trace, TsharkReadsEverySubmissionAndCompletion) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    // The process id keeps test processes running at the same time from writing to the same
    // capture.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("usb_trace_" + std::to_string(getpid()) + ".pcap"))
            .string();

    usbtest::QueueScheduler sched;
    simusb::Bus bus{sched};
    std::string why;
    ASSERT_TRUE(bus.startTrace(path, why)) << why;
    usbtest::TestDevice dev;
    const simusb::PortId port = bus.plug(dev);
    usbtest::Xfer config, setting, out, in, iso;
    config.control(sched, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0);
    setting.control(sched, 0x01, USB_REQUEST_SET_INTERFACE, 1, 0, 0);
    bus.submit(port, config.t);
    bus.submit(port, setting.t);
    // Endpoints 0x01, 0x81 and 0x82 exist only in setting 1, so the two requests get one frame
    // time before anything is submitted to those endpoints.
    sched.runUntil(simusb::kFrameTime);
    out.bulk(sched, 0x01, {0xDE, 0xAD});
    in.bulk(sched, 0x81, usbtest::Bytes(512));
    // Eight packets of 1024 bytes give the length of 8192 expected below.
    iso.iso(sched, 0x82, bus.frameNumber() + 2, 8, 1024);
    bus.submit(port, out.t);
    bus.submit(port, in.t);
    bus.submit(port, iso.t);
    // The bulk IN transfer has room for 512 bytes but gets 3, so its completion must show the
    // actual length.
    dev.port->queueBulkIn(0x81, {1, 2, 3});
    sched.runAll();
    bus.stopTrace();

    const std::string fields = run("tshark -r " + path +
                                   " -T fields -E separator=, -e usb.urb_type -e usb.transfer_type"
                                   " -e usb.endpoint_address -e usb.urb_len -e usb.iso.numdesc 2>/dev/null");
    std::istringstream lines(fields);
    std::map<std::string, int> count;
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) {
        ++records;
        // Counting whole lines makes the checks independent of record order; a line that never
        // appeared reads as 0.
        ++count[line];
    }
    EXPECT_EQ(records, 10) << fields;                         // five transfers, each submitted and completed
    EXPECT_EQ(count["'S',0x02,0x00,0,0"], 2) << fields;       // the two standard requests
    EXPECT_EQ(count["'S',0x03,0x01,2,0"], 1) << fields;       // bulk OUT with its 2 bytes
    EXPECT_EQ(count["'C',0x03,0x81,3,0"], 1) << fields;       // bulk IN came back with 3
    EXPECT_EQ(count["'S',0x00,0x82,8192,8,8"], 1) << fields;  // isochronous IN, 8 packets
    EXPECT_EQ(count["'C',0x00,0x82,8192,8,8"], 1) << fields;
    // The filter prints only packets that tshark marks as malformed, so no output means none were
    // found.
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
