// The test helpers themselves, where a fault in them would let other tests
// pass that should not.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testutil.h"

using testutil::eventually;

namespace {

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// eventually's limit is time, whatever each check costs: a check that takes
// 200 ms gets about five tries in one second, not fifty polls' worth of time.
TEST(TestUtil, EventuallyWaitsByTimeNotByPolls) {
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(eventually(
        [&] {
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        1));
    double took = since(start);
    EXPECT_GE(took, 1.0) << "gave up before its time";
    EXPECT_LT(took, 4.0) << "waited " << took << " s for a 1 s limit";
    EXPECT_LE(calls, 8);

    // A condition that comes true within the time is seen.
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return since(start) > 0.3; }, 2));
    EXPECT_LT(since(start), 2.0);
}
