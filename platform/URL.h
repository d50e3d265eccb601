// A URL: either a file URL (a path on the local file system) or any other
// absolute URL kept as its text. Offers the path operations the checker uses.
//
// Deleting the last path component of "/" gives "/..", and of a path that
// already ends in ".." appends another "..", as the platform does; so the
// host location of a bundle too close to the root is a path that names no
// bundle rather than an error.
//
// Thread-safety: a plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class URL {
  public:
    // A file URL for an absolute or relative path; the path is kept as given,
    // with trailing slashes (other than the root's) removed.
    static URL fileURLWithPath(std::string_view path);
    // Any absolute URL ("scheme:rest"); nullopt when the text has no scheme.
    static std::optional<URL> URLWithString(std::string_view text);

    bool isFileURL() const { return isFile_; }
    // The file-system path of a file URL; empty for other URLs.
    const std::string& path() const {
        static const std::string none;
        return isFile_ ? path_ : none;
    }
    // The whole URL as text ("file:///..." for file URLs, percent-escaped).
    std::string absoluteString() const;
    // The scheme in lower case ("file", "https", "tolvix-updates", ...).
    std::string scheme() const;

    URL URLByDeletingLastPathComponent() const;
    URL URLByAppendingPathComponent(std::string_view component) const;
    std::string lastPathComponent() const;

    bool operator==(const URL&) const = default;

  private:
    URL(bool isFile, std::string text) : isFile_(isFile), path_(std::move(text)) {}
    bool isFile_ = true;
    std::string path_; // the path for file URLs, the whole text for others
};

} // namespace platform
