// GoogleTest glue for the machine: a fixture with a fresh machine per test whose verifier fails the
// running test on every violation. Header-only, for tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "control/machine.h"
#include "control/verifier.h"

namespace kmachine {

// Every violation on m becomes a failure of the running test (with the place and objects).
inline void failTestOnViolations(Machine& m) {
    m.verifier().setHandler([](const Violation& v) { ADD_FAILURE() << "verifier: " << v.text(); });
}

class MachineTest : public ::testing::Test {
  protected:
    // Override to give the machine another configuration.
    virtual Config machineConfig() { return {}; }
    void SetUp() override {
        machine_ = std::make_unique<Machine>(machineConfig());
        failTestOnViolations(*machine_);
    }
    // The machine's teardown checks run here, while the test can still fail.
    void TearDown() override { machine_.reset(); }
    Machine& machine() { return *machine_; }

    std::unique_ptr<Machine> machine_;
};

}  // namespace kmachine
