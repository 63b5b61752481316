// The real vorq-rx program run as a child process on its command line and standard input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/version.hpp"

namespace {

// `status` is the exit code, or -1 if the command did not exit normally.
struct Result {
  int status;
  std::string out, err;
};

// A file that is missing or empty gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs vorq-rx with `args` and `input` (bytes) on standard input.
Result vorq_rx(const std::string& args, const std::string& input = "") {
  // The process id in the name keeps test programs running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("vorq-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // command opens it.
  std::ofstream(dir / "in", std::ios::binary) << input;
  const std::string cmd = std::string(MORLITH_BIN_DIR) + "/vorq-rx " + args + " < " + (dir / "in").string() + " > " +
                          (dir / "out").string() + " 2> " + (dir / "err").string();
  const int raw = std::system(cmd.c_str());
  // Both outputs are read here, before the directory is removed. `args` went through the shell,
  // which splits it at blanks.
  Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
  std::filesystem::remove_all(dir);
  return r;
}

// Argument errors print just this line after their message.
const std::string kUsage = "Usage: vorq-rx [--low HZ] [--high HZ] < pcm12k\n";
const std::string kBadBand = "vorq-rx: bad search band\n";

}  // namespace

TEST(VorqRxCli, EmptyInputPrintsNothing) {
  const Result r = vorq_rx("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(VorqRxCli, VersionAndArgumentErrors) {
  struct Case {
    const char* args;
    int status;
    std::string out, err;
  };
  // The band must satisfy 0 <= low < high <= 6000, the top being half the 12 kHz sample rate. Rows
  // that pass the argument check get empty input and end at once.
  const Case cases[] = {
      {"--version", 0, std::string("vorq-rx ") + platform::version + "\n", ""},
      {"--bogus 5", 2, "", "Unknown option: --bogus\n" + kUsage},
      {"--bogus", 2, "", "Unknown option: --bogus\n" + kUsage},  // never waits for input
      {"--low 300 --help", 0, kUsage, ""},  // the help's first line; the rest lists the options
      {"--low 300 --high 300", 2, "", kBadBand},
      {"--low -1", 2, "", kBadBand},
      {"--high 6001", 2, "", kBadBand},
      {"--low 0 --high 6000", 0, "", ""},
      {"--low 500 --high", 2, "", "--high needs a value\n" + kUsage},
      {"--low abc --high 900", 0, "", ""},  // reads as 0
  };
  for (const Case& c : cases) {
    const Result r = vorq_rx(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // An expected text is compared as a prefix, which lets --help print more after its first line.
    // An empty one takes npos and so demands no output at all.
    EXPECT_EQ(r.out.substr(0, c.out.empty() ? std::string::npos : c.out.size()), c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST(VorqRxCli, ShortInputAndLoneByte) {
  // The odd byte count leaves half a sample at the end, which must neither fail the run nor print
  // anything.
  const Result r = vorq_rx("", std::string(2 * 28319 + 1, '\x01'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}
