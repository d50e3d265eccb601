/*
 * Runs a real dunst daemon for end-to-end tests and reads back what it shows. start() launches
 * Xvfb once, writes the record script and dunstrc on the first start only, then launches dunst on
 * that display and polls "dunstctl debug" until it answers. Each start raises starts_, which names
 * a fresh record file, so displayed() reads only what the current dunst recorded. stop() ends
 * dunst but keeps its process in stopped_ so transcript() can still print its output. Queries go
 * through control(), and count() and history() parse what dunstctl prints.
 */
#include "tests/e2e/DunstDaemon.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tolvix::e2e {

namespace {

// Written by dunst's rule script for each notification it displays: id, app,
// summary and body, separated by tabs (none of the tests' texts holds a tab or
// a line break).
constexpr const char* RecordScript = R"(#!/bin/sh
printf '%s\t%s\t%s\t%s\n' "$DUNST_ID" "$DUNST_APP_NAME" "$DUNST_SUMMARY" "$DUNST_BODY" \
  >>"$TOLVIX_DUNST_RECORD"
)";

// Nothing expires, nothing is merged with an equal notification (a second
// notification must show as a second one unless it replaces the first), no
// idle or age logic, and every displayed notification is recorded.
std::string configuration(const fs::path& recordScript) {
    return "[global]\n"
           "    idle_threshold = 0\n"
           "    show_age_threshold = -1\n"
           "    stack_duplicates = false\n"
           "    notification_limit = 0\n"
           "    sticky_history = yes\n"
           "    history_length = 100\n"
           "    icon_position = off\n"
           "[urgency_low]\n"
           "    timeout = 0\n"
           "[urgency_normal]\n"
           "    timeout = 0\n"
           "[urgency_critical]\n"
           "    timeout = 0\n"
           "[record]\n"
           "    script = \"" +
           recordScript.string() + "\"\n";
}

// Sets (or, with nullopt, removes) one variable of an environment list.
void setVariable(std::vector<std::string>& environment, const std::string& name,
                 const std::optional<std::string>& value) {
    // Drops every entry for the name, duplicates included; the "=" in the prefix keeps "DISPLAY"
    // from matching a longer name such as "DISPLAY_X=...".
    std::erase_if(environment,
                  [&](const std::string& entry) { return entry.starts_with(name + "="); });
    // With nullopt the variable is only removed, which is how start() clears WAYLAND_DISPLAY.
    if (value)
        environment.push_back(name + "=" + *value);
}

// Gives a failure message one line of the process's output.
std::string lastLine(const ChildProcess& process) {
    auto lines = process.lines();
    return lines.empty() ? std::string("(it printed nothing)") : lines.back();
}

// Only a nonempty run of ASCII digits passes: "99" does, while "", "99 " and ":99" do not.
bool isNumber(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The whole text must parse: "12" gives 12, but "12x", "" and out-of-range values give nullopt; a
// leading "-" is accepted, so "-1" gives -1.
std::optional<std::int64_t> parseNumber(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

void PrintTo(const DunstNotification& notification, std::ostream* os) {
    *os << "{id " << notification.id << ", app \"" << notification.app << "\", summary \""
        << notification.summary << "\", body \"" << notification.body << "\"}";
}

DunstDaemon::DunstDaemon(const ProgramHarness& harness)
    : harness_(harness), folder_(harness.root() / "dunst") {
}

// dunst is stopped before the X server it displays on.
DunstDaemon::~DunstDaemon() {
    stop();
    if (xServer_)
        xServer_->stop();
}

std::optional<std::string> DunstDaemon::start() {
    // A result from findProgram equal to the bare name is taken to mean the program was not found.
    for (const char* program : {"Xvfb", "dunst", "dunstctl", "busctl", "dbus-send"}) {
        if (findProgram(program) == program)
            return std::string(program) + " is not installed (scripts/deps installs it)";
    }
    // The X server is started only once, so a restarted dunst reuses display_.
    if (!xServer_) {
        if (auto reason = startXServer())
            return reason;
    }
    // The script and dunstrc are written on the first start only; later starts reuse them.
    if (starts_ == 0) {
        fs::create_directories(folder_);
        testing::writeFile(folder_ / "record", RecordScript);
        // Replaces the file's permissions with read, write and execute for the owner, so dunst can
        // run the script.
        fs::permissions(folder_ / "record", fs::perms::owner_all);
        testing::writeFile(folder_ / "dunstrc", configuration(folder_ / "record"));
    }
    // Raised before TOLVIX_DUNST_RECORD is set, so each dunst appends to its own file: the first
    // start writes displayed-1.txt, the second displayed-2.txt.
    ++starts_;

    auto environment = harness_.environment();
    setVariable(environment, "DISPLAY", display_);
    setVariable(environment, "WAYLAND_DISPLAY", std::nullopt);
    setVariable(environment, "TOLVIX_DUNST_RECORD", recordFile().string());
    dunst_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{findProgram("dunst"), "-config", (folder_ / "dunstrc").string()},
        environment);

    // "dunstctl debug" succeeds once dunst owns the name and answers its own
    // interface.
    const auto deadline = Clock::now() + LongWait;
    while (Clock::now() < deadline) {
        // Checked before running(), so a dunst that answers is accepted even if the poll happened
        // to coincide with its exit check.
        if (control({"debug"}).status == 0)
            return std::nullopt;
        // A dunst that has exited ends the wait at once with its last line, instead of after the
        // whole LongWait.
        if (!dunst_->running())
            return "dunst did not start: " + lastLine(*dunst_);
        std::this_thread::sleep_for(100ms);
    }
    return "dunst did not answer on the session bus within " + std::to_string(LongWait.count()) +
           " s: " + lastLine(*dunst_);
}

std::optional<std::string> DunstDaemon::startXServer() {
    // -displayfd: the server takes the first free display and writes its
    // number, once it accepts clients, to standard output.
    xServer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{findProgram("Xvfb"), "-displayfd", "1", "-nolisten", "tcp"},
        harness_.environment());
    const auto deadline = Clock::now() + LongWait;
    while (Clock::now() < deadline) {
        // Every line lines() returns is scanned each round; the first all-digit line, such as
        // "99", becomes display ":99".
        for (const std::string& line : xServer_->lines()) {
            if (isNumber(line)) {
                display_ = ":" + line;
                return std::nullopt;
            }
        }
        // Checked after the scan, so a number printed just before Xvfb exits is still taken.
        if (!xServer_->running())
            return "the virtual X server (Xvfb) did not start: " + lastLine(*xServer_);
        std::this_thread::sleep_for(50ms);
    }
    return "the virtual X server (Xvfb) named no display within " +
           std::to_string(LongWait.count()) + " s: " + lastLine(*xServer_);
}

