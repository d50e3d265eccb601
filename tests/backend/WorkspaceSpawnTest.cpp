// Opening a URL with an application bundle: the bundle's executable is
// started without a shell, detached, with the URL as its one argument and the
// click's activation token, moved into a scope of its own when a service
// manager answers, and reaped; every failure reaches the completion, which
// always runs later.
#include "platform/linux/LinuxServices.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/backend/LinuxLoopFixture.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ScopedVariables.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Error;
using platform::RunningApplication;
using platform::URL;
using platform::linux_backend::ActivationContext;
using platform::linux_backend::BusPtr;
using platform::linux_backend::openURLsSpawn;
using platform::linux_backend::SessionBus;
using platform::linux_backend::SlotPtr;
using tolvix::testing::pollUntil;
using tolvix::testing::processExists;

const URL CheckURL = *URL::URLWithString("tolvix-updates:check");

// A host bundle made from the sample host, under an identifier of its own.
// Not the real host's identifier: a running copy of it would make every
// checker on the machine (other test tiers included) refuse its checks.
platform::PropertyList::Dictionary spawnedHostInfo() {
    auto info = tolvix::testing::hostInfo();
    info["CFBundleIdentifier"] = "com.example.tolvix-test.spawned";
    return info;
}

struct Outcome {
    int calls = 0;
    bool called = false;
    std::optional<RunningApplication> application;
    std::optional<Error> error;
};

class WorkspaceSpawnTest : public tolvix::testing::LinuxLoopTest {
  protected:
    WorkspaceSpawnTest() { variables.set("TOLVIX_HOST_RECORD", record); }

    // A bundle at `bundle` with `info` and, unless `executable` is empty, a
    // copy of `program` at Contents/MacOS/<executable>.
    static void makeBundle(const fs::path& bundle, const platform::PropertyList::Dictionary& info,
                           const std::string& executable = "Tolvix",
                           const fs::path& program = TOLVIX_SAMPLE_HOST) {
        fs::create_directories(bundle / "Contents" / "MacOS");
        tolvix::testing::writePlist(bundle / "Contents" / "Info.plist", info);
        if (!executable.empty())
            fs::copy_file(program, bundle / "Contents" / "MacOS" / executable);
    }

    // Opens the check URL with `bundle`, `bus`, `configuration` and
    // `activation`; records whether the completion ran inside the call (it
    // must not).
    void open(const fs::path& bundle, Outcome& outcome, bool& synchronous) {
        openURLsSpawn(
            environment->loop(), bus, {CheckURL}, URL::fileURLWithPath(bundle.string()),
            configuration,
            [&outcome](std::optional<RunningApplication> application, std::optional<Error> error) {
                outcome = {outcome.calls + 1, true, std::move(application), std::move(error)};
            },
            activation);
        synchronous = outcome.called;
    }

    // Opens on the loop and runs it until the completion has come and the
    // started program (if any) has ended; false when the loop timed out.
    bool openAndWaitForTheHostToEnd(const fs::path& bundle, Outcome& outcome, bool& synchronous) {
        return runLoop([&] {
            open(bundle, outcome, synchronous);
            pollUntil(
                [&] {
                    return outcome.called &&
                           (!outcome.application ||
                            !processExists(outcome.application->processIdentifier));
                },
                [&] { stop(); });
        });
    }

    tolvix::testing::TemporaryDirectory directory;
    std::string record = (directory.path() / "record.txt").string();
    tolvix::testing::ScopedVariables variables;
    std::shared_ptr<SessionBus> bus;
    platform::WorkspaceOpenConfiguration configuration;
    std::shared_ptr<const ActivationContext> activation;
};

