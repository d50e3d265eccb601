/*
 * Builds and drives the end-to-end layout. The constructor copies the built programs into a bundle
 * tree inside a temporary folder and writes a feed, and every path is derived from `applications_`
 * through `hostBundle()`. `environment()` builds the variables each child gets, and the `start*`
 * methods create `ChildProcess` objects that the harness owns through `unique_ptr`. `transcript()`
 * gathers their output for failure messages. The destructor tears them down in a fixed order.
 */
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tolvix::e2e {

namespace {

// Only used to name the preferences file under config/, as `<suite>.plist`.
constexpr const char* PreferencesSuite = "R4TM8WXQ2N.com.brevant.merrowlantern";

// Makes missing parent folders and overwrites an existing copy. It leaves mode 0750, so the file
// is executable by its owner and group and closed to others.
void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

} // namespace

// Log lines

std::string startUpLine(const ProgramHarness& harness, const std::string& interval) {
    // Hard-codes "2.1 (build 245)", the version and default build of `defaultHostInfo()`; a case
    // that rewrites the host info must build its own expected line.
    return "TolvixUpdateChecker: checking " + harness.hostBundle().string() +
           " 2.1 (build 245), every " + interval + " s, automatic yes";
}

std::string notInsideLine(const ProgramHarness& harness) {
    return "TolvixUpdateChecker: not inside Tolvix.app (" + harness.hostBundle().string() +
           "); nothing to check";
}

std::string replacedLine(const std::string& hostBuild, const std::string& ownBuild) {
    return "TolvixUpdateChecker: the app is now build " + hostBuild + " (this checker is " +
           ownBuild + "); exiting so the new one starts";
}

// Bundles and descriptors

fs::path makeBundleWithExecutable(const fs::path& bundle,
                                  const platform::PropertyList::Dictionary& info,
                                  const fs::path& executable, const std::string& name) {
    testing::writePlist(bundle / "Contents" / "Info.plist", platform::PropertyList(info));
    fs::path copy = bundle / "Contents" / "MacOS" / name;
    copyExecutable(executable, copy);
    return copy;
}

void appendOutput(std::ostream& out, const std::string& title, const ChildProcess& process) {
    out << "--- " << title << " (pid " << process.pid() << "):\n";
    for (const auto& line : process.lines())
        out << "  " << line << '\n';
}

// Errors go to error codes rather than exceptions. A process that has gone or whose fd folder
// cannot be read gives an empty list, and a link that cannot be read gives "N -> " with an empty
// target. The sort is by text, so "10 -> …" comes before "2 -> …".
std::vector<std::string> openDescriptors(pid_t pid) {
    std::vector<std::string> result;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        fs::path target = fs::read_symlink(entry.path(), linkError);
        result.push_back(entry.path().filename().string() + " -> " + target.string());
    }
    std::sort(result.begin(), result.end());
    return result;
}

// ProgramHarness

ProgramHarness::ProgramHarness(HarnessOptions options)
    : root_(fs::canonical(directory_.path())), applications_(root_ / options.applicationsFolder) {
    // `root_` is canonical because `directory_` is declared before it and so exists by then; that
    // is why the harness paths contain no links. no-bus stays empty and becomes XDG_RUNTIME_DIR
    // when a child is started without a session bus.
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "no-bus");
    testing::makeHostLayout(applications_, defaultHostInfo(), defaultCheckerInfo());
    copyExecutable(TOLVIX_SAMPLE_HOST, hostBundle() / "Contents" / "MacOS" / "Tolvix");
    copyExecutable(TOLVIX_CHECKER_EXE, checkerExecutable());
    copyExecutable(TOLVIX_TRANSFER_WORKER, transferWorker());
    // This offer of 2.2 (build 246) is what `Announced` expects.
    writeFeed(R"({"items":[{"version":"2.2","build":"246"}]})");
}

// The checker goes first, then the service and helpers, and the own bus last, so the bus outlives
// every process that may use it. `directory_`, declared first, is destroyed after all the other
// members.
ProgramHarness::~ProgramHarness() {
    checker_.reset();
    service_.reset();
    helpers_.clear();
    ownBus_.reset();
}

fs::path ProgramHarness::hostBundle() const {
    return applications_ / "Tolvix.app";
}

fs::path ProgramHarness::hostInfoPlist() const {
    return hostBundle() / "Contents" / "Info.plist";
}

