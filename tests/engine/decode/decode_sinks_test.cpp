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
        auto sink = all_txt_sink(fd);
        EXPECT_STREQ(sink->kind(), "all.txt");
        std::vector<Decode> list{decode(620, "CQ K1ABC FN42"), decode(1190, "W9XYZ K2DEF R-09")};
        sink->take(job(), list);
        EXPECT_EQ(list.size(), 2u);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(read_file(dir / "ALL.TXT"), "250101_120000    14.074 Rx FT8     -8  0.0  620 CQ K1ABC FN42\r\n"
                                          "250101_120000    14.074 Rx FT8     -8  0.0 1190 W9XYZ K2DEF R-09\r\n");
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
