/*
 * Builds posix_spawn attributes and file actions in a SpawnSettings object, then starts the
 * program with argument and environment lists turned into null-terminated pointer arrays. Each
 * setup call runs only while the earlier ones returned 0, and the first nonzero result is returned
 * before anything starts.
 */
#include "platform/linux/PosixSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace platform::linux_backend {

namespace {

// Owns both posix_spawn objects, so the destructor releases them on every return path; copying is
// deleted so they are never destroyed twice.
struct SpawnSettings {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSettings() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

} // namespace

int spawnProgram(const std::string& path, const std::vector<std::string>& arguments,
                 const SpawnOptions& options, pid_t& pid) {
    SpawnSettings settings;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Without these flags the signal mask and default set stored below would be ignored.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession)
        flags |= POSIX_SPAWN_SETSID;
    int r = posix_spawnattr_setflags(&settings.attributes, flags);
    if (r == 0)
        r = posix_spawnattr_setsigmask(&settings.attributes, &none);
    if (r == 0)
        r = posix_spawnattr_setsigdefault(&settings.attributes, &all);
    if (r == 0)
        r = posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                             0);
    if (r == 0 && options.standardOutput >= 0)
        r = posix_spawn_file_actions_adddup2(&settings.actions, options.standardOutput,
                                             STDOUT_FILENO);
    if (r == 0 && options.standardErrorToNull)
        r = posix_spawn_file_actions_addopen(&settings.actions, STDERR_FILENO, "/dev/null",
                                             O_WRONLY, 0);
    if (r == 0)
        r = posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
    if (r != 0)
        return r;

    // These pointers borrow from `arguments`, which outlives the posix_spawn call; the trailing
    // nullptr ends the array.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
        for (const std::string& entry : *options.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    return posix_spawn(&pid, path.c_str(), &settings.actions, &settings.attributes, argv.data(),
                       options.environment ? envp.data() : environ);
}

} // namespace platform::linux_backend
