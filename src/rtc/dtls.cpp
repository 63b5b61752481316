/*
 * Runs DTLS 1.2 sessions over datagrams that the caller carries. A received datagram goes through
 * feed into a memory BIO, OpenSSL reads it there, and decrypted records come back to the caller;
 * outgoing datagrams leave through a custom BIO whose write callback calls the session's writer,
 * with the session lock held. The sessions share one identity, made once per process: key,
 * certificate, context and BIO method. OpenSSL callbacks find their Dtls object through pointers
 * that the constructor stores in the SSL and the outgoing BIO. A session's status leaves
 * Handshaking once and never returns to it.
 */
#include "rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

#include "rtc/log_internal.hpp"

namespace rtc::detail {

namespace {

// Goes to OpenSSL both through DTLS_set_link_mtu and as the answer to the BIO's MTU query, so
// handshake flights are split to the same size whichever way it is read.
constexpr long kLinkMtu = 1400;

// Upper-case pairs joined by colons: bytes 0x0A, 0xFF, 0x03 give "0A:FF:03", and the 32 bytes of a
// SHA-256 digest give 95 characters. The form matters because verify_remote compares plain
// strings. Returns an empty string when the digest fails.
std::string hex_fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
    std::string out;
    // Room for a colon, two hex digits and the terminating zero.
    char pair[4];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
        out += pair;
    }
    return out;
}

// Holds raw OpenSSL pointers that are not freed, so returning it by value copies just the pointers
// and the objects last as long as the process.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    SSL_CTX* context = nullptr;
    BIO_METHOD* method = nullptr;
    int data_index = -1;
    std::string fingerprint;
};

// Each SSL_get_ex_new_index call reserves another slot, so the number is kept in a static; the
// constructor and verify_remote must use the same slot.
int session_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const Identity& identity();

// Accepts exactly the certificate whose digest the remote description named.
int verify_remote(int, X509_STORE_CTX* store) {
    // OpenSSL's own verdict, the first parameter, is not read: a self-signed certificate fails the
    // usual chain check, and returning 1 overrides that. The decision rests on the digest below.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // only the leaf counts
    // OpenSSL keeps the SSL in the store context, and the constructor put the Dtls pointer in the
    // SSL.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<Dtls*>(SSL_get_ex_data(ssl, session_index())) : nullptr;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (!self || !certificate) return 0;
    if (hex_fingerprint(certificate) != self->expected()) {
        log(LogLevel::Warning, "remote certificate does not match the fingerprint of its description");
        return 0;
    }
    return 1;
}

