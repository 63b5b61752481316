// The decode sinks own what they write to: ALL.TXT's descriptor and the work folder go
// with their owner, and a sink that drops decodes hides them from the sinks after it.
#include "engine/decode/decode_sinks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/decode/all_txt.hpp"
#include "support/test_data.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

Decode decode(int audio, const std::string& message) {
    Decode d;
    d.snr = -8;
    d.audio_hz = audio;
    d.message = message;
    return d;
}

DecodeJob job() { return testing_support::decode_job(1735732800);  /* 2025-01-01 12:00:00 UTC */ }

}  // namespace

TEST(DecodeSinks, AllTxtWritesEachDecodeAndClosesItsDescriptorWhenDestroyed) {
    TempDir dir;
    const int fd = open_all_txt((dir / "ALL.TXT").string());
    ASSERT_GE(fd, 0);
    {
        auto sink = all_txt_sink(fd, (dir / "ALL.TXT").string());
        EXPECT_STREQ(sink->kind(), "all.txt");
        std::vector<Decode> list{decode(620, "CQ K1ABC FN42"), decode(1190, "W9XYZ K2DEF R-09")};
        sink->take(job(), list);
        EXPECT_EQ(list.size(), 2u);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(read_file(dir / "ALL.TXT"), "250101_120000    14.074 Rx FT8     -8  0.0  620 CQ K1ABC FN42\r\n"
                                          "250101_120000    14.074 Rx FT8     -8  0.0 1190 W9XYZ K2DEF R-09\r\n");
}

// A log deleted or moved away under a running engine is made again before the next
// period's lines, which would otherwise go into a file nobody can read.
TEST(DecodeSinks, AllTxtGoneFromItsPathIsMadeAgain) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "deleted");
        TempDir dir;
        const fs::path path = dir / "ALL.TXT";
        auto sink = all_txt_sink(open_all_txt(path.string()), path.string());
        std::vector<Decode> first{decode(620, "CQ K1ABC FN42")};
        sink->take(job(), first);
        if (moved) fs::rename(path, dir / "ALL.TXT.1");
        else fs::remove(path);
        std::vector<Decode> second{decode(1190, "W9XYZ K2DEF R-09")};
        testing::internal::CaptureStderr();
        sink->take(job(), second);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ALL.TXT at " + path.string() + " was gone; made it again\n");
        EXPECT_EQ(read_file(path), "250101_120000    14.074 Rx FT8     -8  0.0 1190 W9XYZ K2DEF R-09\r\n");
        if (moved) { EXPECT_EQ(read_file(dir / "ALL.TXT.1"), "250101_120000    14.074 Rx FT8     -8  0.0  620 CQ K1ABC FN42\r\n"); }
        // The new file is the one written from now on.
        std::vector<Decode> third{decode(700, "CQ W1AW FN31")};
        sink->take(job(), third);
        EXPECT_NE(read_file(path).find("CQ W1AW FN31"), std::string::npos);
    }
}

TEST(DecodeSinks, TheWorkFolderGoesWithItsOwner) {
    TempDir dir;
    fs::create_directories(dir / "a" / "worker-1");
    fs::create_directories(dir / "b");
    {
        WorkFolder work(dir / "a");
        EXPECT_EQ(work.path(), dir / "a");
        work = WorkFolder(dir / "b");  // the folder it held before goes at once
        EXPECT_FALSE(fs::exists(dir / "a"));
        EXPECT_TRUE(fs::exists(dir / "b"));
    }
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_TRUE(fs::exists(dir.path()));
}
