// The station's own HTTPS certificate: a key and request made here, signed by the
// directory for the name it gives the station, installed and renewed before it runs out.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/owner.hpp"
#include "vellix/common/text.hpp"
#include "vellix/service/https.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/relay.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace json = boost::json;
namespace fs = std::filesystem;


namespace {

// Keeps a certificate for the station's name in use and serves TLS with it. https_certificates
// loads the stored set once, then loops until stopped: each pass weighs name, dates and relay
// state, and when a certificate is needed posts a pending key's request and acts on the answer. An
// issued chain must pass use_certificate before install_files stores it, so disk and service take
// up only a checked one. The contexts from server_context carry two callbacks: cheap_key_exchange
// acts on the client hello, and tls_message charges later messages once watch_tls_messages has
// attached a TlsWatch.
template <class T, void (*F)(T*)>
struct Freer {
    void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Reports the oldest error in OpenSSL's per-thread queue as a bare number, 0 if the queue is
// empty. The rest is cleared so that a later failure on this thread is not explained by a stale
// entry.
[[noreturn]] void ssl_fail(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    throw std::runtime_error(what + " (" + std::to_string(code) + ")");
}

// The BIO reads the string's own bytes without copying them, so the string must outlive it; a
// temporary must not be passed.
Bio memory(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The bytes belong to the BIO and go when it is freed, hence the copy.
std::string drained(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

double unix_time(const ASN1_TIME* t) {
    std::tm when{};
    // The null check comes first because ASN1_TIME_to_tm takes a null time to mean the current
    // time, which would pass for a real date.
    if (!t || ASN1_TIME_to_tm(t, &when) != 1) throw std::runtime_error("unreadable certificate date");
    // Certificate dates are UTC, so timegm is used; mktime would shift them by the machine's time
    // zone.
    return static_cast<double>(timegm(&when));
}

fs::path folder(const Service& service) { return fs::path(service.settings.path()).parent_path() / "https"; }

// A missing file and an unreadable one look the same to the caller, which then treats the pending
// request as absent.
std::string read_or_empty(const fs::path& p) {
    try {
        return read_file(p.string());
    } catch (const std::exception&) {
        return "";
    }
}

// Files that are already gone are no error. Once the three are removed, the next request starts
// with a new key.
void forget_pending(const fs::path& dir) {
    std::error_code ignored;
    for (const char* f : {"pending-key.pem", "pending.csr", "pending-name"}) fs::remove(dir / f, ignored);
}

// The key, chain and name go into a fresh folder that then takes the place of the old set
// in one step, so no failure part-way leaves a key beside another certificate.
void install_files(const fs::path& dir, const std::string& key, const std::string& chain, const std::string& name) {
    fs::path fresh = dir / "current.new", now = dir / "current";
    std::error_code ignored;
    // An interrupted install can leave this folder behind, and mkdir fails on a folder that
    // exists.
    fs::remove_all(fresh, ignored);
    // The mode is set at creation, so the folder is closed to other users before the key is
    // written into it.
    if (::mkdir(fresh.c_str(), 0700) != 0) throw std::runtime_error("cannot write " + fresh.string());
    write_private_file((fresh / "key.pem").string(), key);
    write_private_file((fresh / "chain.pem").string(), chain);
    write_private_file((fresh / "name").string(), name);
    if (fs::exists(now)) {
        // A plain rename cannot replace a folder that has files in it. The exchange swaps the two
        // names in one step but needs both to exist, so the first install takes the other branch.
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, now.c_str(), RENAME_EXCHANGE) != 0)
            throw std::runtime_error("cannot write " + now.string());
        // After the exchange this name holds the old set, so this removes the previous key and
        // chain.
        fs::remove_all(fresh, ignored);
    } else {
        fs::rename(fresh, now);
    }
}

// What the message callback needs of a connection, kept with its TLS object.
struct TlsWatch {
    Service& service;
    std::string group;
    int socket;
    // The connection's own allowance, separate from the one it shares with its address group.
    WorkBudget::Bucket own;
    // Set once the socket has been shut, so messages still being processed are not charged and the
    // group is not penalised again.
    bool cut = false;
};

int watch_index() {
    // The index is reserved once per process, on first use. The callback registered with it
    // deletes the TlsWatch when its SSL object is freed, so the watch lives exactly as long as the
    // TLS object that holds it.
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* watch, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TlsWatch*>(watch); });
    return index;
}

