// The state folder holds every file the engine keeps: one another account owns, or may
// write in, would let it plant links and FIFOs there.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/state_paths.hpp"
#include "platform/product_folders.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

TEST(StateFolder, AnotherAccountsFolderIsRefusedOursOpenToOthersIsClosed) {
    TempDir dir;
    ScopedEnv local("LOCALAPPDATA", dir.path().string());
    const auto folder = platform::spotter_state_folder();

    prepare_state_folder();
    struct stat st {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    // Ours, but others may write in it: closed to them, and said so.
    ::chmod(folder.c_str(), 0777);
    std::string said;
    {
        StderrCapture capture(dir / "stderr.txt");
        prepare_state_folder();
        said = capture.text();
    }
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, said.find("The state folder " + folder.string() + " was open to other accounts' writing"))
        << said;

    // Pre-created by another account: refused, and left as it is.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    ::chmod(folder.c_str(), 0777);
    if (::chown(folder.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give a folder away";
    EXPECT_EQ("The state folder " + folder.string() + " cannot be used: it belongs to another account",
              error_of([] { prepare_state_folder(); }));
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 07777);
}
