#include "platform/usb_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
namespace usb_log = platform::usb_log;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<unterminated>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string text_of(const std::string& line) {
    static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] )");
    std::smatch m;
    if (!std::regex_search(line, m, prefix)) return "<no prefix>" + line;
    return m.suffix();
}

// How many descriptors of this process have `file` open.
int opened_here(const fs::path& file) {
    const fs::path wanted = fs::canonical(file);
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code gone;
        if (fs::read_symlink(entry.path(), gone) == wanted) ++count;
    }
    return count;
}

// Each test runs in its own process, so the log folder is chosen here first.
class UsbLog : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
    fs::path log = platform::usb_log_file();
};

}  // namespace

TEST_F(UsbLog, OneLineEndPerText) {
    usb_log::write("plain");
    usb_log::write("crlf\r\n");
    usb_log::write("many\n\n\n");
    usb_log::write(std::string(5000, 'w'));
    usb_log::post(std::string(5000, 'p'));
    usb_log::write("last");
    EXPECT_EQ(log, usb_log::file());
    auto lines = lines_of(read_file(log));
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("plain", text_of(lines[0]));
    EXPECT_EQ("crlf", text_of(lines[1]));
    EXPECT_EQ("many", text_of(lines[2]));
    EXPECT_EQ(std::string(5000, 'w'), text_of(lines[3]));
    EXPECT_EQ(std::string(4096, 'p'), text_of(lines[4]));
    EXPECT_EQ("last", text_of(lines[5]));
}

TEST_F(UsbLog, OverflowIsCountedInANotice) {
    usb_log::write("start");
    int lock = ::open((log.parent_path() / "usb.log.lock").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(0, ::flock(lock, LOCK_EX));
    usb_log::post("first");
    // The writer holds "first" once it has the lock file open a second time, waiting for it.
    ASSERT_TRUE(eventually([&] { return opened_here(log.parent_path() / "usb.log.lock") == 2; },
                           std::chrono::seconds(20)));
    for (int i = 0; i < 600; ++i) usb_log::post("line " + std::to_string(i));
    ::close(lock);
    usb_log::write("after");
    auto lines = lines_of(read_file(log));
    ASSERT_EQ(1u + 1 + 512 + 1 + 1, lines.size());
    EXPECT_EQ("first", text_of(lines[1]));
    for (int i = 0; i < 512; ++i) EXPECT_EQ("line " + std::to_string(i), text_of(lines[2 + i]));
    EXPECT_EQ("[88 USB log lines were left out here: they came faster than the log could take them]",
              text_of(lines[514]));
    EXPECT_EQ("after", text_of(lines[515]));
}

TEST_F(UsbLog, TrimsToTheNewerHalf) {
    fs::create_directories(log.parent_path());
    // 1,048,577 bytes: lines of 100 bytes "NNNNNNN...\n".
    std::string big;
    for (int i = 0; big.size() < 1048577; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%07d", i);
        big += std::string(head) + std::string(92, '.') + "\n";
    }
    big.resize(1048576);
    big += '\n';
    write_file(log, big);
    usb_log::write("newest");
    std::string after = read_file(log);
    const std::string notice = "[older entries removed to keep this log near 1 MB]\r\n";
    ASSERT_EQ(0u, after.rfind(notice, 0));
    std::string kept = after.substr(notice.size());
    auto newest = kept.rfind('\n', kept.size() - 2) + 1;
    EXPECT_EQ("newest", text_of(lines_of(kept.substr(newest)).at(0)));
    // The kept part starts just after the first line feed at or after the middle of
    // the file as it was once the new line had been appended.
    std::string full = big + kept.substr(newest);
    ASSERT_GE(full.size(), kept.size());
    std::size_t cut = full.size() - kept.size();
    EXPECT_TRUE(full.substr(cut) == kept);
    EXPECT_EQ(full.find('\n', full.size() / 2) + 1, cut);
}

TEST_F(UsbLog, ExactlyOneMegabyteIsKept) {
    fs::create_directories(log.parent_path());
    std::string exact(1048575, 'k');
    exact += "\n";
    write_file(log, exact);
    usb_log::write("kept");
    std::string after = read_file(log);
    EXPECT_EQ(0u, after.rfind(exact, 0));
    EXPECT_GT(after.size(), exact.size());
}

TEST_F(UsbLog, HugeFileIsEmptied) {
    fs::create_directories(log.parent_path());
    {
        std::ofstream out(log, std::ios::binary);
        out.seekp(70000000 - 1);
        out.put('\n');
    }
    usb_log::write("gone too");
    EXPECT_EQ(0u, fs::file_size(log));
}

TEST_F(UsbLog, TwoProcessesNeverBreakALine) {
    const int count = 2500;
    auto a = platform::Child::start({bin("morlith-test-helper"), "usb-log", std::to_string(count), "A"});
    auto b = platform::Child::start({bin("morlith-test-helper"), "usb-log", std::to_string(count), "B"});
    ASSERT_EQ(0, a->wait());
    ASSERT_EQ(0, b->wait());
    auto lines = lines_of(read_file(log));
    ASSERT_EQ(2u * (count + 1), lines.size());
    std::map<std::string, int> next;
    static const std::regex shape(R"(([AB]) line (\d+) ([a-z])\3{99})");
    for (const auto& line : lines) {
        std::string text = text_of(line);
        std::smatch m;
        if (text == "A done" || text == "B done") continue;
        ASSERT_TRUE(std::regex_match(text, m, shape)) << line;
        EXPECT_EQ(next[m[1]]++, std::stoi(m[2])) << "lines of one process stay in order";
    }
}
