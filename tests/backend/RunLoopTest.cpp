// The main queue and timers on the real sd-event loop. Timing is checked only
// from below (work never runs early); upper bounds would make the tests flaky
// on a loaded machine.
#include "tests/backend/LinuxLoopFixture.h"

#include "platform/linux/TimerSdEvent.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::linux_backend::TimerSdEvent;
using tolvix::testing::LinuxLoopTest;

using RunLoopTest = LinuxLoopTest;

// Work is posted out of deadline order, with three entries at the same deadline. base is 20 ms
// ahead, so every named item is still in the future except "past".
TEST_F(RunLoopTest, RunsWorkInDeadlineOrderAndEqualDeadlinesInPostingOrder) {
    std::vector<std::string> order;
    auto record = [&order](std::string name) { return [&order, name] { order.push_back(name); }; };
    ASSERT_TRUE(runLoop([&] {
        const Time base = environment->now() + 20ms;
        environment->post(base + 30ms, record("c"));
        environment->post(base, record("a1"));
        environment->post(base + 10ms, record("b"));
        environment->post(base, record("a2"));
        // A deadline that is already gone makes the work due at once, so it runs ahead of all the
        // later deadlines.
        environment->post(environment->now() - 1s, record("past"));
        environment->post(base, record("a3"));
        environment->post(base + 40ms, [this] { stop(); });
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"past", "a1", "a2", "a3", "b", "c"}));
}

// Both the environment's clock and the steady clock must show at least 50 ms, so the work is not
// judged early by one clock alone.
TEST_F(RunLoopTest, WorkAfterADeadlineNeverRunsEarly) {
    const Time postedAt = environment->now();
    const auto steadyPostedAt = std::chrono::steady_clock::now();
    Time ranAt{};
    std::chrono::steady_clock::duration steadyElapsed{};
    ASSERT_TRUE(runLoop([&] {
        environment->post(postedAt + 50ms, [&] {
            ranAt = environment->now();
            steadyElapsed = std::chrono::steady_clock::now() - steadyPostedAt;
            stop();
        });
    }));
    EXPECT_GE(ranAt - postedAt, 50ms);
    EXPECT_GE(steadyElapsed, 50ms);
}

TEST_F(RunLoopTest, PostFromAnotherThreadWakesTheLoopAndRunsOnTheLoopThread) {
    // This test expects runLoop to run the loop on the calling thread, so work posted from the
    // other thread must run on this thread.
    const auto loopThread = std::this_thread::get_id();
    std::thread::id ranOn;
    std::thread poster;
    ASSERT_TRUE(runLoop([&] {
        // Nothing else is due, so the loop sleeps until the eventfd wakes it.
        poster = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            environment->post(environment->now(), [&] {
                ranOn = std::this_thread::get_id();
                stop();
            });
        });
    }));
    // The poster thread is joined only after the loop has returned, since it is started from
    // inside the loop.
    poster.join();
    EXPECT_EQ(ranOn, loopThread);
}

