// The platform's internal mutexes: the machine's thread enters them alone while no other thread
// uses them, a thread arriving meanwhile is held until it has left, and from then on the mutex
// excludes both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "control/internalmutex.h"
#include "control/testing.h"

namespace kmachine {
namespace {

class InternalMutexTest : public MachineTest {};

void waitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

TEST_F(InternalMutexTest, AThreadArrivingWhileTheMachinesThreadIsInsideIsHeldUntilItLeaves) {
    InternalMutex inside;
    InternalMutex other;  // another mutex: the arriving thread waits for every section alone
    int shared = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> entered{false};
    std::thread arriving;
    {
        std::lock_guard g(inside);
        arriving = std::thread([&] {
            started = true;
            std::lock_guard g2(other);
            entered = true;
            EXPECT_EQ(shared, 1);
        });
        waitFor(started);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(entered.load());
        shared = 1;
    }
    arriving.join();
    EXPECT_TRUE(entered.load());
}

TEST_F(InternalMutexTest, OnceAnotherThreadHasUsedOneTheMachinesThreadTakesTheMutex) {
    InternalMutex m;
    int shared = 0;
    std::atomic<bool> holding{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        {
            std::lock_guard g(m);
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            shared = 1;
        }
        waitFor(done);  // still alive, still counted
        std::lock_guard g(m);
        shared = 3;
    });
    waitFor(holding);
    {
        std::lock_guard g(m);
        EXPECT_EQ(shared, 1);  // the section waited for the other thread's
        shared = 2;
    }
    done = true;
    other.join();
    std::lock_guard g(m);
    EXPECT_EQ(shared, 3);
}

}  // namespace
}  // namespace kmachine
