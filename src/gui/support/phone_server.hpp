#pragma once
// The control interface of the phone-app server. No such server is installed with this
// copy of Morlith, so every operation answers that it is not there.
#include <string>
#include <vector>

namespace phone_server {

struct Config {
    int port = 7373;
    std::string token;
};

inline constexpr const char* unavailable = "The phone app server is not available on Linux.";

std::string config_file();
std::string pid_file();
std::string log_file();
std::string program();
Config ensure_config();
bool valid_token(const std::string& token);
int running_pid();
bool port_in_use(int port);
std::string start(const std::string& all_txt, const std::string& history_db);
void stop();
std::vector<std::string> addresses();
void set_port(int port);
void set_token(const std::string& token);

}  // namespace phone_server
