// The station owner, plain file names, the default gateway, the root certificates, the
// service's places and the small system helpers under them.
#include "platform/owner.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "platform/places.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace platform::os;

TEST(Owner, OwnerFileFirstLineWithItsCarriageReturnSetsTheOwner) {
    TempDir dir;
    // Only the first line counts, and it loses its carriage return as well as its newline, so the
    // text looked up is the bare id 1. With the first argument of set_owner empty, the file
    // decides.
    write_file(dir / "owner", "1\r\ndaemon\r\n");
    // The returned text puts the account's name first and its id in brackets, while owner_account
    // keeps the id alone. An id without an account stands for its own name, which gives the
    // doubled 4242420 further down.
    EXPECT_EQ(set_owner("", (dir / "owner").string()), "daemon (1)");
    EXPECT_EQ(owner_account(), "1");
    // A name, trimmed at its ends only.
    EXPECT_EQ(set_owner(" \tdaemon \r\n", ""), "daemon (1)");
    // An id that no account has is still an id.
    EXPECT_EQ(set_owner("4242420", ""), "4242420 (4242420)");
}

TEST(Owner, NameThatDoesNotResolveIsReportedAndLeavesNoOwner) {
    // A valid owner is set first, so the empty owner checked at the end proves that the failed
    // call cleared it and did not merely find none.
    set_owner("daemon", "");
    testing::internal::CaptureStderr();
    // Inner blanks stay: "dae mon" is looked up as it is, and is no account.
    EXPECT_EQ(set_owner("dae mon", ""), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the station owner dae mon is no account of this system\n");
    EXPECT_EQ(owner_account(), "");  // not silently this process's user
}

// The fallback depends on who runs the program. A console process without a named owner takes its
// own user, while under the service that same fallback would make the service's account the owner,
// so there must be none.
TEST(Owner, NoOwnerNamedIsTheConsoleUserButNobodyUnderTheService) {
    TempDir dir;
    std::string me = std::to_string(::geteuid());
    EXPECT_EQ(set_owner("", (dir / "missing").string()), account_name(me) + " (" + me + ")");
    EXPECT_EQ(owner_account(), me);
    // This flag is shared by the whole process and set_owner looks at it. It has to go back to
    // false below, or later tests in the same run would lose the console fallback.
    service::running = true;
    EXPECT_EQ(set_owner("", (dir / "missing").string()), "");
    service::running = false;
    // Clearing the flag does not bring an owner back: the empty one from the last set_owner call
    // stays until the next call.
    EXPECT_EQ(owner_account(), "");
}

TEST(PlainFileName, OrdinaryNamesPassAndDeviceNamesStreamsAndTrailingDotsDoNot) {
    // Each part of the path is judged by itself, so /js/aux/x.js fails for its middle folder. A
    // device name counts up to the first dot, without regard to case or to blanks before that dot:
    // nul.tar.gz and "prn .txt" both fail. A longer word is no device, so com10 and console.html
    // pass. The bytes c2 b9 are a superscript one in UTF-8, which counts as a digit after COM.
    // Empty parts, as in //a//b/, do no harm.
    struct Case {
        const char* name;
        bool plain;
    } cases[] = {
        {"/index.html", true}, {"/js/app.js", true},   {"/com10", true},     {"/console.html", true},
        {"//a//b/", true},     {"/con", false},        {"/CON.txt", false},  {"/nul.tar.gz", false},
        {"/com1", false},      {"/LPT9.log", false},   {"/conout$", false},  {"/a:b", false},
        {"/file.", false},     {"/file ", false},      {"/..", false},       {"/js/aux/x.js", false},
        {"/COM\xc2\xb9", false}, {"/prn .txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.name), c.plain) << c.name;
}

TEST(Gateway, BestRouteTowardThePublicAddressGivesItsNextHop) {
    TempDir dir;
    const std::string heading =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string routes;
        std::string gateway;
    } cases[] = {
        {"default", "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                    "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "192.168.0.1"},
        {"lower metric wins", "eth0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                              "wlan0\t00000000\tFE00000A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
         "10.0.0.254"},
        {"longer prefix wins", "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                               "tun0\t00000008\t0101010A\t0003\t0\t0\t900\t000000FF\t0\t0\t0\n",
         "10.1.1.1"},
        {"on-link default", "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {"route that is down", "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {"no default", "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""},
    };
    for (const auto& c : cases) {
        // The same file is written anew for each case, and its path is handed in, so the routes of
        // the machine running the test play no part.
        write_file(dir / "route", heading + c.routes);
        EXPECT_EQ(default_gateway((dir / "route").string()), c.gateway) << c.name;
    }
    // A table that cannot be opened gives the same empty answer as one without a default route,
    // not an exception.
    EXPECT_EQ(default_gateway((dir / "missing").string()), "");

    // IPv6 addresses stand in reading order here, unlike the IPv4 ones, but prefix lengths and
    // metrics are hexadecimal too: 40 is 64 bits, 400 is 1024 and 200 is 512. The first route is
    // on-link and has no next hop. Of the two default routes the one with metric 512 wins although
    // it comes last, and its next hop is returned in the shortened form.
    write_file(dir / "route6",
               "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
               "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n"
               "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
               "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n"
               "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
               "20010db8000000000000000000000001 00000200 00000001 00000000 00000003 eth1\n");
    EXPECT_EQ(default_gateway6((dir / "route6").string()), "2001:db8::1");
}

TEST(Gateway, NetworkNamespaceWithoutARouteHasNoGateway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (platform::find_program("unshare").empty()) GTEST_SKIP() << "unshare is not installed";
    // The probe runs in a child because a new network namespace applies to the process that enters
    // it; the test process keeps its own network. The fresh namespace has no routes, so both
    // addresses come out empty and the exit code is still 0.
    auto run = platform::run_captured({"unshare", "-n", bin("platform-service-probe"), "gateway"}, {}, 20, nullptr,
                                      1 << 16);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output, "v4=\nv6=\n");
}

namespace {

// A self-signed certificate in PEM.
std::string self_signed(const char* name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The serial number is the same in every certificate made here. Name and key differ from call
    // to call, so a store does not take several of them for duplicates.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // The subject belongs to the certificate: the entry added below changes the certificate
    // directly, and the name must not be freed separately.
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // Using the subject as issuer as well is what makes the certificate self-signed, together with
    // signing it with its own key.
    X509_set_issuer_name(cert, subject);
    // Signing comes after all the fields are set, because the signature covers them; a later
    // change would make it invalid.
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    // The pointer leads into the memory of the BIO, so the text is copied into a string before
    // BIO_free releases it.
    long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// Counts the certificates alone, since a store can hold revocation lists as well. The list still
// belongs to the store and is not freed here.
int certificates_in(X509_STORE* store) {
    int n = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
    return n;
}

}  // namespace

TEST(SystemRoots, SystemBundleLoads) {
    if (!fs::exists(X509_get_default_cert_file())) GTEST_SKIP() << "no system certificate bundle";
    X509_STORE* store = X509_STORE_new();
    load_system_roots(store);
    // The number of roots differs between systems, so this asks only for clearly more than a
    // handful.
    EXPECT_GT(certificates_in(store), 10);
    X509_STORE_free(store);
}

TEST(SystemRoots, BundleWithAnUndecodableEntryStillGivesAllTheOthers) {
    TempDir dir;
    // This folder stays empty, so whatever the store holds at the end came from the bundle file.
    fs::create_directories(dir / "certs");
    // The bad entry stands between good ones: a loader that stopped at the first error would
    // return one certificate, not three.
    write_file(dir / "bundle.pem", self_signed("first") +
                                       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n" +
                                       self_signed("second") + self_signed("third"));
    // OpenSSL names the variables that replace its default bundle and folder. Both are redirected,
    // or the system's own certificates could add to the count.
    ScopedEnv file{X509_get_default_cert_file_env(), (dir / "bundle.pem").string()};
    ScopedEnv folder{X509_get_default_cert_dir_env(), (dir / "certs").string()};
    X509_STORE* store = X509_STORE_new();
    load_system_roots(store);
    EXPECT_EQ(certificates_in(store), 3);
    X509_STORE_free(store);
    load_system_roots(nullptr);  // nothing to fill: nothing happens
}

TEST(Places, ServicePlacesLieBelowTheMachineFolderAndItsRunFolder) {
    // The first round leaves the variable unset and the second points it at /d, so both the usual
    // and the steered places are compared. The expected values come from the folder functions,
    // whose literal paths have their own tests.
    for (std::optional<std::string> data : {std::optional<std::string>(), std::optional<std::string>("/d")}) {
        ScopedEnv steered{"PROGRAMDATA", data};
        ServicePlaces p = service_places();
        EXPECT_EQ(p.settings_file, platform::web_sdr_settings_file().string());
        EXPECT_EQ(p.owner_file, platform::web_sdr_owner_file().string());
        EXPECT_EQ(p.broker_socket, (platform::web_sdr_run_folder() / "broker.sock").string());
        EXPECT_EQ(p.settings_socket, (platform::web_sdr_run_folder() / "settings.sock").string());
        // The free function and the structure must name the same socket, whichever of them a
        // caller uses.
        EXPECT_EQ(settings_socket(), p.settings_socket);
        EXPECT_EQ(p.www, platform::web_sdr_page_folder().string());
    }
}

TEST(Places, BrokerPlacesAreTheUsersFolders) {
    ScopedEnv local{"LOCALAPPDATA", "/l"};
    ScopedEnv roaming{"APPDATA", "/r"};
    BrokerPlaces b = broker_places();
    EXPECT_EQ(b.base, platform::web_sdr_user_folder().string());
    EXPECT_EQ(b.control, (platform::web_sdr_user_folder() / "control").string());
    EXPECT_EQ(b.audio, (platform::web_sdr_user_folder() / "audio").string());
    EXPECT_EQ(b.local_data, "/l");
    EXPECT_EQ(b.roaming_data, "/r");
    // The engine is expected beside the running program and is not looked up on PATH.
    EXPECT_EQ(b.engine, (platform::program_directory() / "morlithw").string());
    EXPECT_EQ(b.null_file, "/dev/null");
    EXPECT_TRUE(rtl_dongles().empty());
    EXPECT_EQ(opus_library(), "libopus.so.0");

    // All three have to be unset for the failure, since the state folder can also come from
    // XDG_STATE_HOME or HOME. The message names LOCALAPPDATA on this platform too.
    ScopedEnv no_local{"LOCALAPPDATA", std::nullopt}, no_state{"XDG_STATE_HOME", std::nullopt},
        no_home{"HOME", std::nullopt};
    EXPECT_EQ(error_of([] { broker_places(); }), "Cannot determine the LOCALAPPDATA folder");
}

TEST(SystemHelpers, ErrorTextsAccountsAndFolders) {
    EXPECT_EQ(error_text(EACCES), "Permission denied (13)");
    // A number the system has no text for gets a fixed wording with the number behind it.
    EXPECT_EQ(error_text(99999), "System error (99999)");
    EXPECT_EQ(account_name("0"), "root");
    // The two directions treat the unknown differently: account_name hands back what it was given,
    // while account_of_name returns an empty string.
    EXPECT_EQ(account_name("4242420"), "4242420");
    EXPECT_EQ(account_name("x"), "x");
    EXPECT_EQ(account_of_name("root"), "0");
    EXPECT_EQ(account_of_name("no such account"), "");
    EXPECT_EQ(process_user(::getpid()), std::to_string(::geteuid()));
    EXPECT_EQ(process_user(0), "");
    EXPECT_TRUE(is_administrator("0"));
    EXPECT_FALSE(is_administrator("1"));  // a group gives no rights here

    ScopedEnv none{"PROGRAMDATA", std::nullopt};
    // The usual folder is read while the variable is unset, to compare with the answer for the
    // overlong value below.
    const std::string usual = program_data();
    // One slash and 259 letters make 260 bytes, a length that is already refused.
    ScopedEnv far{"PROGRAMDATA", "/" + std::string(259, 'x')};
    EXPECT_EQ(program_data(), usual);  // 260 bytes count as unset
    EXPECT_EQ(error_of([] { known_folder("NO_SUCH_FOLDER_VARIABLE", ""); }),
              "cannot find the NO_SUCH_FOLDER_VARIABLE folder");
}
