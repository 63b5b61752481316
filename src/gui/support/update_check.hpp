#pragma once
// Newer releases of the desktop program: the release manifest on the maker's file server,
// its strict reading, version comparison, the package's digest, the Downloads folder and
// the download itself. Toolkit-free but for GLib's checksum and user folders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/version.hpp"

namespace update_check {

inline constexpr const char* program_version = platform::version;

struct Release {
    std::string version;
    std::string file;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

// The file server's name (MORLITH_UPDATE_SITE overrides it, host[:port]).
std::string site();
// "https://" + site + "/files/morlith-latest.ini".
std::string manifest_url();
// The manifest group of this platform's package: "linux".
std::string package_kind();
// The download page named when a download fails.
std::string download_page();

std::optional<Release> parse_latest(const std::string& text, const std::string& kind,
                                    std::string* error);
bool newer(const std::string& candidate, const std::string& current);
// 64 lower-case hexadecimal digits; empty when the file cannot be read.
std::string sha256_hex(const std::filesystem::path& path);
// The XDG Downloads folder (created when missing); empty when there is none.
std::filesystem::path downloads_folder();
// Where packages wait: "Morlith update" in the Downloads folder, owner-only (0700).
std::filesystem::path package_folder();

// Downloads the release's package with curl into the package folder, checks its size and
// digest, and puts the path into `saved`. Empty on success, else the reason.
std::string download(const Release& release, std::filesystem::path& saved);
// True when the file at `path` is still the release's package (size, then digest); checked
// again just before it is opened.
bool still_matches(const std::filesystem::path& path, const Release& release);

}  // namespace update_check
