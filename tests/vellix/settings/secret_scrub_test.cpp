#include "vellix/settings/secret_scrub.hpp"

#include <gtest/gtest.h>

using vellix::diag::private_setting;
using vellix::diag::redact;
using vellix::diag::secret_values;
using V = std::vector<std::string>;

TEST(SecretScrub, PrivateKeysByWordAndStandaloneKey) {
    for (const char* key : {"Station.Grid", "relay-key", "contact-secret", "operator-secret", "E-Mail", "api_key",
                            "key2", "directory.secret", "relay.auto_key", "directory.email", "station.callsign"})
        EXPECT_TRUE(private_setting(key)) << key;
    for (const char* key : {"keyboard", "monkey", "relay.keys", "station.name", "listeners.max"})
        EXPECT_FALSE(private_setting(key)) << key;
}

TEST(SecretScrub, ValuesToRemove) {
    struct Case {
        const char* key;
        const char* value;
        V expected;
    } cases[] = {
        {"grid", " JJ00aa \n", {"JJ00aa", "JJ00"}},
        {"locator", "JJ00", {"JJ00"}},
        {"grid", "JJ0aa0", {"JJ0aa0"}},
        {"callsign", "12345", {}},
        {"email", "+1.5", {}},
        {"token", "123456", {"123456"}},
        {"relay.key", "Yes", {}},
        {"relay.key", "off", {}},
        {"relay.key", "   ", {}},
        {"station.name", "Hilltop SDR", {}},
        {"station.callsign", "G4ABC", {"G4ABC"}},
    };
    for (const auto& c : cases) EXPECT_EQ(secret_values(c.key, c.value), c.expected) << c.key << "=" << c.value;
}

TEST(SecretScrub, RedactsEveryCaseLeftmostWithoutOverlap) {
    EXPECT_EQ(redact("at jj00AA and JJ00aa", {"JJ00aa"}, "[redacted]"), "at [redacted] and [redacted]");
    EXPECT_EQ(redact("ab and c", {"ab", "", "c"}, "X"), "ab and c");
    // Only ASCII letters fold; the bytes of other characters must match exactly.
    EXPECT_EQ(redact("XÉY xéy xÉy", {"xÉy"}, "#"), "# xéy #");
}

// A value is masked where it stands as a word of its own, never inside another word: the
// station's call inside a model name, a square inside a longer word, a call inside a call.
TEST(SecretScrub, RedactsWholeWordsOnly) {
    struct Case {
        const char* text;
        V secrets;
        const char* expected;
    } cases[] = {
        {"SP1A on an RSP1A and RSP1Ax, sp1a/P, DL/SP1A, /home/sp1a/x, SP1A_log", {"SP1A"},
         "# on an RSP1A and RSP1Ax, #/P, DL/#, /home/#/x, #_log"},
        {"aaaa aaa", {"aaa"}, "aaaa #"},
        {"EM10 EM10AB XEM10 EM101", {"EM10AB", "EM10"}, "# # XEM10 EM101"},
        // A later secret is not found inside an earlier replacement.
        {"G4ABC", {"G4ABC", "redact"}, "#"},
        // Ends that are no letter or digit need no boundary.
        {"mail owner@example.org,x@owner@example.orgy", {"owner@example.org"}, "mail #,x@owner@example.orgy"},
        {"/home/st/ALL.TXT and /home/stx", {"/home/st"}, "#/ALL.TXT and /home/stx"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets, "#"), c.expected) << c.text;
}