fs::path ProgramHarness::checkerBundle() const {
    return hostBundle() / "Contents" / "Library" / "LoginItems" / "Tolvix Updates.app";
}

fs::path ProgramHarness::checkerInfoPlist() const {
    return checkerBundle() / "Contents" / "Info.plist";
}

fs::path ProgramHarness::checkerExecutable() const {
    return checkerBundle() / "Contents" / "MacOS" / "Tolvix Updates";
}

fs::path ProgramHarness::transferWorker() const {
    return checkerBundle() / "Contents" / "Helpers" / "upkeep-transfer";
}

fs::path ProgramHarness::preferencesFile() const {
    return root_ / "config" / (std::string(PreferencesSuite) + ".plist");
}

platform::PropertyList::Dictionary ProgramHarness::defaultHostInfo(std::string build) const {
    auto info = testing::hostInfo("2.1", std::move(build));
    info["UpkeepFeedURL"] = "file://" + feedFile().string();
    return info;
}

// Static: it depends on no harness path. The version is set to 2.1 to match the host's.
platform::PropertyList::Dictionary ProgramHarness::defaultCheckerInfo(std::string build) {
    auto info = testing::checkerInfo(std::move(build));
    info["CFBundleShortVersionString"] = "2.1";
    return info;
}

void ProgramHarness::writeHostInfo(const platform::PropertyList::Dictionary& info) {
    testing::writePlist(hostInfoPlist(), platform::PropertyList(info));
}

void ProgramHarness::writeCheckerInfo(const platform::PropertyList::Dictionary& info) {
    testing::writePlist(checkerInfoPlist(), platform::PropertyList(info));
}

void ProgramHarness::writeFeed(std::string_view json) {
    testing::writeFile(feedFile(), json);
}

// Written under a ".new" name in the same folder and then renamed, so the preferences name
// switches from the old file to the new one in one rename and is never seen half-written.
void ProgramHarness::writePreferences(const platform::PropertyList::Dictionary& values) {
    fs::path staged = preferencesFile();
    staged += ".new";
    testing::writePlist(staged, platform::PropertyList(values));
    fs::rename(staged, preferencesFile());
}

