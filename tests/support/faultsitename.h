// Test names for suites instantiated over fault-injection sites ("wdf.device.create" names its
// case wdf_device_create).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

struct FaultSiteName {
    std::string operator()(const testing::TestParamInfo<const char*>& info) const {
        std::string name = info.param;
        for (char& c : name)
            if (c == '.') c = '_';
        return name;
    }
};

}  // namespace testsupport
