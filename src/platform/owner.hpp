#pragma once
// The station owner (the account whose receivers the web SDR shares), and three small
// facts the service needs: plain file names for its web folder, the default gateway for
// the router's port mapping and the machine's trusted root certificates.
#include <openssl/ossl_typ.h>

#include <string>

namespace platform::os {

// Sets the station owner from an account (a user name or an account id; may be empty)
// or, when that is empty, from the first line of the owner file. The text is trimmed at
// its ends. A name that no account has is reported on standard error and leaves no
// owner. With nothing named at all, a console run makes its own user the owner; the
// service stays without one. Returns "name (id)", or empty when there is no owner.
std::string set_owner(const std::string& account, const std::string& owner_file);
// The owner's account id, empty when there is none; a copy taken under the owner's lock.
std::string owner_account();

// True when every '/'-separated part of the name is an ordinary file name: no ':', no
// part ending in '.' or ' ', and no device name of the other platform the web folder
// may be copied to (con, prn, aux, nul, conin$, conout$, clock$, com0-9, lpt0-9).
bool plain_file_name(const std::string& name);

// The IPv4 next hop of the best route toward the public address 8.8.8.8, as dotted
// text; empty when there is no such route or it needs no gateway. Reads the routing
// table only; nothing is sent.
std::string default_gateway(const std::string& route_table = "/proc/net/route");
// The IPv6 next hop of the default route ("fe80::1%eth0" for a link-local one); empty
// when there is none.
std::string default_gateway6(const std::string& route_table = "/proc/net/ipv6_route");

// Adds OpenSSL's default locations and every certificate of the system's bundle that
// decodes (one that does not is passed over) to the store.
void load_system_roots(X509_STORE* store);

}  // namespace platform::os
