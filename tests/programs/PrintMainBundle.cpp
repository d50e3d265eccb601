// Installs the Linux environment and prints the main bundle's path and its
// CFBundleVersion ("(none)" when there is none), one per line. With --wait it
// first prints "ready" and waits for a line on standard input before it asks
// for the main bundle, so that a test can move the program's folder meanwhile.
#include "platform/Environment.h"
#include "platform/Foundation.h"
#include "platform/linux/LinuxEnvironment.h"

#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    auto environment = platform::linux_backend::LinuxEnvironment::create();
    platform::ScopedEnvironment installed(*environment);

    if (argc > 1 && std::string_view(argv[1]) == "--wait") {
        std::cout << "ready" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }
    auto bundle = platform::Bundle::mainBundle();
    const platform::PropertyList* version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
    std::cout << bundle->bundlePath() << '\n'
              << (version && version->isString() ? *version->string() : "(none)") << std::endl;
    return 0;
}
