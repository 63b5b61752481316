// Updates: the manifest read strictly, versions compared as numbers, and the package
// downloaded from a loopback HTTPS server into its own owner-only folder and checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gui/support/update_check.hpp"
#include "support/https_folder.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Checks the update path from manifest text to a verified package on disk. The manifest cases
// build key file text with a value or two changed and expect the parser's exact error, while the
// version and digest tests call their functions directly. The Download tests use a loopback
// server: the fixture points the environment at it and prepares a release whose size and digest
// fit the served package, which the tests then fetch as it is or through an altered copy.
const std::string site = "quandrel.net";
const std::string digest(64, 'a');

// Values go into the text unescaped, so a case can put anything in a field. Another group name
// moves the four package fields out of [linux] and leaves the linux lookup nothing to find.
std::string manifest(const std::string& version, const std::string& file, const std::string& url,
                     const std::string& sha, const std::string& size, const std::string& group = "linux") {
    return "# Morlith releases\n[morlith]\nversion=" + version + "\n\n[" + group + "]\nfile=" + file + "\nurl=" + url +
           "\nsha256=" + sha + "\nsize=" + size + "\n";
}

TEST(UpdateManifest, ReadStrictly) {
    // Cleared because the cases expect quandrel.net by name; a site set in the caller's shell
    // could change which addresses pass.
    ScopedEnv host("MORLITH_UPDATE_SITE", std::nullopt);
    const std::string file = "morlith_99.0.0_amd64.deb", url = "https://quandrel.net/files/" + file;
    // A case that changes the file name changes the address to match, so the name's own rule is
    // the one that fails. The size limit is tried on both sides: 4294967296 passes, 4294967297
    // does not. The last text is a good manifest plus a comment line of over 65536 bytes, so only
    // its length can get it refused.
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {manifest("99.0.0", file, url, digest, "1"), ""},
        {manifest("99.0.0", file, url, digest, "4294967296"), ""},
        {manifest("1.2", file, url, digest, "1"), "the manifest's version is not x.y.z"},
        {manifest("1.2.3-beta", file, url, digest, "1"), "the manifest's version is not x.y.z"},
        {manifest("1.2.1234567890", file, url, digest, "1"), "the manifest's version is not x.y.z"},
        {manifest("1234567890.0.0", file, url, digest, "1"), "the manifest's version is not x.y.z"},
        {manifest("99.0.0", file, url, digest, "1", "windows"), "the manifest has no linux package"},
        {manifest("99.0.0", ".hidden.deb", "https://quandrel.net/files/.hidden.deb", digest, "1"),
         "the package name is not a plain file name"},
        {manifest("99.0.0", "a/b.deb", "https://quandrel.net/files/a/b.deb", digest, "1"),
         "the package name is not a plain file name"},
        {manifest("99.0.0", std::string(125, 'm') + ".deb", "https://quandrel.net/files/" + std::string(125, 'm') + ".deb",
                  digest, "1"),
         "the package name is not a plain file name"},
        {manifest("99.0.0", "morlith-setup.exe", "https://quandrel.net/files/morlith-setup.exe", digest, "1"),
         "the package is not a .deb file"},
        {manifest("99.0.0", file, "http://quandrel.net/files/" + file, digest, "1"),
         "the package address is not on quandrel.net/files/"},
        {manifest("99.0.0", file, "https://evil.example/files/" + file, digest, "1"),
         "the package address is not on quandrel.net/files/"},
        {manifest("99.0.0", file, url + "?x=1", digest, "1"), "the package address is not on quandrel.net/files/"},
        {manifest("99.0.0", file, url, std::string(64, 'A'), "1"), "the checksum is not SHA-256"},
        {manifest("99.0.0", file, url, std::string(63, 'a'), "1"), "the checksum is not SHA-256"},
        {manifest("99.0.0", file, url, std::string(65, 'a'), "1"), "the checksum is not SHA-256"},
        {manifest("99.0.0", file, url, digest, "0"), "the package size is not plausible"},
        {manifest("99.0.0", file, url, digest, "4294967297"), "the package size is not plausible"},
        {manifest("99.0.0", file, url, digest, "1234567890123"), "the package size is not plausible"},
        {manifest("99.0.0", file, url, digest, "+5"), "the package size is not plausible"},
        {"not [a key file", "the manifest is not a key file"},
        {manifest("99.0.0", file, url, digest, "1") + "# " + std::string(65536, 'x') + "\n", "the manifest is not a key file"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto release = update_check::parse_latest(c.text, "linux", &error);
        // Result and error must agree. The text is cut to 200 characters so that the oversized
        // manifest does not flood the output.
        EXPECT_EQ(release.has_value(), c.error.empty()) << c.text.substr(0, 200);
        EXPECT_EQ(error, c.error) << c.text.substr(0, 200);
    }
    auto release = update_check::parse_latest(manifest("99.0.0", file, url, digest, "1"), "linux", nullptr);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "99.0.0");
    EXPECT_EQ(release->file, file);
    EXPECT_EQ(release->url, url);
    EXPECT_EQ(release->sha256, digest);
    EXPECT_EQ(release->size, 1u);
}

