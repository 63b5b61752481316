/*
 * Makes library and symbol lookups fail on purpose to pin down the rules of the error text:
 * reading it clears it, a newer failure replaces it, a success leaves it pending, and each thread
 * has its own.
 */
#include "platform/dl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(RuntimeLoading, FailureTextIsPendingOnce) {
    EXPECT_EQ(nullptr, platform::dlopen("libno-such-library-1.0.so", 0));
    const char* text = platform::dlerror();
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(0u, std::string(text).rfind("libno-such-library-1.0.so: cannot load (", 0)) << text;
    EXPECT_EQ(nullptr, platform::dlerror());
}

TEST(RuntimeLoading, OnlyTheLastFailureIsKept) {
    platform::dlopen("libfirst-missing.so", 0);
    platform::dlopen("libsecond-missing.so", 0);
    std::string text = platform::dlerror();
    EXPECT_EQ(0u, text.rfind("libsecond-missing.so:", 0)) << text;
}

TEST(RuntimeLoading, SuccessKeepsAnEarlierFailure) {
    platform::dlopen("libmissing-again.so", 0);
    void* libm = platform::dlopen("libm.so.6", 0);
    ASSERT_NE(nullptr, libm);
    EXPECT_NE(nullptr, platform::dlsym(libm, "cos"));
    // Still the failure from before both successes; reading it here leaves the next text to the
    // missing symbol alone.
    EXPECT_NE(nullptr, platform::dlerror());
    EXPECT_EQ(nullptr, platform::dlsym(libm, "no_such_symbol_xyz"));
    EXPECT_STREQ("no_such_symbol_xyz: not found", platform::dlerror());
    platform::dlclose(libm);
}

TEST(RuntimeLoading, FailuresArePerThread) {
    platform::dlopen("libthread-missing.so", 0);
    // Starts non-null, so a null afterwards must come from the call in the thread.
    const char* other = reinterpret_cast<const char*>(1);
    std::thread([&] { other = platform::dlerror(); }).join();
    EXPECT_EQ(nullptr, other);
    EXPECT_NE(nullptr, platform::dlerror());
}