void tls_message(int write, int, int content_type, const void* data, std::size_t size, SSL* ssl, void*) {
    // Only a connection handed on after its handshake is watched; its closing alert is no flood.
    if (write || (content_type != SSL3_RT_HANDSHAKE && content_type != SSL3_RT_ALERT)) return;
    // An alert is two bytes, level then description, so the second byte tells a closing alert from
    // the others.
    if (content_type == SSL3_RT_ALERT && size >= 2 && static_cast<const unsigned char*>(data)[1] == SSL_AD_CLOSE_NOTIFY)
        return;
    // The callback runs for every connection of the context, during the handshake too. Until
    // watch_tls_messages has stored a watch this is null and nothing is charged.
    auto* watch = static_cast<TlsWatch*>(SSL_get_ex_data(ssl, watch_index()));
    if (!watch || watch->cut) return;
    WorkBudget& budget = watch->service.budget;
    double now = watch->service.clock.now();
    // The connection's own bucket is asked first. If it refuses, the group's budget is not charged
    // for this message and the group is marked for breaking the rules instead.
    bool own = watch->own.take(budget.table().connection_tls_messages, now);
    if (own && budget.take(Work::tls_message, watch->group, now)) return;
    // Past its own budget the connection broke the rules; past its group's it is only cut.
    watch->cut = true;
    if (!own) budget.broke_rules(watch->group, now);
    ::shutdown(watch->socket, SHUT_RDWR);
}

// The two-byte ids of a client hello's list (supported groups) or of its key shares' groups.
std::vector<int> groups_in(SSL* ssl, int extension, bool shares) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::vector<int> groups;
    // A missing extension, or one too short for its length field, gives an empty list, which the
    // caller reads as no cheap group.
    if (SSL_client_hello_get0_ext(ssl, static_cast<unsigned>(extension), &data, &size) != 1 || size < 2) return groups;
    // The first two bytes give the list's length. The end is capped at the bytes really present,
    // so a length that claims too much cannot lead the loop past them.
    std::size_t at = 2, end = std::min(size, 2 + (static_cast<std::size_t>(data[0]) << 8 | data[1]));
    while (at + 2 <= end) {
        // For supported groups the bytes 00 04 00 1d 00 17 give end 6 and the ids 0x1d and 0x17,
        // two bytes apart.
        groups.push_back(data[at] << 8 | data[at + 1]);
        if (!shares) {
            at += 2;
        } else if (at + 4 <= end) {
            // A key share is a group id, a two-byte length and the key. For 00 1d 00 20 and 32 key
            // bytes, the step is 4 + 32 = 36. A length that overshoots puts the position past the
            // end, and the loop stops.
            at += 4 + (static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3]);
        } else {
            break;
        }
    }
    return groups;
}