TEST_F(WorkspaceSpawnTest, StartsTheExecutableWithTheURLAsItsOneArgumentAndReapsIt) {
    // Nothing in the path may be read by a shell.
    fs::path bundle =
        directory.path() / "Apps with 'single' \"double\" $HOME `id`; x" / "Tolvix.app";
    makeBundle(bundle, spawnedHostInfo());
    Outcome outcome;
    bool synchronous = true;
    ASSERT_TRUE(openAndWaitForTheHostToEnd(bundle, outcome, synchronous));
    EXPECT_FALSE(synchronous);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.application);
    EXPECT_GT(outcome.application->processIdentifier, 0);
    EXPECT_EQ(outcome.application->bundleIdentifier, "com.example.tolvix-test.spawned");
    EXPECT_EQ(outcome.application->bundleURL, URL::fileURLWithPath(bundle.string()));
    EXPECT_EQ(outcome.application->executableURL,
              URL::fileURLWithPath((bundle / "Contents" / "MacOS" / "Tolvix").string()));
    // The process is gone from /proc: it exited and was reaped, no zombie.
    EXPECT_EQ(tolvix::testing::readFile(record), "tolvix-updates:check\n");
}

TEST_F(WorkspaceSpawnTest, TheProgramStartsDetachedWithNothingOfOursButTheStandardStreams) {
    fs::path bundle = directory.path() / "Probe.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    tolvix::testing::writePlist(
        bundle / "Contents" / "Info.plist",
        platform::PropertyList::Dictionary{{"CFBundleExecutable", "probe"}});
    // Perl, not a shell: a shell resets the signal mask as it starts and
    // would hide an inherited one. The probe reports its blocked signals,
    // whether SIGUSR1 is ignored, its standard input, whether it leads a
    // session of its own, and whether descriptor 50 is open.
    fs::path probe = bundle / "Contents" / "MacOS" / "probe";
    tolvix::testing::writeFile(
        probe,
        "#!/usr/bin/perl\n"
        "open(my $out, '>', $ENV{TOLVIX_HOST_RECORD}) or die;\n"
        "open(my $st, '<', '/proc/self/status') or die;\n"
        "my %s = map { /^(\\w+):\\s*(\\S*)/ ? ($1, $2) : () } <$st>;\n"
        "print $out \"blocked=$s{SigBlk}\\n\";\n"
        "print $out 'usr1=', (hex($s{SigIgn}) & (1 << 9)) ? 'ignored' : 'default', \"\\n\";\n"
        "print $out 'stdin=', readlink('/proc/self/fd/0'), \"\\n\";\n"
        "open(my $stat, '<', '/proc/self/stat') or die;\n"
        "print $out 'leader=', ((split ' ', <$stat>)[5] == $$ ? 'yes' : 'no'), \"\\n\";\n"
        "print $out 'fd50=', (-e '/proc/self/fd/50' ? 'open' : 'closed'), \"\\n\";\n");
    fs::permissions(probe, fs::perms::owner_all);

    // What the program must not inherit: a descriptor without close-on-exec,
    // an ignored signal, and the loop's blocked SIGCHLD (already blocked).
    int leaked = ::dup2(STDERR_FILENO, 50);
    ASSERT_EQ(leaked, 50);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous);

    Outcome outcome;
    bool synchronous = true;
    ASSERT_TRUE(openAndWaitForTheHostToEnd(bundle, outcome, synchronous));
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(leaked);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(tolvix::testing::readFile(record), "blocked=0000000000000000\n"
                                                 "usr1=default\n"
                                                 "stdin=/dev/null\n"
                                                 "leader=yes\n"
                                                 "fd50=closed\n");
}

