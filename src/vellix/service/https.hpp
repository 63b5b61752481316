#pragma once
// The station's HTTPS certificate: the request made here and the install of an issued chain.
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>

#include <memory>
#include <string>

namespace vellix {

class Service;

struct CertificateRequest {
    std::string key, csr;  // PEM: PKCS#8 key, and the request (P-256, CN and DNS name the host)
};
CertificateRequest make_request(const std::string& host);
// A server context for the chain and key: TLS 1.2 and later only.
std::shared_ptr<boost::asio::ssl::context> server_context(const std::string& chain, const std::string& key);
// After its handshake a connection's handshake messages and alerts are charged to its
// address group; past the budget its socket is shut, which ends its reading, and the group
// waits before it connects again. `socket`: the connection's descriptor.
void watch_tls_messages(Service& service, SSL* ssl, const std::string& group, int socket);
// Checks the chain (the key's, trusted, for the name) and installs it; throws the sentence why not.
void use_certificate(Service& service, const std::string& chain, const std::string& key, const std::string& name);

}  // namespace vellix
