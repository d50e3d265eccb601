// A fresh Linux environment per test, installed for the test's duration, and
// a bounded run of its loop. A loop runs once (sd-event cannot restart an
// ended loop), so a test does all its steps inside one run.
#pragma once

#include "platform/Environment.h"
#include "platform/linux/LinuxEnvironment.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace tolvix::testing {

class LinuxLoopTest : public ::testing::Test {
  protected:
    using Time = platform::dispatch::Time;

    // Runs `firstWork`, then the loop until stop() or until `limit` has
    // passed. Returns false when the limit ended the run.
    bool runLoop(platform::OnceClosure firstWork, Time limit = std::chrono::seconds(5)) {
        bool timedOut = false;
        environment->post(environment->now() + limit, [this, &timedOut] {
            timedOut = true;
            environment->stop(1);
        });
        environment->runMainLoop(std::move(firstWork));
        return !timedOut;
    }
    void stop() { environment->stop(0); }

    std::unique_ptr<platform::linux_backend::LinuxEnvironment> environment =
        platform::linux_backend::LinuxEnvironment::create();
    platform::ScopedEnvironment installed{*environment};
};

} // namespace tolvix::testing
