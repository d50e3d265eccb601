// The sample host application's executable. It does what the tests and the
// demo need to see of a host being opened: it prints the arguments it was
// started with and, when TOLVIX_HOST_RECORD names a file, appends them there,
// one line per start with the arguments separated by tabs.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += '\t';
        line += argv[i];
    }
    std::printf("Tolvix started with: %s\n", line.c_str());
    if (const char* record = std::getenv("TOLVIX_HOST_RECORD")) {
        if (FILE* file = std::fopen(record, "a")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }
    return 0;
}
