// The checker's inputs that come from outside, as fuzz targets: the host's
// Info.plist as read by the build comparison, and the shared preferences file
// as read for the skipped build and the check interval. The libFuzzer entry
// points and the corpus replay in the unit tests both call these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvix::fuzzing {

// Compares arbitrary bytes as the host's Info.plist against a fixed build.
void buildComparison(const std::uint8_t* data, std::size_t size);

// Reads arbitrary bytes as the shared preferences file, the way the checker
// does: the skipped build as a string, the check interval as a number.
void preferences(const std::uint8_t* data, std::size_t size);

} // namespace tolvix::fuzzing
