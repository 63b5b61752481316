// The built libmorlith-gpu.so on this machine: exactly its interface, and a clear "no GPU".
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "gpu/rx888_gpu.h"
#include "platform/dl.hpp"

namespace {

// Asks nm for the dynamic symbols that the library itself defines. The file name stands in single
// quotes so that a path with spaces stays one argument. If the pipe cannot be opened the set is
// empty, which fails the comparison in the test.
std::set<std::string> exported(const std::string& file) {
    std::set<std::string> names;
    FILE* pipe = ::popen(("nm -D --defined-only '" + file + "'").c_str(), "r");
    if (!pipe) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream words(line);
        std::string address, kind, name;
        // A defined symbol is printed as address, kind and name. A line with fewer than three
        // words is not a symbol and is passed over.
        if (words >> address >> kind >> name) names.insert(name);
    }
    ::pclose(pipe);
    return names;
}

}  // namespace

// The sets must be equal, so a symbol exported by accident fails the test just as a missing one
// does.
TEST(GpuLibrary, ExportsExactlyTheTenFunctionsAndTheOptimusFlag) {
    const std::set<std::string> want{"rx888_gpu_abi",   "rx888_rx_create", "rx888_rx_create_iq", "rx888_rx_name",
                                     "rx888_rx_tables", "rx888_rx_launch", "rx888_rx_wait",      "rx888_rx_reset",
                                     "rx888_rx_unpin",  "rx888_rx_destroy", "NvOptimusEnablementCuda"};
    EXPECT_EQ(exported(MORLITH_GPU_FILE), want);
}

TEST(GpuLibrary, ReportsAbiSixAndNoHandleWithoutAGpu) {
    void* module = platform::dlopen(MORLITH_GPU_FILE);
    ASSERT_NE(module, nullptr) << platform::dlerror();
    auto abi = reinterpret_cast<rx888_gpu::abi_fn>(platform::dlsym(module, "rx888_gpu_abi"));
    auto create = reinterpret_cast<rx888_gpu::create_fn>(platform::dlsym(module, "rx888_rx_create"));
    auto create_iq = reinterpret_cast<rx888_gpu::create_iq_fn>(platform::dlsym(module, "rx888_rx_create_iq"));
    auto destroy = reinterpret_cast<rx888_gpu::destroy_fn>(platform::dlsym(module, "rx888_rx_destroy"));
    // The pointers are called next, so a missing symbol has to stop the test here instead of
    // crashing it.
    ASSERT_TRUE(abi && create && create_iq && destroy);
    EXPECT_EQ(abi(), 6);
    destroy(nullptr);  // harmless
    // With a driver present, create might succeed or fail for another reason, so the rest says
    // nothing there. The checks above have run by then.
    if (platform::dlopen("libcuda.so.1")) GTEST_SKIP() << "an NVIDIA driver is installed here";
    platform::dlerror();
    // Filled with zeros so that the buffer is a valid empty string even if the call writes
    // nothing.
    char error[256] = {};
    EXPECT_EQ(create(8192, 2.0f, error, sizeof error), nullptr);
    // rfind with position 0 tests the beginning only; what follows in the message may differ from
    // machine to machine.
    EXPECT_EQ(std::string(error).rfind("No CUDA GPU", 0), 0u) << error;
    char error_iq[256] = {};
    EXPECT_EQ(create_iq(8192, error_iq, sizeof error_iq), nullptr);
    EXPECT_EQ(std::string(error_iq).rfind("No CUDA GPU", 0), 0u) << error_iq;
    std::printf("without a GPU: %s\n", error);
}
