#pragma once
// The station owner: the account whose broker runs and who may use the service's
// sockets. Recorded in the file "owner" of the data folder (account id, then name).
#include <string>

namespace vellix::setup {

struct Owner {
    std::string sid;   // the account id in decimal; empty: no owner
    std::string name;  // the user name, or the id when the system cannot name it
};

// The recorded owner; empty when the file is missing, unreadable, made by an account
// other than root or the service's, or its first line is no account id.
Owner read_owner();
// Records the owner; throws "cannot write <path>: ...".
void write_owner(const Owner& owner);

// The user who ran setup (SUDO_UID, else PKEXEC_UID), else the user of logind's active
// session on seat0; an account that is not ordinary_account() (root, system accounts,
// nobody) is no one. Empty when nobody is signed in.
Owner signed_in_user();

// The system's first ordinary account id: UID_MIN of /etc/login.defs, else 1000.
unsigned long first_ordinary_uid();
// The system's last ordinary account id: UID_MAX of /etc/login.defs, else 60000.
unsigned long last_ordinary_uid();

// An owner for an account id: the id with its user name. Empty when the text names no
// existing account (and `must_exist`), or is no id.
Owner owner_of_id(const std::string& id, bool must_exist);
// An owner for what a person types: an account id, else a user name. Empty when it names
// no existing account.
Owner owner_of_account(const std::string& id_or_name);
// A person's account: an id from first_ordinary_uid() to last_ordinary_uid(), and not the
// account "nobody" (which some systems give an id inside that range).
bool ordinary_account(const Owner& owner);

}  // namespace vellix::setup
