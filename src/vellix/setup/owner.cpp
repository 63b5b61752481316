/*
 * Turns account ids, typed names and the signed-in user into an Owner, and keeps the station's
 * owner in a two-line file. An empty sid is the shared answer for "no owner", so that is the field
 * to test. Lookups by id, name and session meet in owner_of_id, and signed_in_user also passes its
 * result through ordinary_account, whose range is read from /etc/login.defs at each call.
 */
#include "vellix/setup/owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/system.hpp"
#include "vellix/setup/folder.hpp"
#include "vellix/setup/system.hpp"

namespace vellix::setup {

namespace {

std::string owner_file() { return places().data + "/owner"; }

}  // namespace

Owner owner_of_id(const std::string& id, bool must_exist) {
    uid_t uid;
    gid_t gid;
    if (!platform::os::parse_account_id(id, uid)) return {};
    // The group is fetched only to learn whether the account exists; its value is not used.
    if (must_exist && !platform::os::account_group(id, gid)) return {};
    return Owner{id, platform::os::account_name(id)};
}

Owner owner_of_account(const std::string& id_or_name) {
    Owner by_id = owner_of_id(id_or_name, true);
    if (!by_id.sid.empty()) return by_id;
    uid_t uid;
    if (platform::os::parse_account_id(id_or_name, uid)) return {};  // an id that no account has
    return owner_of_id(platform::os::account_of_name(id_or_name), true);
}

Owner read_owner() {
    // Opened without following a link, and trusted by who owns the file itself.
    int fd = ::open(owner_file().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string text;
    // The checks ask the open descriptor, so they hold for the very file that is read. When one
    // fails, text stays empty and so does the id line parsed below.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted_owner(platform::os::account_id(st.st_uid))) {
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::istringstream lines(text);
    std::string sid, name;
    std::getline(lines, sid);
    std::getline(lines, name);
    // getline leaves the carriage return that write_owner puts before the newline.
    sid = trim_end(sid);
    name = trim_end(name);
    uid_t uid;
    if (!platform::os::parse_account_id(sid, uid)) return {};
    if (name.empty()) name = platform::os::account_name(sid);
    return Owner{sid, name};
}

void write_owner(const Owner& owner) { write_file(owner_file(), owner.sid + "\r\n" + owner.name + "\r\n", 0644); }

Owner signed_in_user() {
    std::string id;
    for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* v = std::getenv(variable);
        if (v && *v) {
            id = v;
            break;
        }
    }
    // The seat is asked only when neither variable had a value. An id from the environment that is
    // no ordinary account ends in an empty owner, without a second try here.
    if (id.empty()) {
        const std::string& loginctl = places().loginctl;
        Ran session = run_program({loginctl, "show-seat", "seat0", "--property=ActiveSession", "--value"});
        if (session.exit_code == 0 && !session.output.empty()) {
            Ran user = run_program({loginctl, "show-session", session.output, "--property=User", "--value"});
            if (user.exit_code == 0) id = user.output;
        }
    }
    if (id.empty()) return {};
    Owner found = owner_of_id(id, true);
    return ordinary_account(found) ? found : Owner{};
}

namespace {

// A number of /etc/login.defs, else the fallback.
unsigned long login_defs_number(const std::string& wanted, unsigned long fallback) {
    std::istringstream defs(read_file("/etc/login.defs"));
    for (std::string line; std::getline(defs, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != wanted) continue;
        char* end = nullptr;
        // Base 0 takes decimal, 0x and leading-zero octal, so "01000" is 512. A value with
        // trailing characters is passed over and a later line with the same key may still count.
        unsigned long n = std::strtoul(value.c_str(), &end, 0);
        if (end && *end == '\0' && !value.empty()) return n;
    }
    return fallback;
}

}  // namespace

unsigned long first_ordinary_uid() { return login_defs_number("UID_MIN", 1000); }

unsigned long last_ordinary_uid() { return login_defs_number("UID_MAX", 60000); }

bool ordinary_account(const Owner& owner) {
    uid_t uid;
    // Both ends belong to the range: with the fallbacks, 1000 and 60000 pass, 999 and 60001 do
    // not.
    return platform::os::parse_account_id(owner.sid, uid) && uid >= first_ordinary_uid() && uid <= last_ordinary_uid() &&
           owner.name != "nobody";
}

}  // namespace vellix::setup
