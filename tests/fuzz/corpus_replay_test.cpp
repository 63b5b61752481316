// Every input kept under tests/fuzz/corpus/<entry>/ (inputs that once crashed or hung the
// engine) goes through its fuzz entry again in the normal suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.hpp"

namespace fs = std::filesystem;

namespace {

using Entry = void (*)(const std::uint8_t*, std::size_t);

// Runs one entry over each regular file of a corpus folder. The entry reports a fault by crashing,
// aborting or hanging, so returning from it is the pass.
void replay(const std::string& folder, Entry entry) {
    // The path starts from the source folder set at build time, so the test does not depend on its
    // working directory.
    const fs::path dir = fs::path(MORLITH_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / folder;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    // An empty folder fails the test. Otherwise a lost corpus would look like a pass. A folder
    // that does not exist already throws in the iterator above.
    ASSERT_FALSE(files.empty()) << dir;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        // Binary mode keeps the stored bytes unchanged, including line ends and zeros.
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
}

}  // namespace

// The folder name and the entry must belong together, since the inputs were kept for that reader.
TEST(FuzzCorpus, DecoderLines) { replay("decoder_lines", &fuzz::decoder_lines); }
TEST(FuzzCorpus, Configuration) { replay("configuration", &fuzz::configuration); }
TEST(FuzzCorpus, Catalog) { replay("catalog", &fuzz::catalog); }
TEST(FuzzCorpus, Sdp) { replay("sdp", &fuzz::sdp); }
TEST(FuzzCorpus, ChannelMessage) { replay("channel_message", &fuzz::channel_message); }
TEST(FuzzCorpus, ControlRequest) { replay("control_request", &fuzz::control_request); }
TEST(FuzzCorpus, ClusterLines) { replay("cluster_lines", &fuzz::cluster_lines); }
TEST(FuzzCorpus, Mqtt) { replay("mqtt", &fuzz::mqtt); }
TEST(FuzzCorpus, Cty) { replay("cty", &fuzz::cty); }
TEST(FuzzCorpus, MasterScp) { replay("master_scp", &fuzz::master_scp); }
TEST(FuzzCorpus, TovrekWav) { replay("tovrek_wav", &fuzz::tovrek_wav); }
TEST(FuzzCorpus, PublicRequest) { replay("public_request", &fuzz::public_request); }
TEST(FuzzCorpus, ListenerMessages) { replay("listener_messages", &fuzz::listener_messages); }
TEST(FuzzCorpus, RouterReplies) { replay("router_replies", &fuzz::router_replies); }
TEST(FuzzCorpus, RelayFrames) { replay("relay_frames", &fuzz::relay_frames); }
