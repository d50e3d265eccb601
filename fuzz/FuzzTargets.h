// What the program reads from outside, as fuzz targets: each takes arbitrary
// bytes and must end without a crash, a hang or a leak, whatever they are.
// The libFuzzer executables (FuzzEntry.cpp) and the unit tier's replay of the
// corpora in fuzz/corpus/ both call these.
//
// Thread-safety: one call at a time (the file-based targets share a folder).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvix::fuzzing {

using Target = void (*)(const std::uint8_t* data, std::size_t size);

// The bytes as the host's Info.plist, compared against a fixed build.
void buildComparison(const std::uint8_t* data, std::size_t size);

// The bytes as the shared preferences file, read the way the checker does:
// the skipped build as a string, the check interval as a number.
void preferences(const std::uint8_t* data, std::size_t size);

// The bytes as a feed: parsed, and the newest item chosen.
void feedParser(const std::uint8_t* data, std::size_t size);

// The bytes as a bundle's Info.plist file on disk, read through the bounded
// file reader and parsed, as a bundle is opened (the host's, a running one's).
void infoPlistFile(const std::uint8_t* data, std::size_t size);

// The bytes as the host's UpkeepFeedURL: parsed as a URL and judged by the
// engine's start, which must either start or refuse with an error.
void feedURL(const std::uint8_t* data, std::size_t size);

// Linux-backend targets (FuzzTargetsLinux.cpp, replayed by the backend tier).

// The bytes as what /proc gives for a process: its command line (arguments
// ending in NULs) and its exe link's target, and the bundle each names.
void procEntries(const std::uint8_t* data, std::size_t size);

// The bytes as the body of a message on the session bus: a signature of basic
// types and their values, read by every reader of what the checker receives
// (a click, an activation token, a closed notification, the answer to
// Notify, a Post signal).
void busMessages(const std::uint8_t* data, std::size_t size);

} // namespace tolvix::fuzzing
