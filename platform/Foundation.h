// Bundles, shared preferences, file reading, timers, and the value types
// (property lists, errors, URLs) and log that come with them.
//
// Bundle and UserDefaults are plain readers of files and are the same real
// code under every environment. Timer runs on the installed environment's
// main run loop.
//
// Thread-safety: Bundle and UserDefaults objects are immutable once made and
// may be read from any thread; Timer must be made and used on the main thread.
#pragma once

#include "platform/Callback.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/URL.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Equality of two texts under Unicode canonical equivalence: both sides are
// normalised (NFD) before they are compared. Invalid UTF-8 falls back to a
// byte-for-byte comparison.
bool textEqual(std::string_view a, std::string_view b);

// The most any file is read into memory: far above any real Info.plist (tens
// of KiB) or preferences file (hundreds of KiB at most), and low enough that a
// file that never ends, or a huge one, costs little before it is refused.
inline constexpr std::size_t MaxFileReadBytes = 4 * 1024 * 1024;

enum class FileReadFailure {
    None,
    CannotOpen,     // missing, no permission, ...: `error` says which
    NotRegularFile, // a directory, FIFO, device, socket
    TooLarge,       // more than the limit, by its size or while it was read
    ReadError,      // `error` says which
};

struct FileContents {
    std::optional<std::string> bytes; // the whole file, when it was read
    FileReadFailure failure = FileReadFailure::None;
    int error = 0; // the errno value for CannotOpen and ReadError
};

// Reads a whole regular file of at most `maxBytes` bytes, without blocking on
// a FIFO or a device (those are refused).
FileContents readFileContents(const std::string& path, std::size_t maxBytes);

// Reads a whole file into memory, within MaxFileReadBytes. nullopt when it
// cannot be opened or read (missing, not a regular file, no permission, over
// the limit); the reason is not kept.
std::optional<std::string> dataWithContentsOfURL(const URL& url);

// A directory bundle "X.app" with its Info.plist in Contents/ (or, for a flat
// bundle, directly inside). Its Info dictionary is read once, when the bundle
// object is made, as the platform does; it is empty when there is no readable
// Info.plist or its top level is not a dictionary.
class Bundle {
  public:
    // The bundle of the running program, from the installed environment.
    static std::shared_ptr<Bundle> mainBundle();
    // The bundle at `url`; nullptr when no directory lies there.
    static std::shared_ptr<Bundle> bundleWithURL(const URL& url);

    const URL& bundleURL() const { return url_; }
    const std::string& bundlePath() const { return url_.path(); }
    // CFBundleIdentifier when it is a string.
    std::optional<std::string> bundleIdentifier() const;
    // A key of the Info dictionary; nullptr when absent.
    const PropertyList* objectForInfoDictionaryKey(std::string_view key) const;
    const PropertyList::Dictionary& infoDictionary() const { return info_; }

    // Used by environments to make the main bundle.
    Bundle(URL url, PropertyList::Dictionary info) : url_(std::move(url)), info_(std::move(info)) {}

  private:
    URL url_;
    PropertyList::Dictionary info_;
};

// A preferences suite shared between programs: one property-list file per
// suite in the environment's preferences directory, read afresh at every open.
// It never writes.
class UserDefaults {
  public:
    // nullopt when the suite name is empty or holds a '/', or the environment
    // has no preferences directory. A missing, unreadable or unparsable file
    // opens as an empty suite.
    static std::optional<UserDefaults> initWithSuiteName(std::string_view suiteName);

    const PropertyList* objectForKey(std::string_view key) const;
    // A string value as it is; a number as its decimal text, as the platform
    // does; nullopt for anything else.
    std::optional<std::string> stringForKey(std::string_view key) const;

  private:
    explicit UserDefaults(PropertyList::Dictionary values) : values_(std::move(values)) {}
    PropertyList::Dictionary values_;
};

class Environment;
class TimerBackend;

// A timer on the main run loop. Once scheduled, the run loop holds it until
// it is invalidated (so the holder may let go of it without stopping it).
// The block is handed the timer at each tick.
class Timer : public std::enable_shared_from_this<Timer> {
  public:
    using Block = RepeatingCallback<void(Timer&)>;

    // First tick `interval` seconds after the call; repeats at that interval
    // when `repeats`, else fires once and invalidates itself.
    static std::shared_ptr<Timer> scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                 Block block);
    // How late each tick may come, in seconds, so that the system can combine
    // wake-ups. Zero by default.
    void setTolerance(double seconds);
    bool isValid() const { return backend_ != nullptr; }
    void invalidate();

    ~Timer();

  private:
    Timer(bool repeats, Block block);
    void fire();

    bool repeats_;
    Block block_;
    Environment* environment_ = nullptr; // the one whose run loop it is scheduled on
    std::unique_ptr<TimerBackend> backend_;
};

} // namespace platform