// A client that can do a cheap key exchange (X25519, P-256) but sent its key share on a costly
// curve (P-384, thirty times the work) is asked again for a cheap one: the retry request costs
// no cryptography, so a recorded hello cannot choose the station's dearest handshake. A client
// that knows only the costly curve still gets it.
int cheap_key_exchange(SSL* ssl, int*, void*) {
    constexpr int x25519 = 0x1d, p256 = 0x17;
    auto cheap = [](const std::vector<int>& groups) {
        return std::any_of(groups.begin(), groups.end(), [](int g) { return g == x25519 || g == p256; });
    };
    // Both halves matter: the first keeps clients without a cheap group on the full list, the
    // second leaves alone those that already sent a cheap share. A TLS 1.2 hello has no key
    // shares, so it is narrowed too if it lists a cheap group. The change is to this connection,
    // not to the shared context.
    if (cheap(groups_in(ssl, TLSEXT_TYPE_supported_groups, false)) &&
        !cheap(groups_in(ssl, TLSEXT_TYPE_key_share, true)))
        SSL_set1_groups_list(ssl, "X25519:P-256");
    // The hello is let through in either case; this callback narrows the choice of groups and
    // refuses nobody.
    return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

// Call once per connection, after the handshake: storing a second watch would replace the first
// without freeing it. The service must outlive the connection, since the watch keeps a reference
// to it.
void watch_tls_messages(Service& service, SSL* ssl, const std::string& group, int socket) {
    auto* watch = new TlsWatch{
        service, group, socket, {service.budget.table().connection_tls_messages.burst, service.clock.now()}};
    // On success the SSL object owns the watch. On failure no free callback will ever see it, so
    // it is deleted here.
    if (SSL_set_ex_data(ssl, watch_index(), watch) != 1) delete watch;
}

CertificateRequest make_request(const std::string& host) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) ssl_fail("cannot make a key");
    Req req(X509_REQ_new());
    if (!req) ssl_fail("cannot make a certificate request");
    // This pointer belongs to the request and must not be freed separately.
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    // Version 0 is how a version 1 request is encoded, the one version the format defines.
    if (X509_REQ_set_version(req.get(), 0) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.get()) != 1)
        ssl_fail("cannot make a certificate request");
    // Clients match the host against the alternative names rather than the common name, so the
    // name has to be here as well as in the subject.
    std::string san = "DNS:" + host;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    if (!ext) ssl_fail("cannot name the certificate request");
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, ext);
    int added = X509_REQ_add_extensions(req.get(), exts);
    // The request has its own encoded copy by now, so the stack and the extension in it are freed
    // here, before the result is checked, on success and failure alike.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (added != 1) ssl_fail("cannot name the certificate request");
    // Signing comes last because the signature covers subject, key and extensions; a change after
    // it would make the request invalid. The call returns the signature's length, so success is
    // any positive number, not just 1.
    if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) ssl_fail("cannot sign the certificate request");
    Bio key_out(BIO_new(BIO_s_mem())), req_out(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key's PEM is not encrypted; what protects it on disk is the file
    // and folder permissions.
    if (PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509_REQ(req_out.get(), req.get()) != 1)
        ssl_fail("cannot sign the certificate request");
    return {drained(key_out.get()), drained(req_out.get())};
}

// Throws runtime_error when the suites or groups are refused, and Boost's system_error when the
// chain or key cannot be loaded; use_certificate translates the latter.
std::shared_ptr<boost::asio::ssl::context> server_context(const std::string& chain, const std::string& key) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // TLS 1.2 with forward-secret AEAD suites only (no CBC), the server's order first; TLS
    // 1.3's suites are all AEAD and stay as they are. Key exchange on the three curves every
    // modern client has, no finite-field groups.
    if (SSL_CTX_set_cipher_list(native, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1)
        ssl_fail("cannot set the TLS suites");
    // Without renegotiation a TLS 1.2 client cannot ask for further full handshakes on a
    // connection that is already open.
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_client_hello_cb(native, cheap_key_exchange, nullptr);
    // Key updates and every other message after the handshake are counted (watch_tls_messages).
    SSL_CTX_set_msg_callback(native, tls_message);
    // No ticket keys at all: resumption goes through the server's own session cache (TLS 1.2
    // session ids, stateful TLS 1.3 tickets), so no long-lived key can open old sessions.
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    // The cache belongs to this context, so sessions made under a previous certificate's context
    // are not resumed here and those clients do a full handshake.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(native, 4096);
    static const unsigned char id_context[] = "vellix";
    // The size leaves out the literal's closing zero byte. A session is resumed only under the id
    // context it was made with.
    SSL_CTX_set_session_id_context(native, id_context, sizeof id_context - 1);
    context->use_certificate_chain(boost::asio::buffer(chain));
    context->use_private_key(boost::asio::buffer(key), ssl::context::pem);
    return context;
}