TEST_F(WorkspaceSpawnTest, EveryFailureReachesTheCompletionLater) {
    const fs::path root = directory.path();
    auto info = [](std::optional<platform::PropertyList> executable) {
        platform::PropertyList::Dictionary dictionary{
            {"CFBundleIdentifier", "com.example.tolvix-test.spawned"}};
        if (executable)
            dictionary.emplace("CFBundleExecutable", *executable);
        return dictionary;
    };
    makeBundle(root / "NoExecutableKey.app", info(std::nullopt), "");
    makeBundle(root / "WrongType.app", info(platform::PropertyList(7)), "");
    // A name leading out of Contents/MacOS to a program that would run.
    makeBundle(root / "Escapes.app", info(platform::PropertyList("../Tolvix")), "");
    fs::copy_file(TOLVIX_SAMPLE_HOST, root / "Escapes.app" / "Contents" / "Tolvix");
    makeBundle(root / "Missing.app", info(platform::PropertyList("Tolvix")), "");
    makeBundle(root / "NotExecutable.app", info(platform::PropertyList("Tolvix")));
    fs::permissions(root / "NotExecutable.app" / "Contents" / "MacOS" / "Tolvix",
                    fs::perms::owner_read | fs::perms::owner_write);

    auto path = [&](const char* name) { return (root / name).string(); };
    struct Case {
        std::string bundle;
        std::string description;
    };
    const std::vector<Case> cases = {
        {path("Nothing.app"), "no application at " + path("Nothing.app")},
        {path("NoExecutableKey.app"), "the application at " + path("NoExecutableKey.app") +
                                          " names no executable (CFBundleExecutable)"},
        {path("WrongType.app"), "the application at " + path("WrongType.app") +
                                    " names no executable (CFBundleExecutable)"},
        {path("Escapes.app"),
         "the application at " + path("Escapes.app") + " names no executable (CFBundleExecutable)"},
        {path("Missing.app"), "could not start " + path("Missing.app") +
                                  "/Contents/MacOS/Tolvix: No such file or directory"},
        {path("NotExecutable.app"), "could not start " + path("NotExecutable.app") +
                                        "/Contents/MacOS/Tolvix: Permission denied"},
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<bool> synchronous(cases.size(), true);
    ASSERT_TRUE(runLoop([&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            bool inside = true;
            open(cases[i].bundle, outcomes[i], inside);
            synchronous[i] = inside;
        }
        pollUntil(
            [&] {
                for (const Outcome& outcome : outcomes)
                    if (!outcome.called)
                        return false;
                return true;
            },
            [&] { stop(); });
    }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].bundle);
        EXPECT_FALSE(synchronous[i]);
        EXPECT_FALSE(outcomes[i].application);
        ASSERT_TRUE(outcomes[i].error);
        EXPECT_EQ(outcomes[i].error->localizedDescription(), cases[i].description);
    }
    EXPECT_FALSE(fs::exists(record)) << "a program was started";
}

// The program's activation variables: with a configuration that activates,
// the click's token, when there is one, replaces whatever we inherited;
// otherwise the program gets neither variable.
struct ActivationCase {
    const char* name;
    bool activates;
    bool context; // false: no activation context at all
    std::optional<std::string> token;
    bool inherited; // we were started with stale values of our own
    const char* recorded;
};

