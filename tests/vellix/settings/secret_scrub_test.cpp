#include "vellix/settings/secret_scrub.hpp"

#include <gtest/gtest.h>

using launcher::private_setting;
using launcher::redact;
using launcher::secret_values;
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
    EXPECT_EQ(redact("aaaa", {"aaa"}, "[redacted]"), "[redacted]a");
    EXPECT_EQ(redact("ab and c", {"ab", "", "c"}, "X"), "ab and c");
    // A later secret is found inside an earlier replacement too.
    EXPECT_EQ(redact("G4ABC", {"G4ABC", "redact"}, "[redacted]"), "[[redacted]ed]");
    // Only ASCII letters fold; the bytes of other characters must match exactly.
    EXPECT_EQ(redact("XÉY xéy xÉy", {"xÉy"}, "#"), "# xéy #");
}