TEST(UpdateVersions, ComparedAsNumbers) {
    // 0.95.9 is older than 0.95.12 because 9 is less than 12, although as text it sorts later. A
    // -beta suffix passes here but not in a manifest. The last two rows fit parts read to nine
    // digits: 1234567890 counts as 123456789, which beats 123456788 and only equals 123456789.
    struct Case {
        std::string candidate, current;
        bool newer;
    } cases[] = {
        {"0.95.12", "0.95.12", false}, {"0.96.0", "0.95.12", true},  {"1.0.0", "0.95.12", true},
        {"0.95.9", "0.95.12", false},  {"00.095.013", "0.95.12", true}, {"1.2.3-beta", "1.2.2", true},
        {"1.2", "0.0.1", false},       {"1.2.1234567890", "1.2.123456788", true},
        {"1.2.1234567890", "1.2.123456789", false},
    };
    for (const auto& c : cases) EXPECT_EQ(update_check::newer(c.candidate, c.current), c.newer) << c.candidate;
}

TEST(UpdateDigest, Sha256OfAFile) {
    TempDir dir;
    write_file(dir / "abc", "abc");
    // The well-known SHA-256 test value for abc, so the function is held to a result it did not
    // compute itself.
    EXPECT_EQ(update_check::sha256_hex(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(update_check::sha256_hex(dir / "missing"), "");
}

// Members are built in this order and destroyed in reverse: the folder and the server must exist
// before the variables take their values, and the variables are restored before either goes away.
struct Download : ::testing::Test {
    TempDir home;
    HttpsFolder server;
    ScopedEnv site{"MORLITH_UPDATE_SITE", server.site()};
    ScopedEnv authority{"CURL_CA_BUNDLE", server.authority()};
    ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv user{"HOME", home.path().string()};
    const std::string body = std::string(100000, 'p') + "package end\n";
    update_check::Release release;

    void SetUp() override {
        fs::create_directories(server.files() / "files");
        write_file(server.files() / "files" / "morlith_99.0.0_amd64.deb", body);
        write_file(home / "body", body);
        release.version = "99.0.0";
        release.file = "morlith_99.0.0_amd64.deb";
        release.url = "https://" + server.site() + "/files/" + release.file;
        release.sha256 = update_check::sha256_hex(home / "body");
        release.size = body.size();
    }
};

TEST_F(Download, SavedInAnOwnerOnlyFolderAndChecked) {
    fs::path saved;
    ASSERT_EQ(update_check::download(release, saved), "");
    EXPECT_EQ(saved, home / "Downloads" / "Morlith update" / release.file);
    EXPECT_EQ(read_file(saved), body);
    struct stat st{};
    ASSERT_EQ(::stat(saved.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(saved.string() + ".part"));
    EXPECT_TRUE(update_check::still_matches(saved, release));
    // Changed after the check: no longer opened.
    write_file(saved, std::string(body.size(), 'x'));
    // The new content has the same length, so the size cannot give it away and the digest has to
    // be compared again.
    EXPECT_FALSE(update_check::still_matches(saved, release));
}

TEST_F(Download, EachFailureItsOwnTextAndNoFileLeft) {
    // The size case asks for 100,013 bytes while the server sends 100,012. The missing file is
    // renamed in both address and name, so the two still agree and the failure comes from the
    // server's answer; 22 is curl's exit code for an HTTP error.
    struct Case {
        std::string name;
        std::function<void(update_check::Release&)> change;
        std::string error;  // or its start
    } cases[] = {
        {"wrong digest", [](update_check::Release& r) { r.sha256 = std::string(64, 'b'); },
         "the file's checksum does not match the release"},
        {"one byte short", [](update_check::Release& r) { r.size += 1; }, "the file is not the size the release lists"},
        {"missing on the server", [](update_check::Release& r) { r.url += "x"; r.file += "x"; }, "curl: (22) "},
    };
    for (const auto& c : cases) {
        update_check::Release r = release;
        c.change(r);
        fs::path saved;
        std::string error = update_check::download(r, saved);
        EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(saved)) << c.name;
        EXPECT_FALSE(fs::exists(saved.string() + ".part")) << c.name;
    }
    // A saved package with the right digest is not fetched again.
    fs::path saved;
    ASSERT_EQ(update_check::download(release, saved), "");
    // With the file gone from the server a second fetch would fail, so an empty error can only
    // mean the saved copy was accepted.
    fs::remove(server.files() / "files" / release.file);
    EXPECT_EQ(update_check::download(release, saved), "");
}

}  // namespace
