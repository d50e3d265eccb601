#include "fuzz/FuzzTargets.h"

#include "platform/linux/ExecutableBundle.h"

#include <cstdlib>
#include <string_view>

namespace tolvix::fuzzing {

namespace {

// Whatever a path names, its bundle lies on the path itself.
void checkBundleOf(std::string_view path) {
    auto bundle = platform::linux_backend::bundleOfExecutable(std::filesystem::path(path));
    if (bundle && !std::string_view(path).starts_with(bundle->native()))
        std::abort();
    (void)platform::linux_backend::bundleDirectoryFor(std::filesystem::path(path));
}

} // namespace

void procEntries(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto first = platform::linux_backend::firstCommandLineArgument(text)) {
        if (first->empty() || first->find('\0') != std::string_view::npos ||
            !text.starts_with(*first))
            std::abort();
        checkBundleOf(*first);
    }
    const std::string_view target = text.substr(0, text.find('\0'));
    if (auto kept = platform::linux_backend::withoutDeletedMark(target)) {
        if (!target.starts_with(*kept))
            std::abort();
        checkBundleOf(*kept);
    }
    checkBundleOf(target);
}

} // namespace tolvix::fuzzing
