// What the program does first, before anything opens a descriptor or writes
// to the log.
//
// - Descriptors 0, 1 and 2 that are closed get /dev/null. Otherwise the next
//   descriptors opened (the loop's eventfd, the Info.plist watch) would take
//   their numbers, and log lines for standard error would go wherever
//   descriptor 2 then points.
// - SIGPIPE is ignored: with standard error on a pipe whose reader has gone,
//   a log line is lost, never the process. Programs the process starts get
//   every signal back at its default (PosixSpawn.h asks for that).
//
// Call once, at the top of main, on the main thread.
#pragma once

namespace platform::linux_backend {

void prepareProcess();

} // namespace platform::linux_backend
