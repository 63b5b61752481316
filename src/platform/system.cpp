#include "platform/system.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/product_folders.hpp"

namespace platform::os {

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may not be in `buffer`.
    std::string text = ::strerror_r(code, buffer, sizeof buffer);
    if (text.rfind("Unknown error", 0) == 0) text.clear();
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "System error";
    return text + " (" + std::to_string(code) + ")";
}

std::string account_id(uid_t uid) { return std::to_string(uid); }

bool parse_account_id(const std::string& id, uid_t& uid) {
    if (id.empty() || id.size() > 10) return false;
    unsigned long long value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= static_cast<uid_t>(-1)) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

namespace {

// getpwuid_r / getpwnam_r with a buffer that grows as the system asks.
template <typename Lookup>
bool find_passwd(Lookup lookup, passwd& entry, std::vector<char>& buffer) {
    buffer.resize(1024);
    for (int tries = 0; tries < 8; ++tries) {
        passwd* found = nullptr;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        return rc == 0 && found;
    }
    return false;
}

bool passwd_of(uid_t uid, passwd& entry, std::vector<char>& buffer) {
    return find_passwd([uid](passwd* p, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, p, b, n, r); },
                       entry, buffer);
}

}  // namespace

std::string account_name(const std::string& id) {
    uid_t uid;
    if (!parse_account_id(id, uid)) return id;
    passwd entry{};
    std::vector<char> buffer;
    return passwd_of(uid, entry, buffer) ? std::string(entry.pw_name) : id;
}

std::string account_of_name(const std::string& name) {
    if (name.empty()) return {};
    passwd entry{};
    std::vector<char> buffer;
    bool found = find_passwd(
        [&name](passwd* p, char* b, std::size_t n, passwd** r) { return ::getpwnam_r(name.c_str(), p, b, n, r); },
        entry, buffer);
    return found ? account_id(entry.pw_uid) : std::string();
}

bool account_group(const std::string& id, gid_t& gid) {
    uid_t uid;
    if (!parse_account_id(id, uid)) return false;
    passwd entry{};
    std::vector<char> buffer;
    if (!passwd_of(uid, entry, buffer)) return false;
    gid = entry.pw_gid;
    return true;
}

std::string process_user(pid_t pid) {
    // The status file, not the owner of /proc/<pid>, which is root for a process that
    // is not dumpable.
    if (pid <= 0) return {};
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (ids >> real >> effective) return account_id(static_cast<uid_t>(effective));
    }
    return {};
}

std::string own_account() { return account_id(::geteuid()); }

bool is_administrator(const std::string& id) { return id == "0"; }

std::string known_folder(const char* variable, const std::string& fallback) {
    if (const char* v = std::getenv(variable)) {
        std::size_t n = std::strlen(v);
        if (n >= 1 && n <= 259 && v[0] == '/') return v;
    }
    if (!fallback.empty()) return fallback;
    throw std::runtime_error(std::string("cannot find the ") + variable + " folder");
}

std::string program_data() { return platform::web_sdr_data_folder().string(); }

}  // namespace platform::os