// Each write of the DTLS layer is one datagram.
int bio_write(BIO* bio, const char* data, int size) {
    auto* self = static_cast<Dtls*>(BIO_get_data(bio));
    if (self && size > 0) self->write_out(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
    // Reports success even when nothing was written, so a missing writer looks like a lost
    // datagram, which DTLS tolerates, and not like a failed session.
    return size;
}

// Flush must answer 1, because OpenSSL flushes after a handshake flight and takes zero as an
// error. The pending counts are 0 since bio_write buffers nothing.
long bio_control(BIO*, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kLinkMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
    }
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to write to a BIO that is not marked initialised. The data stays null until
    // the constructor sets its session there.
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

// The static is built by the first caller while concurrent callers wait. If building throws, the
// static stays unmade and the next call tries again.
const Identity& identity() {
    static const Identity made = [] {
        Identity id;
        id.key = EVP_EC_gen("P-256");
        id.certificate = X509_new();
        if (!id.key || !id.certificate) throw std::runtime_error("cannot make the DTLS certificate");
        // The field counts from zero, so 2 means X.509 version 3.
        X509_set_version(id.certificate, 2);
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(number, X509_get_serialNumber(id.certificate));
        BN_free(number);
        // Valid from an hour ago, which tolerates a remote clock that runs up to an hour behind.
        X509_gmtime_adj(X509_getm_notBefore(id.certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(id.certificate), 30L * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(id.certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtc"), -1, -1, 0);
        // Issuer equals subject, as a self-signed certificate requires.
        X509_set_issuer_name(id.certificate, name);
        X509_set_pubkey(id.certificate, id.key);
        if (X509_sign(id.certificate, id.key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign the DTLS certificate");
        // Taken after signing, because the digest covers the signature too.
        id.fingerprint = hex_fingerprint(id.certificate);

        id.context = SSL_CTX_new(DTLS_method());
        if (!id.context) throw std::runtime_error("cannot make the DTLS context");
        SSL_CTX_set_min_proto_version(id.context, DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(id.context, DTLS1_2_VERSION);
        SSL_CTX_use_certificate(id.context, id.certificate);
        SSL_CTX_use_PrivateKey(id.context, id.key);
        SSL_CTX_set_cipher_list(id.context,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305");
        SSL_CTX_set1_groups_list(id.context, "P-256:X25519");
        // Makes a server ask for the client's certificate and refuse a client without one, so
        // verify_remote runs in both roles.
        SSL_CTX_set_verify(id.context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_remote);
        SSL_CTX_set_read_ahead(id.context, 1);
        SSL_CTX_set_options(id.context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);

        id.method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc ice path");
        BIO_meth_set_write(id.method, bio_write);
        BIO_meth_set_ctrl(id.method, bio_control);
        BIO_meth_set_create(id.method, bio_create);
        session_index();
        return id;
    }();
    return made;
}

}  // namespace

const std::string& local_fingerprint() { return identity().fingerprint; }

Dtls::Dtls(bool client, std::string expected, Writer writer)
    : writer_(std::move(writer)), expected_(std::move(expected)), client_(client) {
    const Identity& id = identity();
    ssl_ = SSL_new(id.context);
    in_ = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(id.method);
    // Until SSL_set_bio the three objects are owned separately, so a partial failure frees each by
    // itself.
    if (!ssl_ || !in_ || !out) {
        if (ssl_) SSL_free(ssl_);
        if (in_) BIO_free(in_);
        if (out) BIO_free(out);
        throw std::runtime_error("cannot make a DTLS session");
    }
    // An empty memory BIO would otherwise report end of file; -1 makes OpenSSL report WANT_READ,
    // which settle and feed take as "wait for the next datagram".
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_data(out, this);
    // The SSL owns both BIOs from here on; in_ is a borrowed pointer that dies with it.
    SSL_set_bio(ssl_, in_, out);
    SSL_set_ex_data(ssl_, session_index(), this);
    DTLS_set_link_mtu(ssl_, kLinkMtu);
    if (client_) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
}

Dtls::~Dtls() { shutdown(); }

// Must directly follow the handshake call it judges, since SSL_get_error also looks at the
// thread's error queue. WANT_READ and WANT_WRITE leave the status at Handshaking.
Dtls::Status Dtls::settle(int result) {
    if (status_ != Status::Handshaking) return status_;
    if (result == 1) {
        status_ = Status::Connected;
        return status_;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return status_;
    if (log_enabled(LogLevel::Warning)) {
        char text[256];
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        log(LogLevel::Warning, std::string("DTLS handshake failed: ") + text);
    }
    ERR_clear_error();
    status_ = Status::Failed;
    return status_;
}

// A server only marks itself started, which lets tick run its timer.
Dtls::Status Dtls::start() {
    std::lock_guard lock(lock_);
    if (!ssl_) return status_;
    started_ = true;
    if (!client_) return status_;
    return settle(SSL_do_handshake(ssl_));
}

Dtls::Status Dtls::feed(const std::uint8_t* data, std::size_t size, std::vector<std::vector<std::uint8_t>>& records) {
    std::lock_guard lock(lock_);
    if (!ssl_ || status_ == Status::Failed || status_ == Status::Closed) return status_;
    // A record that is not DTLS (first byte 20..63) never reaches OpenSSL.
    if (size == 0 || data[0] < 20 || data[0] > 63) return status_;
    BIO_write(in_, data, static_cast<int>(size));
    if (status_ == Status::Handshaking) {
        started_ = true;
        // On success control falls through to the read loop, since the datagram that ends the
        // handshake may also carry application records.
        if (settle(SSL_do_handshake(ssl_)) != Status::Connected) {
            (void)BIO_reset(in_);
            return status_;
        }
    }
    // A DTLS record holds at most 16384 bytes of plaintext, so one read always fits.
    scratch_.resize(16384 + 1024);
    for (;;) {
        const int got = SSL_read(ssl_, scratch_.data(), static_cast<int>(scratch_.size()));
        if (got > 0) {
            records.emplace_back(scratch_.begin(), scratch_.begin() + got);
            continue;
        }
        const int error = SSL_get_error(ssl_, got);
        // The remote sent close_notify, an orderly end and not a failure.
        if (error == SSL_ERROR_ZERO_RETURN) {
            status_ = Status::Closed;
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            log(LogLevel::Warning, "DTLS session failed");
            status_ = Status::Failed;
        }
        // Errors left in the thread's queue would mislead the next SSL_get_error, perhaps for
        // another session on this thread.
        ERR_clear_error();
        break;
    }
    (void)BIO_reset(in_);
    return status_;
}

Dtls::Status Dtls::tick() {
    std::lock_guard lock(lock_);
    if (!ssl_ || !started_ || status_ != Status::Handshaking) return status_;
    // Gives 0 when no timer has run out, 1 after a retransmission, and a negative value on an
    // error or too many timeouts.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
        log(LogLevel::Warning, "DTLS handshake timed out");
        status_ = Status::Failed;
    }
    return status_;
}

bool Dtls::send(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(lock_);
    if (!ssl_ || status_ != Status::Connected) return false;
    const int wrote = SSL_write(ssl_, data, static_cast<int>(size));
    ERR_clear_error();
    return wrote == static_cast<int>(size);
}

// close_notify goes out through the writer before the free, so the writer must still work here. A
// Failed status is kept; Handshaking and Connected become Closed. A second call finds no session
// and returns.
void Dtls::shutdown() {
    std::lock_guard lock(lock_);
    if (!ssl_) return;
    if (status_ == Status::Connected) SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);  // frees both BIOs
    ssl_ = nullptr;
    in_ = nullptr;
    if (status_ == Status::Handshaking || status_ == Status::Connected) status_ = Status::Closed;
}

Dtls::Status Dtls::status() const {
    std::lock_guard lock(lock_);
    return status_;
}

}  // namespace rtc::detail