// The staged and old names sit beside the bundle, so both renames stay in one folder.
// `copy_symlinks` copies links as links, and both Info.plists of the copy name `newBuild`.
Clock::time_point ProgramHarness::replaceHostBundleLikeAnInstaller(const std::string& newBuild) {
    const fs::path staged = applications_ / "Tolvix.app.staged";
    const fs::path old = applications_ / "Tolvix.app.old";
    fs::copy(hostBundle(), staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testing::writePlist(staged / "Contents" / "Info.plist",
                        platform::PropertyList(defaultHostInfo(newBuild)));
    testing::writePlist(staged / "Contents" / "Library" / "LoginItems" / "Tolvix Updates.app" /
                            "Contents" / "Info.plist",
                        platform::PropertyList(defaultCheckerInfo(newBuild)));
    fs::rename(hostBundle(), old);
    fs::rename(staged, hostBundle());
    // Taken before `remove_all`, so a caller can time whatever the delete sets off from this
    // moment.
    const auto beforeDelete = Clock::now();
    fs::remove_all(old);
    return beforeDelete;
}

// Built in layers in a map, so each later layer overrides an earlier one and the result comes out
// sorted by name. The layers are: inherited entries, harness paths, the own bus address, the
// no-bus removal, and then `variables`.
std::vector<std::string>
ProgramHarness::environment(bool sessionBus,
                            const std::map<std::string, std::string>& variables) const {
    std::map<std::string, std::string> values;
    for (const std::string& entry : testing::inheritedEnvironment()) {
        std::string_view text(entry);
        // Split at the first '=', so a value may itself contain '='; an entry without one is
        // dropped.
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            values[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    values["HOME"] = (root_ / "home").string();
    values["XDG_CONFIG_HOME"] = (root_ / "config").string();
    values["TOLVIX_HOST_RECORD"] = hostRecordFile().string();
    values["TOLVIX_HOST_ENVIRONMENT_RECORD"] = hostEnvironmentRecordFile().string();
    if (ownBus_)
        values["DBUS_SESSION_BUS_ADDRESS"] = ownBus_->address();
    // This also removes the own bus's address. `variables` still come after it, so a caller can
    // put an address back.
    if (!sessionBus) {
        values.erase("DBUS_SESSION_BUS_ADDRESS");
        values["XDG_RUNTIME_DIR"] = (root_ / "no-bus").string();
    }
    for (const auto& [name, value] : variables)
        values[name] = value;
    std::vector<std::string> result;
    for (const auto& [key, value] : values)
        result.push_back(key + "=" + value);
    return result;
}

// The program path becomes argv[0] ahead of `options`. Starting again replaces any earlier
// service.
ChildProcess* ProgramHarness::startNotificationService(std::vector<std::string> options) {
    options.insert(options.begin(), TOLVIX_NOTIFICATION_SERVICE);
    service_ = std::make_unique<ChildProcess>(std::move(options), environment());
    const std::vector<std::string> ask = {findProgram("dbus-send"),
                                          "--session",
                                          "--print-reply",
                                          "--dest=org.freedesktop.DBus",
                                          "/",
                                          "org.freedesktop.DBus.NameHasOwner",
                                          "string:org.freedesktop.Notifications"};
    const auto deadline = Clock::now() + LongWait;
    // Polls every 50 ms until the name has an owner, LongWait passes or the service exits. Each
    // dbus-send is bounded to 5 s. On failure it records a non-fatal failure and returns null.
    while (Clock::now() < deadline && service_->running()) {
        CommandResult answer = runCommand(ask, environment(), 5s);
        for (const auto& line : answer.output)
            if (line.find("boolean true") != std::string::npos)
                return service_.get();
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the notification service did not appear on the bus\n" << transcript();
    return nullptr;
}

testing::SessionBusDaemon& ProgramHarness::useOwnSessionBus() {
    // Created once; later calls return the same daemon. Because `environment()` reads `ownBus_`,
    // only children started after this call get its address.
    if (!ownBus_)
        ownBus_ = std::make_unique<testing::SessionBusDaemon>(root_ / "session-bus");
    return *ownBus_;
}

ChildProcess& ProgramHarness::startChecker(CheckerOptions options,
                                           const std::map<std::string, std::string>& variables) {
    // argv is the launcher words, then the executable (the override or the layout's copy), then
    // the arguments. For example, launcher {setpriv, a, b} gives "setpriv a b …/Tolvix Updates".
    std::vector<std::string> argv = options.launcher;
    argv.push_back(options.executable.value_or(checkerExecutable()).string());
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    // A second start replaces `checker_`, destroying the earlier `ChildProcess`.
    checker_ = std::make_unique<ChildProcess>(
        std::move(argv), environment(options.sessionBus, variables), options.streams);
    return *checker_;
}

ChildProcess& ProgramHarness::startHelper(std::vector<std::string> argv) {
    // Helpers are kept until the destructor and show up in the transcript under their own names.
    helpers_.push_back(std::make_unique<ChildProcess>(std::move(argv), environment()));
    return *helpers_.back();
}

bool ProgramHarness::postCheckIntervalChanged() {
    CommandResult sent =
        runCommand({findProgram("dbus-send"), "--session", "--type=signal",
                    "/com/brevant/DarwinNotify", "com.brevant.DarwinNotify.Post",
                    "string:R4TM8WXQ2N.com.brevant.merrowlantern.checkIntervalChanged"},
                   environment());
    // Only an exit status of 0 counts as sent.
    return sent.status == 0;
}

namespace {

// The lines of `file`; none when it does not exist.
std::vector<std::string> recordedLines(const fs::path& file) {
    std::vector<std::string> result;
    std::error_code ec;
    // An error while checking counts as absent. A last line without a trailing newline is still
    // returned by `getline`.
    if (!fs::exists(file, ec))
        return result;
    std::istringstream in(testing::readFile(file));
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

} // namespace

std::vector<std::string> ProgramHarness::hostRecord() const {
    return recordedLines(hostRecordFile());
}

std::vector<std::string> ProgramHarness::hostEnvironmentRecord() const {
    return recordedLines(hostEnvironmentRecordFile());
}

// The order is the checker, the service, the helpers in start order, then the own bus's
// transcript; a process that was never started is left out.
std::string ProgramHarness::transcript() const {
    std::ostringstream out;
    if (checker_)
        appendOutput(out, "checker", *checker_);
    if (service_)
        appendOutput(out, "notification service", *service_);
    for (const auto& helper : helpers_)
        appendOutput(out, helper->name(), *helper);
    if (ownBus_)
        out << ownBus_->transcript();
    return out.str();
}

} // namespace tolvix::e2e
