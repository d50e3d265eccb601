// The libFuzzer entry point of one fuzz executable; the build names the
// target it calls (TOLVIX_FUZZ_TARGET, one of fuzz/FuzzTargets.h).
#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tolvix::fuzzing::TOLVIX_FUZZ_TARGET(data, size);
    return 0;
}