void DunstDaemon::stop() {
    // Without a running dunst this does nothing, so a second stop() and the destructor are
    // harmless.
    if (!dunst_)
        return;
    dunst_->stop();
    // Moving leaves dunst_ empty while the process stays in stopped_ for transcript().
    stopped_.push_back(std::move(dunst_));
}

fs::path DunstDaemon::recordFile() const {
    // Before any start this names displayed-0.txt, which displayed() never reads.
    return folder_ / ("displayed-" + std::to_string(starts_) + ".txt");
}

CommandResult DunstDaemon::control(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), findProgram("dunstctl"));
    // Runs with the harness environment rather than start()'s modified one.
    return runCommand(std::move(arguments), harness_.environment());
}

std::optional<int> DunstDaemon::count(const std::string& which) const {
    CommandResult answer = control({"count", which});
    // Accepts exactly one output line that parses whole: "3" gives 3, while an error, no line, or
    // "3 items" gives nullopt.
    if (answer.status != 0 || answer.output.size() != 1)
        return std::nullopt;
    auto value = parseNumber(answer.output.front());
    if (!value)
        return std::nullopt;
    return static_cast<int>(*value);
}

std::vector<DunstNotification> DunstDaemon::history() const {
    CommandResult answer = control({"history"});
    std::string text;
    // Lines are joined back with newlines so the JSON parser sees the whole answer.
    for (const auto& line : answer.output)
        text += line + '\n';
    // {"type": "aa{sv}", "data": [[{"id": {"type": "i", "data": 2}, ...}, ...]]}
    const auto document = nlohmann::json::parse(text, nullptr, false);
    // Expects "data" to be an array holding exactly one array of entries; anything else adds a
    // non-fatal test failure and returns an empty list.
    if (answer.status != 0 || document.is_discarded() || !document.is_object() ||
        !document.contains("data") || !document["data"].is_array() ||
        document["data"].size() != 1 || !document["data"][0].is_array()) {
        ADD_FAILURE() << "unexpected answer from dunstctl history:\n" << text;
        return {};
    }
    // Each value arrives wrapped as an object with "type" and "data"; this returns the inner
    // "data", or null when the wrapping is missing.
    auto field = [](const nlohmann::json& entry, const char* key) -> const nlohmann::json* {
        if (!entry.is_object() || !entry.contains(key) || !entry[key].is_object() ||
            !entry[key].contains("data"))
            return nullptr;
        return &entry[key]["data"];
    };
    auto textOf = [&](const nlohmann::json& entry, const char* key) {
        const nlohmann::json* value = field(entry, key);
        // A missing or non-string text reads "(absent)", so the mismatch shows in the test's
        // failure message.
        return value && value->is_string() ? value->get<std::string>() : std::string("(absent)");
    };
    std::vector<DunstNotification> result;
    for (const auto& entry : document["data"][0]) {
        DunstNotification notification;
        const nlohmann::json* id = field(entry, "id");
        // A missing or non-integer id becomes -1.
        notification.id = id && id->is_number_integer() ? id->get<std::int64_t>() : -1;
        notification.app = textOf(entry, "appname");
        notification.summary = textOf(entry, "summary");
        notification.body = textOf(entry, "body");
        result.push_back(std::move(notification));
    }
    return result;
}

std::vector<DunstNotification> DunstDaemon::displayed() const {
    std::vector<DunstNotification> result;
    std::error_code ec;
    // Empty before the first start or while the current dunst has recorded nothing, since the
    // script creates the file on its first append.
    if (starts_ == 0 || !fs::exists(recordFile(), ec))
        return result;
    std::istringstream in(testing::readFile(recordFile()));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '\t');)
            fields.push_back(part);
        // Pads short lines with empty fields and drops extras: "5\tapp" gives id 5, app "app", and
        // an empty summary and body.
        fields.resize(4);
        // A non-numeric id field becomes -1.
        result.push_back({parseNumber(fields[0]).value_or(-1), fields[1], fields[2], fields[3]});
    }
    return result;
}

std::string DunstDaemon::transcript() const {
    // The X server's output comes first, then each stopped dunst in the order it was stopped, then
    // the running one.
    std::ostringstream out;
    if (xServer_)
        appendOutput(out, "Xvfb " + display_, *xServer_);
    for (const auto& stopped : stopped_)
        appendOutput(out, "dunst (stopped)", *stopped);
    if (dunst_)
        appendOutput(out, "dunst", *dunst_);
    return out.str();
}

} // namespace tolvix::e2e
