// SPDX-License-Identifier: MIT
// URL joining, Base64 and the version text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "utilities.h"

namespace {

TEST(UtilitiesTest, ConcatPath)
{
    struct Case {
        std::string base, path, joined;
    };
    for (const Case& c : std::vector<Case> {
             { "https://h/", "/p", "https://h/p" },
             { "https://h", "/p", "https://h/p" },
             { "https://h//", "/p", "https://h//p" },
             { "https://h", "p", "https://hp" },
             { "", "/p", "/p" },
         })
        EXPECT_EQ(utilities::concatPath(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

// The RFC vectors cover each input length mod 3; the last case holds a NUL, so it is built with an
// explicit length and encoded from data and size.
TEST(UtilitiesTest, Base64FollowsRfc4648)
{
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case> {
             { "", "" },
             { "f", "Zg==" },
             { "fo", "Zm8=" },
             { "foo", "Zm9v" },
             { "foob", "Zm9vYg==" },
             { "fooba", "Zm9vYmE=" },
             { "foobar", "Zm9vYmFy" },
             { std::string("\xff\xfe\x00", 3), "//4A" },
         })
        EXPECT_EQ(utilities::base64_encode(c.in.data(), c.in.size()), c.out);
}

TEST(UtilitiesTest, AppVersionString)
{
    // Forcing UTC makes the expected time text hold on any machine; tzset makes the C library
    // reread TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    // Only the first eight revision characters are kept; shorter revisions, even an empty one,
    // appear whole in the parentheses.
    EXPECT_EQ(
        utilities::appVersionString(1700000000, "0123456789abcdef"), "Linux 20231114-221320 (01234567)");
    EXPECT_EQ(utilities::appVersionString(0, "abc"), "Linux 19700101-000000 (abc)");
    EXPECT_EQ(utilities::appVersionString(0, ""), "Linux 19700101-000000 ()");
    unsetenv("TZ");
    tzset();
}

} // namespace