// Everything that can fail comes before the final install call, so a chain that is turned down
// leaves the certificate in use untouched. The first certificate in the chain must be the
// station's own; the rest are taken as intermediates.
void use_certificate(Service& service, const std::string& chain, const std::string& key_pem, const std::string& name) {
    const std::string& extra_trust = service.extra_trust;
    std::vector<Cert> certs;
    {
        Bio in = memory(chain);
        while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
        // The loop ends when no further certificate can be read, which leaves an error in the
        // queue even after a good chain.
        ERR_clear_error();
    }
    if (certs.empty()) throw std::runtime_error("no certificate in the answer");
    Bio key_in = memory(key_pem);
    Key key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
    if (!key || X509_check_private_key(certs[0].get(), key.get()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("the certificate is not for this station's key");
    }
    Store store(X509_STORE_new());
    platform::os::load_system_roots(store.get());
    if (!extra_trust.empty()) X509_STORE_load_file(store.get(), extra_trust.c_str());
    STACK_OF(X509)* middle = sk_X509_new_null();
    // The stack borrows these pointers while the vector goes on owning them, which is why
    // sk_X509_free is used below: it frees the stack and not its certificates.
    for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(middle, certs[i].get());
    StoreCtx check(X509_STORE_CTX_new());
    X509_STORE_CTX_init(check.get(), store.get(), certs[0].get(), middle);
    // Without this a trusted chain issued for some other host would pass, since verification by
    // itself does not look at names.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(check.get()), name.c_str(), name.size());
    int ok = X509_verify_cert(check.get());
    std::string why = ok == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));
    sk_X509_free(middle);
    ERR_clear_error();
    if (ok != 1) throw std::runtime_error("the certificate does not check out: " + why);
    double not_before = unix_time(X509_get0_notBefore(certs[0].get()));
    double not_after = unix_time(X509_get0_notAfter(certs[0].get()));
    std::shared_ptr<boost::asio::ssl::context> context;
    try {
        context = server_context(chain, key_pem);
    } catch (const boost::system::system_error&) {
        throw std::runtime_error("the certificate and its key cannot be loaded");
    }
    // Connections that already hold the earlier context through their shared pointer keep it alive
    // until they let go of it.
    service.https.install(std::move(context), name, not_before, not_after);
}

