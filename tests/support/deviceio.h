// A buffered I/O control as an application issues it, shared by the fixtures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/devio.h"
#include "iodeadline.h"

namespace testio {

// Result of one I/O control as the application sees it.
struct IoResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<uint8_t> output;  // the bytes the driver reported, cut to them
};

// A synchronous I/O control on hFile. The output buffer starts as 0xEE, so bytes the driver
// reports without writing them show. A control never completed ends the test by its deadline.
inline IoResult ioctl(HANDLE hFile, ULONG code, const std::vector<uint8_t>& input, size_t outputLength) {
    std::vector<uint8_t> in = input;
    IoResult result;
    result.output.assign(outputLength, 0xEE);
    DWORD nBytes = 0;
    IoDeadline deadline(code);
    BOOL ok = DeviceIoControl(hFile, code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                              outputLength == 0 ? nullptr : result.output.data(), DWORD(outputLength),
                              &nBytes, nullptr);
    result.status = ok ? STATUS_SUCCESS : GetLastNtStatus();
    EXPECT_LE(nBytes, outputLength);
    result.output.resize(ok ? std::min<size_t>(nBytes, outputLength) : 0);
    return result;
}

}  // namespace testio
