/*
 * Answers for a server that is absent: queries give empty or zero values, start() returns the
 * reason as text, and the two setters throw it.
 */
#include "gui/support/phone_server.hpp"

#include <stdexcept>

#include "gui/planner/profile.hpp"

namespace phone_server {

std::string config_file() {
    return launcher::config_path("spot-server.conf");
}
std::string pid_file() {
    return launcher::state_path("spot-server.pid");
}
std::string log_file() {
    return launcher::state_path("spot-server.log");
}
std::string program() {
    return "";
}
Config ensure_config() {
    return {};
}

// Six to eight ASCII letters or digits, compared by range so that the locale has no say: "abc123"
// passes, "abc12" and "abc-123" do not.
bool valid_token(const std::string& token) {
    if (token.size() < 6 || token.size() > 8) return false;
    for (char c : token)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

int running_pid() {
    return 0;
}
bool port_in_use(int) {
    return false;
}
std::string start(const std::string&, const std::string&) {
    return unavailable;
}
void stop() {}
std::vector<std::string> addresses() {
    return {};
}
void set_port(int) {
    throw std::runtime_error(unavailable);
}
void set_token(const std::string&) {
    throw std::runtime_error(unavailable);
}

}  // namespace phone_server
