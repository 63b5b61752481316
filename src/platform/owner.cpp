/*
 * Remembers one owner account id behind a mutex, judges web file names, picks gateways from the
 * kernel's routing tables and fills a certificate store. set_owner writes the shared id and
 * owner_account copies it out; the other functions keep no state between calls. set_owner also
 * reads service::running, which run() sets before it enters the program body, so it belongs inside
 * that body.
 */
#include "platform/owner.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "platform/service.hpp"
#include "platform/system.hpp"

namespace platform::os {

namespace {

std::mutex owner_lock;
std::string owner_sid;  // the owner's account id; empty: no station owner

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string set_owner(const std::string& account, const std::string& owner_file) {
    std::string named = account;
    // Tested before trimming: an account of blanks alone leaves the file unread and then counts as
    // nothing named. A file that cannot be read also leaves the name empty.
    if (named.empty() && !owner_file.empty()) {
        std::ifstream in(owner_file, std::ios::binary);
        std::getline(in, named);
    }
    named = trimmed(named);

    std::string id;
    uid_t uid;
    if (parse_account_id(named, uid)) {
        id = named;
    } else if (!named.empty()) {
        id = account_of_name(named);
        if (id.empty()) std::cerr << "the station owner " << named << " is no account of this system\n";
    }
    // A name that was given but not found must not fall back to the current user, hence the test
    // of named as well as id.
    if (id.empty() && named.empty() && !service::running.load()) id = own_account();

    {
        // An empty id is stored too, so a call that finds no owner clears the earlier one.
        std::lock_guard lock(owner_lock);
        owner_sid = id;
    }
    return id.empty() ? std::string() : account_name(id) + " (" + id + ")";
}

std::string owner_account() {
    std::lock_guard lock(owner_lock);
    return owner_sid;
}

bool plain_file_name(const std::string& name) {
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
    if (name.find(':') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        // This refuses "." and ".." as well, since both end in a dot.
        if (part.back() == '.' || part.back() == ' ') return false;
        // The first dot ends the stem, so "Aux.tar.gz" is judged as "aux".
        std::string stem = part.substr(0, part.find('.'));
        for (char& c : stem)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
        for (const char* d : devices)
            if (stem == d) return false;
        if (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) {
            if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9') return false;
            if (stem.size() == 5 && static_cast<unsigned char>(stem[3]) == 0xC2) return false;
        }
    }
    return true;
}

std::string default_gateway(const std::string& route_table) {
    std::ifstream in(route_table);
    std::string line;
    std::getline(in, line);  // the heading
    in_addr target{};
    ::inet_pton(AF_INET, "8.8.8.8", &target);
    int best_prefix = -1;
    unsigned long best_metric = 0;
    std::uint32_t best_gateway = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
        // The table prints each address as the hexadecimal of its in-memory value.
        auto dest = static_cast<std::uint32_t>(std::strtoul(destination.c_str(), nullptr, 16));
        auto mask_bits = static_cast<std::uint32_t>(std::strtoul(mask.c_str(), nullptr, 16));
        auto via = static_cast<std::uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
        if (!(f & RTF_UP) || (target.s_addr & mask_bits) != dest) continue;
        int prefix = std::popcount(mask_bits);
        // The longest matching prefix wins and the lower metric breaks a tie: a /24 beats a /0
        // whatever their metrics.
        if (prefix > best_prefix || (prefix == best_prefix && m < best_metric)) {
            best_prefix = prefix;
            best_metric = m;
            // A winning route without a gateway must overwrite an earlier gateway with 0, or a
            // directly reached target would report the wrong hop.
            best_gateway = (f & RTF_GATEWAY) ? via : 0;
        }
    }
    if (best_gateway == 0) return {};
    in_addr address{};
    address.s_addr = best_gateway;
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

std::string default_gateway6(const std::string& route_table) {
    std::ifstream in(route_table);
    std::string line, best;
    unsigned long best_metric = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, source_prefix, hop, metric, refs, use, flags, iface;
        if (!(fields >> destination >> prefix >> source >> source_prefix >> hop >> metric >> refs >> use >> flags >>
              iface))
            continue;
        unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        unsigned long m = std::strtoul(metric.c_str(), nullptr, 16);
        // The hop must have 32 digits because the loop below cuts it into 16 pairs; all zeros
        // means no next hop.
        if (prefix != "00" || !(f & RTF_UP) || !(f & RTF_GATEWAY) || hop.size() != 32 ||
            hop.find_first_not_of('0') == std::string::npos)
            continue;
        // best_metric means nothing until a route is held, so best is tested first; on equal
        // metrics the earlier row stays.
        if (!best.empty() && m >= best_metric) continue;
        in6_addr address{};
        for (int i = 0; i < 16; ++i)
            address.s6_addr[i] = static_cast<unsigned char>(std::strtoul(hop.substr(2 * i, 2).c_str(), nullptr, 16));
        char text[INET6_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET6, &address, text, sizeof text)) continue;
        best = text;
        if (IN6_IS_ADDR_LINKLOCAL(&address)) best += "%" + iface;
        best_metric = m;
    }
    return best;
}

void load_system_roots(X509_STORE* store) {
    if (!store) return;
    X509_STORE_set_default_paths(store);
    // The bundle itself, certificate by certificate, so that one bad entry does not
    // hide the ones after it.
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (!file || !*file) file = X509_get_default_cert_file();
    BIO* bio = BIO_new_file(file, "r");
    if (bio) {
        for (int guard = 0; guard < 100000; ++guard) {
            long before = BIO_tell(bio);
            X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (cert) {
                X509_STORE_add_cert(store, cert);  // a duplicate fails, which is fine
                // The store holds its own reference, so this one is released whether or not the
                // add succeeded.
                X509_free(cert);
                continue;
            }
            unsigned long error = ERR_peek_last_error();
            bool no_more = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
            // A damaged entry moves the position on and the loop tries the next; a read that moved
            // nothing would only repeat, so it ends the loop.
            if (no_more || BIO_eof(bio) || BIO_tell(bio) == before) break;
        }
        BIO_free(bio);
    }
    // Reaching the end of the bundle leaves an error queued on this thread, which a later OpenSSL
    // call's error check could mistake for its own.
    ERR_clear_error();
}

}  // namespace platform::os