void PrintTo(const ActivationCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr const char* Unset = "XDG_ACTIVATION_TOKEN unset\tDESKTOP_STARTUP_ID unset";
constexpr const char* Token = "XDG_ACTIVATION_TOKEN=click-7\tDESKTOP_STARTUP_ID=click-7";

const ActivationCase activationCases[] = {
    {"TheClicksTokenIsHandedOn", true, true, "click-7", false, Token},
    {"TheClicksTokenReplacesOurOwn", true, true, "click-7", true, Token},
    {"WithoutATokenOurOwnIsNotHandedOn", true, true, std::nullopt, true, Unset},
    {"WithoutAContextOurOwnIsNotHandedOn", true, false, std::nullopt, true, Unset},
    {"AnEmptyTokenIsNone", true, true, "", true, Unset},
    {"NotActivatingHandsOnNoToken", false, true, "click-7", true, Unset},
};

class WorkspaceSpawnActivationTest : public WorkspaceSpawnTest,
                                     public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(WorkspaceSpawnActivationTest, TheProgramGetsTheClicksTokenOnly) {
    const ActivationCase& c = GetParam();
    const std::string environmentRecord = (directory.path() / "environment.txt").string();
    variables.set("TOLVIX_HOST_ENVIRONMENT_RECORD", environmentRecord);
    variables.set("XDG_ACTIVATION_TOKEN",
                  c.inherited ? std::optional<std::string>("ours-1") : std::nullopt);
    variables.set("DESKTOP_STARTUP_ID",
                  c.inherited ? std::optional<std::string>("ours-1") : std::nullopt);
    configuration.setActivates(c.activates);
    if (c.context)
        activation = std::make_shared<ActivationContext>(ActivationContext{c.token});
    fs::path bundle = directory.path() / "Tolvix.app";
    makeBundle(bundle, spawnedHostInfo());

    Outcome outcome;
    bool synchronous = true;
    ASSERT_TRUE(openAndWaitForTheHostToEnd(bundle, outcome, synchronous));
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(tolvix::testing::readFile(environmentRecord), std::string(c.recorded) + "\n");
    // Everything else of our environment still reaches it.
    EXPECT_EQ(tolvix::testing::readFile(record), "tolvix-updates:check\n");
}

INSTANTIATE_TEST_SUITE_P(Backend, WorkspaceSpawnActivationTest,
                         ::testing::ValuesIn(activationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in for the user's systemd manager on the test's private bus, served
// from the test's own loop: it owns org.freedesktop.systemd1 and records each
// StartTransientUnit call, answering with a job, or with an error when it
// refuses.
class FakeServiceManager {
  public:
    struct Call {
        std::string unit;
        std::string mode;
        std::vector<std::string> properties; // names, in order
        std::vector<std::uint32_t> pids;
        std::string description;
        std::string collectMode;
        unsigned auxiliaryUnits = 0;
    };

    FakeServiceManager(sd_event* loop, bool refuses) : refuses_(refuses) {
        sd_bus* raw = nullptr;
        if (sd_bus_open_user(&raw) < 0)
            return;
        bus_.reset(raw);
        sd_bus_slot* slot = nullptr;
        ready_ = sd_bus_attach_event(raw, loop, SD_EVENT_PRIORITY_NORMAL) >= 0 &&
                 sd_bus_add_object_vtable(raw, &slot, "/org/freedesktop/systemd1",
                                          "org.freedesktop.systemd1.Manager", Vtable, this) >= 0 &&
                 sd_bus_request_name(raw, "org.freedesktop.systemd1", 0) >= 0;
        slot_.reset(slot);
    }
    bool ready() const { return ready_; }
    std::vector<Call> calls;

  private:
    static int startTransientUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<FakeServiceManager*>(userdata);
        Call call;
        const char* unit = nullptr;
        const char* mode = nullptr;
        int r = sd_bus_message_read(m, "ss", &unit, &mode);
        if (r < 0)
            return r;
        call.unit = unit;
        call.mode = mode;
        if ((r = sd_bus_message_enter_container(m, 'a', "(sv)")) < 0)
            return r;
        while ((r = sd_bus_message_enter_container(m, 'r', "sv")) > 0) {
            const char* name = nullptr;
            if ((r = sd_bus_message_read(m, "s", &name)) < 0)
                return r;
            call.properties.push_back(name);
            const char* type = nullptr;
            if ((r = sd_bus_message_peek_type(m, nullptr, &type)) < 0)
                return r;
            std::string* text = std::strcmp(name, "Description") == 0   ? &call.description
                                : std::strcmp(name, "CollectMode") == 0 ? &call.collectMode
                                                                        : nullptr;
            if (std::strcmp(name, "PIDs") == 0 && std::strcmp(type, "au") == 0) {
                const void* pids = nullptr;
                std::size_t size = 0;
                if ((r = sd_bus_message_enter_container(m, 'v', "au")) < 0 ||
                    (r = sd_bus_message_read_array(m, 'u', &pids, &size)) < 0 ||
                    (r = sd_bus_message_exit_container(m)) < 0)
                    return r;
                const auto* first = static_cast<const std::uint32_t*>(pids);
                call.pids.assign(first, first + size / sizeof(std::uint32_t));
            } else if (text && std::strcmp(type, "s") == 0) {
                const char* value = nullptr;
                if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0)
                    return r;
                *text = value;
            } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
                return r;
            }
            if ((r = sd_bus_message_exit_container(m)) < 0)
                return r;
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        if ((r = sd_bus_message_enter_container(m, 'a', "(sa(sv))")) < 0)
            return r;
        while ((r = sd_bus_message_skip(m, "(sa(sv))")) > 0)
            ++call.auxiliaryUnits;
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        self->calls.push_back(std::move(call));
        if (self->refuses_)
            return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                                    "not for you");
        return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
    }

    static constexpr sd_bus_vtable Vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", startTransientUnit,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    bool refuses_;
    bool ready_ = false;
    BusPtr bus_;
    SlotPtr slot_;
};

