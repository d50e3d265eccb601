// Where the Linux environment finds the main bundle: from the path the
// program was started from, once, at start. The real cases run a small
// program copied into bundle layouts; the path rule itself is also checked
// in-process.
#include "tests/support/Fixtures.h"

#include "platform/linux/LinuxEnvironment.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tolvix::testing::TemporaryDirectory;

// A started program with pipes to its standard input and output, started by
// `executable` as given (relative to `workingDirectory` when that is given).
class Program {
  public:
    Program(const fs::path& executable, std::vector<std::string> arguments,
            const fs::path& workingDirectory = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        std::vector<std::string> args{executable.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int r = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (r != 0)
            throw std::runtime_error("posix_spawn failed: " + std::to_string(r));
    }
    ~Program() {
        closeInput();
        ::close(output_);
        if (pid_ > 0)
            wait();
    }

    std::string readLine() {
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void writeLine(std::string_view text) {
        std::string line = std::string(text) + "\n";
        ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void closeInput() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Copies the printing program to `directory` and returns its new path.
fs::path installProgram(const fs::path& directory) {
    fs::create_directories(directory);
    fs::path target = directory / "PrintMainBundle";
    fs::copy_file(TOLVIX_PRINT_MAIN_BUNDLE, target);
    return target;
}

platform::PropertyList::Dictionary infoWithBuild(std::string build) {
    return {{"CFBundleIdentifier", "com.example.printer"}, {"CFBundleVersion", std::move(build)}};
}

TEST(MainBundleTest, ProgramInsideABundleFindsTheBundle) {
    TemporaryDirectory directory;
    const fs::path root = fs::canonical(directory.path());
    tolvix::testing::writePlist(root / "X.app" / "Contents" / "Info.plist",
                                platform::PropertyList(infoWithBuild("77")));
    Program program(installProgram(root / "X.app" / "Contents" / "MacOS"), {});
    EXPECT_EQ(program.readLine(), (root / "X.app").string());
    EXPECT_EQ(program.readLine(), "77");
    EXPECT_EQ(program.wait(), 0);
}

TEST(MainBundleTest, ProgramOutsideABundleFindsItsDirectory) {
    TemporaryDirectory directory;
    const fs::path root = fs::canonical(directory.path());
    Program program(installProgram(root / "bin"), {});
    EXPECT_EQ(program.readLine(), (root / "bin").string());
    EXPECT_EQ(program.readLine(), "(none)");
    EXPECT_EQ(program.wait(), 0);
}

// An installer moves the folder the program runs from; the program still
// knows the location it started at, even when it first asks afterwards.
TEST(MainBundleTest, BundleRenamedWhileRunningKeepsTheStartLocation) {
    TemporaryDirectory directory;
    const fs::path root = fs::canonical(directory.path());
    tolvix::testing::writePlist(root / "X.app" / "Contents" / "Info.plist",
                                platform::PropertyList(infoWithBuild("77")));
    Program program(installProgram(root / "X.app" / "Contents" / "MacOS"), {"--wait"});
    ASSERT_EQ(program.readLine(), "ready");
    fs::rename(root / "X.app", root / "Y.app");
    program.writeLine("go");
    EXPECT_EQ(program.readLine(), (root / "X.app").string());
    // Nothing lies at the old location any more, so there is no Info dictionary.
    EXPECT_EQ(program.readLine(), "(none)");
    EXPECT_EQ(program.wait(), 0);
}

// Started by a path with a link on the way, the program keeps that path: a
// versioned install behind a "current" link, or a bundle whose executable is
// a link to a binary elsewhere, is the bundle it was started in. A path that
// names another file than the one running falls back to the running one.
TEST(MainBundleTest, StartedByAPathThatKeepsItsLinks) {
    TemporaryDirectory directory;
    const fs::path root = fs::canonical(directory.path());
    // root/v1/X.app (build 77) holds the program; root/current -> v1.
    tolvix::testing::writePlist(root / "v1" / "X.app" / "Contents" / "Info.plist",
                                platform::PropertyList(infoWithBuild("77")));
    const fs::path program = installProgram(root / "v1" / "X.app" / "Contents" / "MacOS");
    fs::create_directory_symlink("v1", root / "current");
    // root/Y.app (build 88): its executable is a link to a copy in root/bin.
    tolvix::testing::writePlist(root / "Y.app" / "Contents" / "Info.plist",
                                platform::PropertyList(infoWithBuild("88")));
    fs::create_directories(root / "Y.app" / "Contents" / "MacOS");
    fs::create_symlink(installProgram(root / "bin"),
                       root / "Y.app" / "Contents" / "MacOS" / "PrintMainBundle");
    // root/deep -> v1/X.app/Contents: "deep/../Contents" is v1/X.app/Contents
    // to the kernel, but root/Contents by the text, where another copy lies.
    fs::create_directory_symlink(fs::path("v1") / "X.app" / "Contents", root / "deep");
    installProgram(root / "Contents" / "MacOS");
    // A script in root/Z.app run by the program in v1.
    const fs::path script = root / "Z.app" / "Contents" / "MacOS" / "script";
    tolvix::testing::writeFile(script, "#!" + program.string() + "\n");
    fs::permissions(script, fs::perms::owner_all);

    struct Case {
        const char* name;
        fs::path started;
        fs::path bundle;
        const char* build;
    };
    const Case cases[] = {
        {"through a folder link",
         root / "current" / "X.app" / "Contents" / "MacOS" / "PrintMainBundle",
         root / "current" / "X.app", "77"},
        {"relative, through a folder link",
         fs::path("current") / "X.app" / "Contents" / "MacOS" / "PrintMainBundle",
         root / "current" / "X.app", "77"},
        {"an executable that is a link to a binary elsewhere",
         root / "Y.app" / "Contents" / "MacOS" / "PrintMainBundle", root / "Y.app", "88"},
        {"'..' after a link", root / "deep" / ".." / "Contents" / "MacOS" / "PrintMainBundle",
         root / "v1" / "X.app", "77"},
        {"a script run by the program", script, root / "v1" / "X.app", "77"},
    };
    for (const Case& c : cases) {
        Program started(c.started, {}, root);
        EXPECT_EQ(started.readLine(), c.bundle.string()) << c.name;
        EXPECT_EQ(started.readLine(), c.build) << c.name;
        EXPECT_EQ(started.wait(), 0) << c.name;
    }
}

TEST(MainBundleTest, LocationFromAnExecutablePath) {
    struct Case {
        const char* executable;
        const char* bundle;
    };
    const Case cases[] = {
        {"/a/X.app/Contents/MacOS/exe", "/a/X.app"},
        {"/a/Tolvix Updates.app/Contents/MacOS/Tolvix Updates", "/a/Tolvix Updates.app"},
        {"/a/bin/exe", "/a/bin"},
        {"/a/X.app/Contents/exe", "/a/X.app/Contents"},
        {"/a/X.app/MacOS/exe", "/a/X.app/MacOS"},
        {"/a/X.app/Contents/MacOS/tools/exe", "/a/X.app/Contents/MacOS/tools"},
        {"/a/X.app/Contents/./MacOS/exe", "/a/X.app"},
    };
    for (const Case& c : cases) {
        auto environment = platform::linux_backend::LinuxEnvironment::create(
            {.executablePath = fs::path(c.executable)});
        EXPECT_EQ(environment->mainBundleURL().path(), c.bundle) << c.executable;
    }
}

} // namespace
