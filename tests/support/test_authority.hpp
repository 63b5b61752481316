#pragma once
// A certificate authority of the test's own and a certificate it signed for 127.0.0.1, made
// with openssl in `dir`: ca.pem and ca.key, then NAME.pem and NAME.key for the server.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

inline void issue_loopback_certificate(const std::filesystem::path& dir, const std::string& name) {
    std::string command =
        "cd '" + dir.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=Loopback-Test-CA >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
        ".csr -subj /CN=127.0.0.1 >/dev/null 2>&1"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > " + name + ".ext"
        " && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " +
        name + ".ext -out " + name + ".pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
}

// A root, an intermediate it signed and a P-256 server certificate for `host` that the
// intermediate signed, made with openssl in `dir`: root.pem (the one to trust), chain.pem
// (the server's certificate, then the intermediate's) and server.key.
inline void issue_certificate_chain(const std::filesystem::path& dir, const std::string& host) {
    std::string command =
        "cd '" + dir.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem"
        " -days 2 -subj /CN=Test-Root -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout middle.key -out middle.csr"
        " -subj /CN=Test-Intermediate >/dev/null 2>&1"
        " && printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > middle.ext"
        " && openssl x509 -req -in middle.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile middle.ext"
        " -out middle.pem >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj /CN=" +
        host + " >/dev/null 2>&1 && printf 'subjectAltName=DNS:" + host +
        "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA middle.pem -CAkey middle.key -CAcreateserial -days 2 -extfile server.ext"
        " -out server.pem >/dev/null 2>&1 && cat server.pem middle.pem > chain.pem";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate chain");
}

}  // namespace testing_support