// The started program is moved into a scope of its own when the user's
// manager answers; whatever the manager does, or when there is none, the open
// completes once, without an error, and the program runs.
struct ScopeCase {
    const char* name;
    enum class Bus { Connected, Unconnected, None } bus;
    enum class Manager { Answers, Refuses, Absent } manager;
};

void PrintTo(const ScopeCase& c, std::ostream* os) {
    *os << c.name;
}

const ScopeCase scopeCases[] = {
    {"ManagerAnswers", ScopeCase::Bus::Connected, ScopeCase::Manager::Answers},
    {"ManagerRefuses", ScopeCase::Bus::Connected, ScopeCase::Manager::Refuses},
    {"NoManagerOnTheBus", ScopeCase::Bus::Connected, ScopeCase::Manager::Absent},
    {"SessionBusUnreachable", ScopeCase::Bus::Unconnected, ScopeCase::Manager::Absent},
    {"NoSessionBus", ScopeCase::Bus::None, ScopeCase::Manager::Absent},
};

class WorkspaceSpawnScopeTest : public WorkspaceSpawnTest,
                                public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(WorkspaceSpawnScopeTest, TheProgramGetsAScopeOfItsOwnWhenAManagerAnswers) {
    const ScopeCase& c = GetParam();
    std::unique_ptr<FakeServiceManager> manager;
    if (c.manager != ScopeCase::Manager::Absent) {
        manager = std::make_unique<FakeServiceManager>(environment->loop(),
                                                       c.manager == ScopeCase::Manager::Refuses);
        ASSERT_TRUE(manager->ready());
    }
    if (c.bus == ScopeCase::Bus::Unconnected) {
        tolvix::testing::ScopedVariables unreachable;
        unreachable.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvix/bus");
        bus = SessionBus::open(environment->loop());
        ASSERT_EQ(bus->bus(), nullptr);
    } else if (c.bus == ScopeCase::Bus::Connected) {
        bus = SessionBus::open(environment->loop());
        ASSERT_NE(bus->bus(), nullptr);
    }
    fs::path bundle = directory.path() / "Tolvix.app";
    makeBundle(bundle, spawnedHostInfo());

    Outcome outcome;
    ASSERT_TRUE(runLoop([&] {
        bool synchronous = true;
        open(bundle, outcome, synchronous);
        EXPECT_FALSE(synchronous);
        pollUntil(
            [&] {
                return outcome.called && (!manager || !manager->calls.empty()) &&
                       tolvix::testing::readFile(record) == "tolvix-updates:check\n";
            },
            // A while longer, for the manager's answer (or the bus's error)
            // to arrive and for a second completion to show.
            [&] { tolvix::testing::after(200ms, [&] { stop(); }); });
    }));
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.application);
    if (!manager)
        return;
    ASSERT_EQ(manager->calls.size(), 1u);
    const FakeServiceManager::Call& call = manager->calls[0];
    const pid_t pid = outcome.application->processIdentifier;
    EXPECT_EQ(call.unit, "app-tolvix-" + std::to_string(pid) + ".scope");
    EXPECT_EQ(call.mode, "fail");
    EXPECT_EQ(call.properties, (std::vector<std::string>{"PIDs", "Description", "CollectMode"}));
    EXPECT_EQ(call.pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(pid)});
    EXPECT_EQ(call.description, "Tolvix");
    EXPECT_EQ(call.collectMode, "inactive-or-failed");
    EXPECT_EQ(call.auxiliaryUnits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backend, WorkspaceSpawnScopeTest, ::testing::ValuesIn(scopeCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
