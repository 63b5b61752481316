/*
 * Finds out whether a newer package is on offer and fetches it. parse_latest turns the manifest's
 * text into a Release or a reason for refusal, newer compares version numbers, and download has
 * curl write the package into a private folder, giving it its final name only once size and
 * SHA-256 agree with the Release. still_matches repeats that test on a file already there.
 * Failures come back as text or empty values, and site() supplies the host for every address.
 */
#include "gui/support/update_check.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/program.hpp"

namespace fs = std::filesystem;

namespace update_check {
namespace {

// Three numbers of up to 9 digits, dot-separated; `end` gets the position after the third.
bool three_numbers(const std::string& text, int numbers[3], std::size_t* end) {
    // Nine digits, at most 999999999, fit an int. A tenth digit stands where the dot is expected
    // and fails the first two numbers; after the third, parsing just ends there.
    std::size_t at = 0;
    for (int n = 0; n < 3; ++n) {
        if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
        long value = 0;
        int digits = 0;
        while (at < text.size() && digits < 9 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        numbers[n] = static_cast<int>(value);
        if (n < 2) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
    }
    if (end) *end = at;
    return true;
}

// A missing group or key gives empty text, which the checks in parse_latest then deal with.
std::string key(GKeyFile* file, const char* group, const char* name) {
    gchar* v = g_key_file_get_string(file, group, name, nullptr);
    std::string s = v ? v : "";
    g_free(v);
    return s;
}

std::optional<Release> refuse(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return std::nullopt;
}

// The error code overload keeps a missing or undeletable file from throwing; the outcome is
// ignored.
void remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::string site() {
    const char* s = std::getenv("MORLITH_UPDATE_SITE");
    // An empty variable counts as unset. The same value builds the manifest's address and the one
    // parse_latest demands, so an override moves both together.
    return s && *s ? s : "quandrel.net";
}

std::string manifest_url() {
    return "https://" + site() + "/files/morlith-latest.ini";
}
std::string package_kind() {
    return "linux";
}
std::string download_page() {
    return "https://" + site() + "/spotter.html";
}

std::optional<Release> parse_latest(const std::string& text, const std::string& kind,
                                    std::string* error) {
    GKeyFile* file = g_key_file_new();
    // The size limit is tested first, so an oversized text never reaches the key file parser.
    bool parsed = text.size() <= 65536 && g_key_file_load_from_data(file, text.data(), text.size(),
                                                                    G_KEY_FILE_NONE, nullptr);
    Release r;
    std::string url, size_text;
    bool has_group = false;
    if (parsed) {
        r.version = key(file, "morlith", "version");
        has_group = g_key_file_has_group(file, kind.c_str());
        r.file = key(file, kind.c_str(), "file");
        url = key(file, kind.c_str(), "url");
        r.sha256 = key(file, kind.c_str(), "sha256");
        size_text = key(file, kind.c_str(), "size");
    }
    g_key_file_unref(file);
    if (!parsed) return refuse(error, "the manifest is not a key file");
    int numbers[3];
    std::size_t end = 0;
    // The version must end where the third number does: "1.2.3" passes, "1.2.3-rc1" leaves end at
    // 5 and is refused.
    if (!three_numbers(r.version, numbers, &end) || end != r.version.size())
        return refuse(error, "the manifest's version is not x.y.z");
    if (!has_group) return refuse(error, "the manifest has no " + kind + " package");
    // At most 12 digits keep stoull from overflowing and throwing. Other text is not converted,
    // and the range check below decides.
    if (!size_text.empty() && size_text.size() <= 12 &&
        size_text.find_first_not_of("0123456789") == std::string::npos)
        r.size = std::stoull(size_text);
    // The name is later joined to a folder, so it may hold no slash and no leading dot; ".." is
    // thereby refused too.
    bool plain = !r.file.empty() && r.file.size() <= 128 && r.file[0] != '.';
    for (char c : r.file)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_'))
            plain = false;
    if (!plain) return refuse(error, "the package name is not a plain file name");
    if (r.file.size() < 5 || r.file.compare(r.file.size() - 4, 4, ".deb") != 0)
        return refuse(error, "the package is not a .deb file");
    // An exact match with the address built here, so another host, path or query is refused.
    if (url != "https://" + site() + "/files/" + r.file)
        return refuse(error, "the package address is not on " + site() + "/files/");
    r.url = url;
    // Lower case only, because the value is compared as text with sha256_hex, which writes
    // lower-case digits.
    if (r.sha256.size() != 64 ||
        r.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return refuse(error, "the checksum is not SHA-256");
    if (r.size < 1 || r.size > 4294967296ULL)
        return refuse(error, "the package size is not plausible");
    return r;
}

// The first differing number decides, compared as a number: 1.10.0 is newer than 1.9.5. Equal or
// unreadable versions give false, and text after the third number is ignored.
bool newer(const std::string& candidate, const std::string& current) {
    int a[3], b[3];
    if (!three_numbers(candidate, a, nullptr) || !three_numbers(current, b, nullptr)) return false;
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    return false;
}

// A file that cannot be opened or read gives empty text, which never equals the 64 digits
// parse_latest requires.
std::string sha256_hex(const fs::path& path) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return "";
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    // Static storage keeps 64 KiB off the stack, and thread_local gives each calling thread its
    // own buffer.
    static thread_local char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        g_checksum_update(sum, reinterpret_cast<const guchar*>(buffer), n);
    bool failed = std::ferror(in);
    std::fclose(in);
    // The checksum object owns its string, so it is copied before the free.
    std::string out = failed ? "" : g_checksum_get_string(sum);
    g_checksum_free(sum);
    return out;
}

fs::path downloads_folder() {
    // GLib caches these folders; the reload picks up a Downloads folder changed while the program
    // runs.
    g_reload_user_special_dirs_cache();
    fs::path folder;
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) folder = d;
    if (folder.empty()) {
        const char* home = std::getenv("HOME");
        // A relative HOME is not used, since the result would depend on the working directory.
        if (home && *home == '/') folder = fs::path(home) / "Downloads";
    }
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder;
}

fs::path package_folder() {
    fs::path downloads = downloads_folder();
    if (downloads.empty()) return {};
    fs::path folder = downloads / "Morlith update";
    std::error_code ec;
    fs::create_directory(folder, ec);
    // lstat describes the entry itself, so a symbolic link under this name is not taken for a
    // folder.
    struct stat st {};
    // Only a real folder of ours, closed to others, holds a package that is opened later.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return {};
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return {};
    return folder;
}

bool still_matches(const fs::path& path, const Release& release) {
    std::error_code ec;
    // The cheap tests come first, so a file of the wrong size is never hashed.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) ||
        fs::file_size(path, ec) != release.size || ec)
        return false;
    return sha256_hex(path) == release.sha256;
}

// Returns empty text on success and otherwise the reason. saved is already set before the
// transfer, so it names a usable file only when the result is empty. release.file is expected to
// have passed parse_latest.
std::string download(const Release& release, fs::path& saved) {
    fs::path folder = package_folder();
    if (folder.empty()) return "there is no Downloads folder";
    saved = folder / release.file;
    std::error_code ec;
    // A package fetched earlier is used again, without a transfer, if it still matches.
    if (fs::exists(fs::symlink_status(saved, ec)) && still_matches(saved, release)) return "";
    fs::path part = folder / (release.file + ".part");
    remove_file(part);
    fs::path curl = platform::find_program("curl");
    if (curl.empty()) return "curl was not found";
    platform::Child::Options options;
    // curl writes its error messages to standard error; merging puts them into the output searched
    // below.
    options.merge_errors = true;
    platform::CapturedRun run;
    try {
        // --fail turns an HTTP error into a non-zero exit instead of saving the error page as the
        // package. The 1800 seconds are the 30 minutes named in the messages.
        run = platform::run_captured({curl.string(), "--silent", "--show-error", "--fail",
                                      "--max-time", "1800", "--output", part.string(), release.url},
                                     options, 1810, nullptr, 16384);
    } catch (const std::exception&) {
        remove_file(part);
        return "the download did not finish within 30 minutes";
    }
    if (run.timed_out || run.stopped) {
        remove_file(part);
        return "the download did not finish within 30 minutes";
    }
    if (run.exit_code != 0) {
        remove_file(part);
        // Only curl's own line is returned. If no line feed follows it, the length becomes huge
        // and substr takes the rest.
        if (auto at = run.output.find("curl: "); at != std::string::npos)
            return run.output.substr(at, run.output.find('\n', at) - at);
        return "curl ended with code " + std::to_string(run.exit_code);
    }
    if (fs::file_size(part, ec) != release.size || ec) {
        remove_file(part);
        return "the file is not the size the release lists";
    }
    if (sha256_hex(part) != release.sha256) {
        remove_file(part);
        return "the file's checksum does not match the release";
    }
    remove_file(saved);
    // Both names lie in one folder, so the rename copies nothing and the final name never shows a
    // half-written package.
    fs::rename(part, saved, ec);
    if (ec) return "the downloaded file could not be renamed: " + ec.message();
    return "";
}

}  // namespace update_check
