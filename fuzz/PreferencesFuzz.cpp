/*
 * libFuzzer entry point that hands each input to the preferences target.
 */
#include "fuzz/CheckerFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tolvix::fuzzing::preferences(data, size);
    return 0;
}
