// The station's certificate request and the checks an issued chain must pass before it is
// installed; a refused chain leaves the installed one in place.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "tests/vellix/service/fresh_settings.hpp"
#include "program_fixture.hpp"
#include "vellix/service/https.hpp"
#include "vellix/service/reach.hpp"

using vellix_test::sh;

namespace {

struct Authority {
    testing_support::TempDir dir;
    std::string d = dir.path().string();
    Authority() {
        sh("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
           " -days 2 -subj /CN=Test-CA 2>/dev/null");
        vellix_test::service().extra_trust = d + "/ca.pem";
    }
    // The request signed by the test CA.
    std::string sign(const std::string& csr) {
        testing_support::write_file(d + "/req.csr", csr);
        sh("cd " + d + " && openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 90"
           " -copy_extensions copy -out cert.pem 2>/dev/null");
        return testing_support::read_file(d + "/cert.pem");
    }
};

std::string refusal(const std::string& chain, const std::string& key, const std::string& name) {
    try {
        vellix::use_certificate(vellix_test::service(), chain, key, name);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(HttpsCertificate, RequestIsP256ForTheNameAndAnIssuedChainInstalls) {
    Authority ca;
    auto request = vellix::make_request("st1.test");
    testing_support::write_file(ca.d + "/r.csr", request.csr);
    std::string text = sh("openssl req -in " + ca.d + "/r.csr -noout -text -verify 2>&1");
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = st1.test"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:st1.test"), std::string::npos) << text;
    EXPECT_NE(request.key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS#8

    std::string chain = ca.sign(request.csr);
    vellix_test::service().https.install(nullptr, "", 0, 0);
    ASSERT_EQ(refusal(chain, request.key, "st1.test"), "");
    {
        auto https = vellix_test::service().https.certificate();
        ASSERT_TRUE(https.context);
        EXPECT_EQ(https.name, "st1.test");
        EXPECT_NEAR(https.not_after - https.not_before, 90 * 86400.0, 60);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(https.context->native_handle()), TLS1_2_VERSION);
    }

    // Refusals leave the installed certificate alone.
    auto other = vellix::make_request("st1.test");
    EXPECT_EQ(refusal("nothing here", request.key, "st1.test"), "no certificate in the answer");
    EXPECT_EQ(refusal(chain, other.key, "st1.test"), "the certificate is not for this station's key");
    EXPECT_EQ(refusal(chain, request.key, "st2.test").rfind("the certificate does not check out: ", 0), 0u);
    std::string self_signed = sh("cd " + ca.d + " && openssl req -x509 -key /dev/stdin -subj /CN=st1.test"
                                 " -addext subjectAltName=DNS:st1.test -days 2 2>/dev/null <<'EOF'\n" + other.key + "EOF\n");
    EXPECT_EQ(refusal(self_signed, other.key, "st1.test").rfind("the certificate does not check out: ", 0), 0u);
    EXPECT_EQ(vellix_test::service().https.certificate().name, "st1.test");
}
