#pragma once
// What setup needs of the system: the places it writes (each steerable for tests by
// an environment variable), the programs it runs, files written whole, and the
// service's own account.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vellix::setup {

// This copy's version text: the program version, one blank, the build number.
std::string version_text();

struct Places {
    std::string data;          // the data folder (PROGRAMDATA/Vellix, else /var/lib/Vellix)
    std::string units;         // system units (VELLIX_UNIT_DIR, /etc/systemd/system)
    std::string user_units;    // user units (VELLIX_USER_UNIT_DIR, /etc/systemd/user)
    std::string products;      // the product key file (VELLIX_PRODUCTS, /etc/vellix/products)
    std::string systemctl;     // VELLIX_SYSTEMCTL, /usr/bin/systemctl
    std::string loginctl;      // VELLIX_LOGINCTL, /usr/bin/loginctl
    std::string nft;           // VELLIX_NFT, /usr/sbin/nft
    std::string useradd;       // VELLIX_USERADD, /usr/sbin/useradd
};
const Places& places();

// The service's account and its unit names.
inline constexpr const char* service_account = "vellix";
inline constexpr const char* service_unit = "vellix.service";
inline constexpr const char* broker_unit = "vellix-broker.service";
// vellix-port.path and vellix-port.service: the firewall rule follows the port.
inline constexpr const char* port_unit = "vellix-port";

struct Ran {
    int exit_code = -1;
    std::string output;  // standard output and error together, trailing blanks cut
};
// Runs a program to its end (at most 60 s). A program that cannot start gives -1.
Ran run_program(const std::vector<std::string>& argv);

// Writes a file whole: under a temporary name in the same folder, then renamed over
// the old one, with its mode and owner set before it appears. Throws "cannot write <path>: ...".
void write_file(const std::string& path, const std::string& text, mode_t mode, uid_t uid = 0, gid_t gid = 0);
// The file's text; empty when it cannot be read.
std::string read_file(const std::string& path);
// Removes a file or link (never a folder's content); false when something stays.
bool remove_file(const std::string& path);

// The service account's user and group, made as a system account when missing.
// Throws when it cannot be made.
void service_ids(uid_t& uid, gid_t& gid);
// The service account's user id; false when there is no such account.
bool find_service_account(uid_t& uid, gid_t& gid);

// The local time now, in a strftime format.
std::string local_time(const char* format);

// Text with trailing CR, LF and blanks cut.
std::string trim_end(std::string text);

}  // namespace vellix::setup