// There are 4 × 2000 = 8000 posts, and the 8000th run stops the loop. Only the order within each
// thread is checked. The interleaving between threads is left free. total is changed only by work
// that runs on the loop.
TEST_F(RunLoopTest, PostsFromManyThreadsAllRunAndKeepEachThreadsOrder) {
    constexpr int Threads = 4;
    constexpr int PostsPerThread = 2000;
    std::vector<std::vector<int>> seen(Threads);
    int total = 0;
    std::vector<std::thread> posters;
    ASSERT_TRUE(runLoop(
        [&] {
            for (int t = 0; t < Threads; ++t) {
                posters.emplace_back([&, t] {
                    for (int i = 0; i < PostsPerThread; ++i)
                        environment->post(environment->now(), [&, t, i] {
                            seen[t].push_back(i);
                            if (++total == Threads * PostsPerThread)
                                stop();
                        });
                });
            }
        },
        30s));
    for (auto& poster : posters)
        poster.join();
    for (int t = 0; t < Threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(PostsPerThread)) << "thread " << t;
        for (int i = 0; i < PostsPerThread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

// Work that keeps posting more work for "now" must not keep the loop from
// its other sources.
TEST_F(RunLoopTest, WorkThatRepostsItselfDoesNotStarveTimers) {
    bool chainGoing = true;
    bool chainWasGoingAtTick = false;
    Time chainStarted{};
    // Each run reposts the chain at now, so there is always work that is due.
    std::function<void()> chain = [&] {
        // Ends by itself after a while, so that a starving loop fails the
        // test instead of hanging it.
        if (environment->now() - chainStarted > 3s)
            chainGoing = false;
        if (chainGoing)
            environment->post(environment->now(), [&] { chain(); });
    };
    std::unique_ptr<platform::TimerBackend> timer;
    ASSERT_TRUE(runLoop([&] {
        chainStarted = environment->now();
        chain();
        // The one-shot 20 ms timer must fire while the chain is still reposting. It then ends the
        // chain and stops the loop.
        timer = environment->scheduleTimer(20ms, false, [&] {
            chainWasGoingAtTick = chainGoing;
            chainGoing = false;
            stop();
        });
    }));
    EXPECT_TRUE(chainWasGoingAtTick);
}

TEST_F(RunLoopTest, RepeatingTimerTicksAtItsIntervalAndKeepsItsTolerance) {
    std::vector<Time> ticks;
    std::unique_ptr<platform::TimerBackend> timer;
    Time scheduledAt{};
    std::uint64_t accuracyDefault = 0, accuracyHour = 0, accuracyZero = 0;
    ASSERT_TRUE(runLoop([&] {
        scheduledAt = environment->now();
        timer = environment->scheduleTimer(20ms, true, [&] {
            ticks.push_back(environment->now());
            if (ticks.size() == 3)
                stop();
        });
        // dynamic_cast on a reference throws std::bad_cast if the backend is not a TimerSdEvent.
        auto& sdTimer = dynamic_cast<TimerSdEvent&>(*timer);
        accuracyDefault = sdTimer.accuracyMicroseconds();
        timer->setTolerance(600s);
        accuracyHour = sdTimer.accuracyMicroseconds();
        timer->setTolerance(0s);
        accuracyZero = sdTimer.accuracyMicroseconds();
    }));
    // sd-event reads an accuracy of 0 as 250 ms: no tolerance must become 1 µs.
    EXPECT_EQ(accuracyDefault, 1u);
    // A tolerance of 600 s is 600 × 1,000,000 = 600,000,000 µs.
    EXPECT_EQ(accuracyHour, 600'000'000u);
    EXPECT_EQ(accuracyZero, 1u);
    ASSERT_EQ(ticks.size(), 3u);
    for (std::size_t i = 0; i < ticks.size(); ++i)
        EXPECT_GE(ticks[i] - scheduledAt, 20ms * static_cast<int>(i + 1)) << "tick " << i;
}

// Within the 150 ms window, the repeating timer would tick many times if destroying it did not
// stop it.
TEST_F(RunLoopTest, TimerStopsWhenDestroyedAndAOneShotTimerFiresOnce) {
    int repeatingTicks = 0, oneShotTicks = 0, neverTicks = 0;
    std::unique_ptr<platform::TimerBackend> repeating, oneShot, never;
    ASSERT_TRUE(runLoop([&] {
        repeating = environment->scheduleTimer(10ms, true, [&] {
            // Destroyed from inside its own tick.
            if (++repeatingTicks == 2)
                repeating.reset();
        });
        oneShot = environment->scheduleTimer(10ms, false, [&] { ++oneShotTicks; });
        never = environment->scheduleTimer(10ms, true, [&] { ++neverTicks; });
        // This timer is destroyed before the loop ever runs, so it must never tick.
        never.reset();
        environment->post(environment->now() + 150ms, [this] { stop(); });
    }));
    EXPECT_EQ(repeatingTicks, 2);
    EXPECT_EQ(oneShotTicks, 1);
    EXPECT_EQ(neverTicks, 0);
}

// The shared_ptr token counts how many copies of the work closure are still alive.
TEST(RunLoopLifetimeTest, WorkStillWaitingWhenTheEnvironmentGoesIsReleasedUnrun) {
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        auto environment = platform::linux_backend::LinuxEnvironment::create();
        environment->post(environment->now() + 1h, [token, &ran] { ran = true; });
        // A use count of 2 means the environment holds the posted closure.
        EXPECT_EQ(token.use_count(), 2);
    }
    // The count is back to 1 after the environment is destroyed, so the closure was released
    // without running.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ran);
}

} // namespace
