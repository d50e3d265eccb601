// The sample host application's executable. It does what the tests and the
// demo need to see of a host being opened: it prints the arguments it was
// started with and, when TOLVIX_HOST_RECORD names a file, appends them there,
// one line per start with the arguments separated by tabs. When
// TOLVIX_HOST_ENVIRONMENT_RECORD names a file, it appends there, one line per
// start, the activation variables it was given, tab-separated, each as
// NAME=value or "NAME unset".
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void appendLine(const char* variable, const std::string& line) {
    if (const char* path = std::getenv(variable)) {
        if (FILE* file = std::fopen(path, "a")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += '\t';
        line += argv[i];
    }
    std::printf("Tolvix started with: %s\n", line.c_str());
    appendLine("TOLVIX_HOST_RECORD", line);

    std::string activation;
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        if (!activation.empty())
            activation += '\t';
        const char* value = std::getenv(name);
        activation += value ? std::string(name) + "=" + value : std::string(name) + " unset";
    }
    appendLine("TOLVIX_HOST_ENVIRONMENT_RECORD", activation);
    return 0;
}