void https_certificates(Service& service, std::stop_token stop) {
    HttpsState& https = service.https;
    auto set_https_state = [&https](json::object state) { https.set_work(std::move(state)); };
    std::condition_variable_any& https_wake = service.checkins.record_changed;
    const fs::path dir = folder(service);
    const fs::path set = dir / "current";
    try {
        // The stored set goes through the same checks as a new one. If a file is missing, or the
        // chain has expired or no longer verifies, nothing is installed and the loop requests a
        // certificate.
        use_certificate(service, read_file((set / "chain.pem").string()), read_file((set / "key.pem").string()),
                        read_file((set / "name").string()));
    } catch (const std::exception&) {
    }
    // Both are Unix-time seconds kept in memory, so a restart forgets an earlier refusal and tries
    // at once.
    double backoff = 0, next_try = 0;
    // Any change of the directory's record wakes the wait early, and so does the stop.
    std::mutex own;
    // The notification takes the same mutex under which wait checks the stop, so a stop cannot
    // fall between that check and the sleep and go unnoticed.
    std::stop_callback ending(stop, [&] {
        std::lock_guard hold(own);
        https_wake.notify_all();
    });
    // May return early for any reason. Each pass of the loop works out its whole situation afresh,
    // so callers do not rely on the full time having passed.
    auto wait = [&](double seconds) {
        std::unique_lock hold(own);
        if (stop.stop_requested()) return;
        https_wake.wait_for(hold, std::chrono::duration<double>(std::max(0.0, seconds)));
    };
    while (!stop.stop_requested()) {
        auto settings = service.settings.now();
        std::string id = settings->directory.id, secret = settings->directory.secret,
                    url = settings->directory.url;
        std::string host;
        if (json::object record = service.directory.get(); const json::value* n = record.if_contains("name"))
            if (n->is_string()) host = std::string(n->as_string());
        bool installed = false, due = false;
        std::string installed_name;
        double renew_at = 0;
        {
            auto now_installed = https.certificate();
            installed = static_cast<bool>(now_installed.context);
            // Renewal falls due after two thirds of the lifetime: a 90-day certificate is renewed
            // from day 60, leaving 30 days for retries. With nothing installed the figure is not
            // used.
            renew_at = now_installed.not_before + 2 * (now_installed.not_after - now_installed.not_before) / 3;
            due = installed && wall_now() > renew_at;
            installed_name = now_installed.name;
        }
        // While the relay is active no certificate is requested or renewed; this is looked at
        // again each minute.
        if (relay_active(service)) {
            set_https_state({{"state", "relayed"}});
            wait(60);
            continue;
        }
        if (due || !installed) {
            if (host.empty()) {
                // With a renewal due but no name known, the published state stays as it was,
                // because the installed certificate is still in use.
                if (!installed) set_https_state({{"state", "waiting"}});
                wait(60);
                continue;
            }
        } else if (host.empty() || host == installed_name) {
            set_https_state({{"state", "active"}});
            // With 20 days to go this sleeps an hour, with 10 seconds to go a minute. A new name
            // for the station falls through to a request even when renewal is not due.
            wait(std::clamp(renew_at - wall_now(), 60.0, 3600.0));
            continue;
        }
        // Request.
        double now = static_cast<double>(std::time(nullptr));
        if (next_try > now) {
            // Long delays are slept in pieces of at most ten minutes, so changed settings or an
            // active relay are noticed meanwhile.
            wait(std::min(next_try - now, 600.0));
            continue;
        }
        try {
            std::string key, csr;
            bool reuse = false;
            // The host is not empty here, so a missing name file does not match. Reusing the
            // pending pair means each poll sends the same request, and the chain that comes back
            // fits the key on disk, even after a restart.
            if (read_or_empty(dir / "pending-name") == host) {
                std::error_code e;
                auto written = fs::last_write_time(dir / "pending.csr", e);
                if (!e) {
                    double age = std::chrono::duration<double>(fs::file_time_type::clock::now() - written).count();
                    key = read_or_empty(dir / "pending-key.pem");
                    csr = read_or_empty(dir / "pending.csr");
                    // A request a day old or more, or one with half its files missing, is replaced
                    // by a new key and request.
                    reuse = age < 86400 && !key.empty() && !csr.empty();
                }
            }
            if (!reuse) {
                auto made = make_request(host);
                key = made.key;
                csr = made.csr;
                // The parent folders are made first because mkdir creates a single level; the
                // https folder itself needs the private mode.
                fs::create_directories(dir.parent_path());
                if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
                    throw std::runtime_error("cannot write " + dir.string());
                ::chmod(dir.c_str(), 0700);
                write_private_file((dir / "pending-key.pem").string(), key);
                write_private_file((dir / "pending.csr").string(), csr);
                // The name is written last. If a change of host is interrupted before this, the
                // old name remains, does not match, and the half-written pair is not reused.
                write_private_file((dir / "pending-name").string(), host);
            }
            set_https_state({{"state", "requesting"}, {"name", host}});
            // The signature is computed over these exact bytes, so the body must be serialized
            // once and sent unchanged. The secret itself is not part of it.
            std::string body = json::serialize(json::object{{"id", id}, {"ts", wall_now()}, {"csr", csr}});
            json::value parsed =
                post_json(service.extra_trust, url + "/certificate", body, {{"X-Vellix-Signature", sign(secret, body)}});
            const json::value* state = parsed.is_object() ? parsed.as_object().if_contains("state") : nullptr;
            if (!state || !state->is_string()) throw std::runtime_error("the directory's answer has no state");
            std::string s(state->as_string());
            if (s == "issued") {
                const json::value* c = parsed.as_object().if_contains("certificate");
                if (!c || !c->is_string()) throw std::runtime_error("the directory's answer has no certificate");
                std::string chain(c->as_string());
                // Runs before anything is stored. If it throws, the current folder is unchanged
                // and the pending pair stays for the next try.
                use_certificate(service, chain, key, host);
                install_files(dir, key, chain, host);
                forget_pending(dir);
                say("https: certificate for " + host + " installed");
                service.checkins.soon();
                backoff = 0;
                continue;
            }
            if (s == "failed") {
                const json::value* e = parsed.as_object().if_contains("error");
                throw Refused(e && e->is_string() ? std::string(e->as_string()) : "the directory refused", 0);
            }
            // Any other state means the directory is not done. The pending files stay, so the next
            // pass asks again with the same request.
            wait(15);
        } catch (const Refused& refusal) {
            // A refused request is not sent again; the next attempt makes a new key.
            forget_pending(dir);
            // Successive refusals wait 3600, 7200, 14400, 28800 and 57600 seconds, then 86400 each
            // time, since 115200 is capped at a day. An installed certificate sets it back to 0;
            // ordinary failures leave it as it is.
            backoff = 2 * backoff < 3600 ? 3600 : std::min(2 * backoff, 86400.0);
            say(std::string("https: ") + refusal.what());
            double at = static_cast<double>(std::time(nullptr));
            set_https_state({{"state", "failed"}, {"error", refusal.what()}, {"retry", std::floor(at + backoff)}});
            next_try = at + backoff;
        } catch (const std::exception& failure) {
            set_https_state({{"state", "requesting"}, {"name", host}, {"error", failure.what()}});
            // Failures other than a refusal, such as an answer without a state or a chain that
            // does not verify, are retried after a minute with the pending files kept.
            next_try = static_cast<double>(std::time(nullptr)) + 60;
        }
    }
}

}  // namespace vellix
