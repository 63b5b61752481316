// The data folder's tree walks: the check finds links and what other accounts made,
// and the removal never follows a link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/test_support.hpp"
#include "vellix/setup/folder.hpp"

namespace {
namespace fs = std::filesystem;
using namespace vellix::setup;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Builds top, the tree under test, and beside it outside, where the tests' links point; the text
// in keep shows whether a link was followed. The entries must belong to root to pass the owner
// check, so without root SetUp skips the test.
struct Tree : ::testing::Test {
    TempDir dir;
    fs::path top = dir / "top";
    fs::path outside = dir / "outside";
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the trusted owner is root: the tree must be root's";
        fs::create_directories(top / "logs" / "old");
        fs::create_directories(outside);
        write_file(outside / "keep", "theirs");
        write_file(top / "logs" / "setup.txt", "x");
    }
};

// check_tree answers with an empty string for a good tree, else with a sentence naming the entry.
// The link is taken away before the foreign file is planted, so one fault is present at a time.
TEST_F(Tree, CheckFindsLinksAndForeignEntriesButPassesSockets) {
    // A socket file is no link.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = (top / "logs" / "s.sock").string();
    // The address was zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(check_tree(top.string()), "");
    ::close(fd);

    fs::create_directory_symlink(outside, top / "logs" / "old" / "link");
    EXPECT_EQ(check_tree(top.string()), (top / "logs" / "old" / "link").string() + " is a link");
    fs::remove(top / "logs" / "old" / "link");

    write_file(top / "logs" / "planted", "");
    ASSERT_EQ(::chown((top / "logs" / "planted").c_str(), 4242, 4242), 0);
    EXPECT_EQ(check_tree(top.string()), (top / "logs" / "planted").string() + " was made by 4242");
    // A tree that does not exist has nothing to object to, while an empty owner is not trusted.
    EXPECT_EQ(check_tree((dir / "missing").string()), "");
    EXPECT_FALSE(trusted_owner(""));
    EXPECT_TRUE(trusted_owner("0"));
}

TEST_F(Tree, RemovalTakesLinksAwayWithoutFollowingThem) {
    fs::create_directory_symlink(outside, top / "logs" / "folder-link");
    fs::create_symlink(outside / "keep", top / "file-link");
    write_file(top / "logs" / "old" / "read-only", "r");
    fs::permissions(top / "logs" / "old" / "read-only", fs::perms::owner_read);
    EXPECT_TRUE(remove_tree(top.string()));
    // symlink_status looks at the name itself; a plain exists() would follow a dangling link left
    // there and report it gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_EQ(read_file(outside / "keep"), "theirs");

    // A link in the folder's own place goes as a link.
    fs::create_directory_symlink(outside, top);
    EXPECT_TRUE(remove_tree(top.string()));
    EXPECT_EQ(read_file(outside / "keep"), "theirs");
}

}  // namespace
