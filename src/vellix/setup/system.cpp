/*
 * Wraps the system calls and programs that setup relies on: fixed places, captured program runs,
 * whole-file writes and the service account. The places are settled once per process, and making
 * the account builds on them and on the program runner. Writing a file or making the account
 * throws on failure, while the other helpers report failure through their return value.
 */
#include "vellix/setup/system.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/system.hpp"
#include "vellix/common/version.hpp"

namespace vellix::setup {
namespace fs = std::filesystem;

std::string version_text() { return std::string(vellix::version) + " 1793221123"; }

namespace {

// Only an absolute path is accepted: an unset, empty or relative value such as "units" gives the
// fallback.
std::string steered(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    return v && v[0] == '/' ? std::string(v) : std::string(fallback);
}

}  // namespace

// Built on the first call and then kept, so a variable changed later in the process has no effect.
const Places& places() {
    static const Places p{platform::os::program_data(),
                          steered("VELLIX_UNIT_DIR", "/etc/systemd/system"),
                          steered("VELLIX_USER_UNIT_DIR", "/etc/systemd/user"),
                          platform::product_registry().string(),
                          steered("VELLIX_SYSTEMCTL", "/usr/bin/systemctl"),
                          steered("VELLIX_LOGINCTL", "/usr/bin/loginctl"),
                          steered("VELLIX_NFT", "/usr/sbin/nft"),
                          steered("VELLIX_USERADD", "/usr/sbin/useradd")};
    return p;
}

std::string local_time(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[80];
    // strftime returns 0 when the result does not fit in 80 characters with its terminator; the
    // buffer is then unspecified and must not be used.
    return std::strftime(text, sizeof text, format, &local) ? std::string(text) : std::string();
}

std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

Ran run_program(const std::vector<std::string>& argv) {
    Ran ran;
    try {
        platform::Child::Options options;
        options.merge_errors = true;
        auto r = platform::run_captured(argv, options, 60, nullptr, 1 << 20);
        // A timeout also gives -1, so callers cannot tell it from a failed start by the code
        // alone.
        ran.exit_code = r.timed_out ? -1 : r.exit_code;
        ran.output = trim_end(r.output);
    } catch (const std::exception& e) {
        ran.output = e.what();
    }
    return ran;
}

void write_file(const std::string& path, const std::string& text, mode_t mode, uid_t uid, gid_t gid) {
    fs::path target(path);
    fs::path temporary = target;
    temporary += ".new-" + std::to_string(::getpid());
    // Takes the error code as an argument because the unlink inside may overwrite errno.
    auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path + ": " + platform::os::error_text(code));
    };
    ::unlink(temporary.c_str());
    // O_EXCL and O_NOFOLLOW make sure a new file is opened, not one placed under that name or a
    // link. It stays 0600 until its owner and mode are set.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            int code = errno;
            ::close(fd);
            fail(code);
        }
        done += static_cast<std::size_t>(n);
    }
    // The owner is set before the mode, since chown can clear set-id bits. Syncing before the
    // rename keeps a crash from leaving the final name on unwritten data.
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        fail(code);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file that was already gone counts as removed.
bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool find_service_account(uid_t& uid, gid_t& gid) {
    std::string id = platform::os::account_of_name(service_account);
    if (id.empty() || !platform::os::parse_account_id(id, uid)) return false;
    return platform::os::account_group(id, gid);
}

void service_ids(uid_t& uid, gid_t& gid) {
    if (find_service_account(uid, gid)) return;
    Ran made = run_program({places().useradd, "--system", "--user-group", "--no-create-home", "--home-dir",
                            places().data, "--shell", "/usr/sbin/nologin", "--comment", "Vellix web SDR",
                            service_account});
    // The lookup decides, not useradd's exit code, so an account made by another process in the
    // meantime is accepted.
    if (!find_service_account(uid, gid))
        throw std::runtime_error(std::string("cannot make the account ") + service_account + ": " +
                                 (made.output.empty() ? "useradd ended with " + std::to_string(made.exit_code)
                                                      : made.output));
}

}  // namespace vellix::setup
