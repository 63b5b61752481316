#pragma once
// Small facts of the system that the web SDR programs meet at their edges: error texts,
// accounts by id and name, the account behind a process, and the machine and user
// folders. An account id is the user id in decimal ("1000"), the text form that the
// owner file and the peer check use.
#include <string>
#include <sys/types.h>

namespace platform::os {

// One line: the system's message for `code` (an errno value) without a final dot,
// then " (", the code, ")". "System error" when the system has no message.
std::string error_text(int code);

// The account id of a user id.
std::string account_id(uid_t uid);
// The user id of an account id; false for text that is no decimal id.
bool parse_account_id(const std::string& id, uid_t& uid);

// The user name of an account id; the id itself when no account has it, and the text
// unchanged when it is no id.
std::string account_name(const std::string& id);
// The account id of a user name; empty when no account has that name.
std::string account_of_name(const std::string& name);
// The primary group of an account id; false when no account has it.
bool account_group(const std::string& id, gid_t& gid);

// The account id of the user a process runs as; empty when it cannot be read.
std::string process_user(pid_t pid);
// The account id this process runs as (its effective user).
std::string own_account();
// True when the account is the system's administrator (uid 0).
bool is_administrator(const std::string& id);

// A folder from its environment variable (taken when it holds an absolute path of 1 to
// 259 bytes), else `fallback` when not empty; throws "cannot find the <variable> folder".
std::string known_folder(const char* variable, const std::string& fallback);

// The web SDR's machine-wide data folder (platform::web_sdr_data_folder).
std::string program_data();

}  // namespace platform::os
