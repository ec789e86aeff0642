// SPDX-License-Identifier: MIT
// The settings store: App.config parsing, derived settings, and saving.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config.h"
#include "test_support.h"

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::WorkingDir;
using testsupport::writeFile;

namespace {

// Wraps the given add elements in an XML declaration and an appSettings root, the same outline the
// loader reads from a file.
std::string settingsFile(const std::string& body)
{
    return "<?xml version=\"1.0\"?>\n<appSettings>\n" + body + "</appSettings>";
}

// One loader case. loads is the expected result of loadXML, and logged is a piece of text the log
// must contain.
struct LoadCase {
    const char* name;
    std::string xml;
    bool loads;
    const char* logged; // text expected in the log, or empty
};

// gtest calls this overload to print a parameter, so failures show the case name instead of the
// raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigLoadTest : public ::testing::TestWithParam<LoadCase> { };

// The log is searched only when the case names a text, and the full log is printed when that text
// is missing.
TEST_P(ConfigLoadTest, LoadsOrReportsWithItsCode)
{
    const LoadCase& c = GetParam();
    testsupport::LogCapture capture;
    Config config;
    EXPECT_EQ(config.loadXML(c.xml), c.loads);
    if (*c.logged != '\0') {
        EXPECT_NE(capture.text(config.getLog()).find(c.logged), std::string::npos)
            << capture.text(config.getLog());
    }
}

// Each failing case (false) logs a negative code: -20 malformed XML, -21 no root, -29 bad number.
// Each skipped element logs a positive code, 20 or 21, and the load still succeeds. The last
// argument turns each case name into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoadTest,
    ::testing::Values(LoadCase { "EmptyRoot", "<appSettings></appSettings>", true, "" },
        LoadCase { "NotXml", "<appSettings><add", false,
            "; -20; Error occurred while loading config. Error: XML_ERROR" },
        LoadCase { "NoElement", "<?xml version=\"1.0\"?>", false, "; -21; Root of XML is empty." },
        LoadCase { "MissingKey", settingsFile("<add value=\"1\" />"), true,
            "; 20; No key attribute in the element. Skipping." },
        LoadCase { "MissingValue", settingsFile("<add key=\"a\" />"), true,
            "; 21; No value attribute in the element. Skipping." },
        LoadCase { "CommentChild", settingsFile("<!-- note --><add key=\"a\" value=\"b\" />"), true, "" },
        LoadCase { "BadInteger", settingsFile("<add key=\"numLogsDay\" value=\"many\" />"), false,
            "; -29; Error occurred while loading config. Error: the setting 'numLogsDay' is not a whole "
            "number: 'many'" },
        LoadCase { "IntegerOutOfRange", settingsFile("<add key=\"maxNumBadFrame\" value=\"99999999999\" />"),
            false, "; -29; " }),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// maxNumBadFrame is set to 30 before the load, and the test expects it to stay 30 when the XML
// never names it. The other settings are expected at their fixed loader values, e.g. a feed
// interval of 60000 ms.
TEST(ConfigTest, EmptyRootTakesLoaderDefaults)
{
    Config config;
    Config::maxNumBadFrame = 30;
    ASSERT_TRUE(config.loadXML("<appSettings/>"));
    EXPECT_TRUE(Config::isSslVerifyPeer); // verification stays on unless turned off
    EXPECT_FALSE(Config::isDebugVerboseLog);
    EXPECT_EQ(Config::maxNumBadFrame, 30);
    EXPECT_EQ(Config::biometryTimerInterval, 60000);
    EXPECT_EQ(Config::intervalConfigUpdateTimer, 900000);
    EXPECT_EQ(Config::intervalConfigUpdateTimerOnErr, 30000);
    EXPECT_EQ(Config::numLogsDay, 7);
    EXPECT_EQ(Config::UnlockByFace_startTimeout, 5000);
    EXPECT_EQ(Config::UnlockByFace_frameTime, 1200);
    EXPECT_TRUE(Config::vdiViewersName().empty());
}

// As these expectations read, only "false" and "0" turn a flag off: "False" and "no" count as on.
// Numbers take their leading digits, so "5s" gives 5 and " +7" gives 7. Interval settings are in
// seconds and are stored as milliseconds, e.g. 5 → 5000. Entity references in values are decoded.
TEST(ConfigTest, ReadingsOfValues)
{
    Config config;
    ASSERT_TRUE(
        config.loadXML(settingsFile("<add key=\"Debug.VerboseLog\" value=\"False\" />"
                                    "<add key=\"Debug.WriteFrames\" value=\"false\" />"
                                    "<add key=\"Debug.ForceSendBiometry\" value=\"0\" />"
                                    "<add key=\"UnlockByFace.isOn\" value=\"no\" />"
                                    "<add key=\"feedInterval\" value=\"5s\" />"
                                    "<add key=\"intervalConfigUpdateTimer\" value=\" +7\" />"
                                    "<add key=\"maxNumBadFrame\" value=\"12abc\" />"
                                    "<add key=\"vdiViewersName\" value=\"a;b;;c;\" />"
                                    "<add key=\"videoCaptureDevicePath\" "
                                    "value=\"/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0\" />"
                                    "<add key=\"Backend.Url\" value=\"\" />"
                                    "<add key=\"escaped\" value=\"&lt;&amp;&quot;\" />")));
    EXPECT_TRUE(Config::isDebugVerboseLog);
    EXPECT_FALSE(Config::isDebugWriteFrames);
    EXPECT_FALSE(Config::IsDebugForceSendBiometry);
    EXPECT_TRUE(Config::UnlockByFace_isOn);
    EXPECT_EQ(Config::biometryTimerInterval, 5000);
    EXPECT_EQ(Config::intervalConfigUpdateTimer, 7000);
    EXPECT_EQ(Config::maxNumBadFrame, 12);
    EXPECT_EQ(Config::vdiViewersName(), (std::vector<std::string> { "a", "b", "c" })); // no empty name
    EXPECT_EQ(Config::videoCaptureDevicePath(), "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0");
    EXPECT_EQ(config.get("Backend.Url"), "");
    EXPECT_EQ(config.get("escaped"), "<&\"");
    // The flags are static and shared by every Config, so this one is switched back to keep it
    // from leaking into later tests.
    Config::isDebugVerboseLog = false;
}

// The viewer names are executable names: empty ones (which would match every
// process), repeated ones and ones no file name can be are dropped, the list
// is bounded, and the warning comes once for each new text of the setting.
TEST(ConfigTest, VdiViewerNamesAreBounded)
{
    testsupport::LogCapture capture;
    Config config;
    std::string many;
    // Builds 100 names, viewer0 to viewer99, each followed by ';'.
    for (int i = 0; i < 100; ++i)
        many += "viewer" + std::to_string(i) + ";";
    const std::string warning = "; Config; 33; Setting 'vdiViewersName': ";
    struct Case {
        std::string text;
        std::vector<std::string> kept;
        const char* logged; // empty: no warning
    };
    // Case 2 drops 300000 empty names and keeps one. Case 3 drops the repeated "a", the name with
    // a slash and the 256-character name, while the 255-character name is kept: 3 drops. Case 4
    // keeps the first 64 of 100 names, so 100 − 64 = 36 are dropped.
    const std::vector<Case> cases = {
        { "a;b;c", { "a", "b", "c" }, "" },
        { std::string(300000, ';') + "wfica", { "wfica" }, "300000 names dropped (empty, repeated" },
        { "a;a;/usr/bin/b;" + std::string(256, 'n') + ";" + std::string(255, 'n'),
            { "a", std::string(255, 'n') }, "3 names dropped" },
        { many, {}, "36 names dropped" },
    };
    for (const Case& c : cases) {
        // The log's length before this case lets only the text this case adds be searched for the
        // warning.
        const size_t before = capture.text(config.getLog()).size();
        config.set("vdiViewersName", c.text);
        // The list is checked only after SetInternalValues, which derives it from the stored
        // setting.
        config.SetInternalValues();
        if (c.text == many) {
            ASSERT_EQ(Config::vdiViewersName().size(), 64u);
            EXPECT_EQ(Config::vdiViewersName().back(), "viewer63");
        } else {
            EXPECT_EQ(Config::vdiViewersName(), c.kept) << c.text.substr(0, 40);
        }
        const std::string added = capture.text(config.getLog()).substr(before);
        if (*c.logged == '\0') {
            EXPECT_EQ(added.find(warning), std::string::npos) << added;
        } else {
            EXPECT_NE(added.find(warning + c.logged), std::string::npos) << added;
        }
        // The same text again: no second warning.
        const size_t again = capture.text(config.getLog()).size();
        // The setting's text is unchanged, so this second derivation must add no warning.
        config.SetInternalValues();
        EXPECT_EQ(capture.text(config.getLog()).substr(again).find(warning), std::string::npos);
    }
    // Clears the setting so the static viewer list does not carry into later tests.
    config.set("vdiViewersName", "");
    config.SetInternalValues();
}

// Both spellings of the setting are given: the later value, 20, is what both names read, and 20 s
// becomes 20000 ms.
TEST(ConfigTest, AliasLaterWinsAndBothNamesRead)
{
    Config config;
    ASSERT_TRUE(config.loadXML(settingsFile("<add key=\"feedInterval\" value=\"10\" />"
                                            "<add key=\"feed_interval\" value=\"20\" />")));
    EXPECT_EQ(config.get("feed_interval"), "20");
    EXPECT_EQ(config.get("feedInterval"), "20");
    EXPECT_EQ(Config::biometryTimerInterval, 20000);
}

// 2147483647 seconds times 1000 does not fit in an int. The test asks only that the stored value
// stays positive.
TEST(ConfigTest, HugeIntervalDoesNotWrapNegative)
{
    Config config;
    ASSERT_TRUE(config.loadXML(settingsFile("<add key=\"feedInterval\" value=\"2147483647\" />")));
    EXPECT_GT(Config::biometryTimerInterval, 0);
}

// Verification is off only for an explicit "false", which also logs code 22. An empty value on the
// next load brings it back to true, so a reload does not keep the earlier off.
TEST(ConfigTest, VerificationOffOnlyWhenExplicitAndWarned)
{
    testsupport::LogCapture capture;
    Config config;
    ASSERT_TRUE(config.loadXML(settingsFile("<add key=\"Backend.isSslVerifyPeer\" value=\"false\" />")));
    EXPECT_FALSE(Config::isSslVerifyPeer);
    EXPECT_NE(capture.text(config.getLog()).find("; 22; Backend.isSslVerifyPeer is off"), std::string::npos);
    ASSERT_TRUE(config.loadXML(settingsFile("<add key=\"Backend.isSslVerifyPeer\" value=\"\" />")));
    EXPECT_TRUE(Config::isSslVerifyPeer);
}

// getInt reads leading digits ("12abc" → 12). It returns the default only for a missing key and
// throws invalid_argument when there is no digit at all. getBool treats "12abc" as true.
TEST(ConfigTest, TypedReaders)
{
    Config config;
    config.set("n", "12abc");
    config.set("bad", "abc");
    config.set("f", "2.5x");
    EXPECT_EQ(config.getInt("n", 1), 12);
    EXPECT_EQ(config.getInt("missing", 4), 4);
    EXPECT_THROW(config.getInt("bad", 1), std::invalid_argument);
    EXPECT_FLOAT_EQ(config.getFloat("f", 0), 2.5f);
    EXPECT_TRUE(config.getBool("missing", true));
    EXPECT_TRUE(config.getBool("n", false));
}

// With the working directory at scratch/work, the save path ../config/App.config lands inside the
// scratch directory.
TEST(ConfigTest, SaveRoundTripEscapesAndLeavesOutSaveFlag)
{
    ScratchDir dir;
    ::mkdir(dir.file("config").c_str(), 0755);
    ::mkdir(dir.file("work").c_str(), 0755);
    WorkingDir cwd(dir.file("work"));

    Config config;
    config.set("isSaveConfig", "1");
    config.set("quote", "say \"hi\" & <go> 'now'");
    config.set("Backend.ClientPrivateKeyPassword", "secret");
    ASSERT_TRUE(config.saveConfigFile());

    // Checks the saved file's outline: it starts with the root tag and no XML declaration, ends in
    // "</appSettings>" with no trailing newline (14 characters), and puts each entry on its own
    // line indented by three spaces.
    const std::string written = readFile(dir.file("config/App.config"));
    EXPECT_EQ(written.rfind("<appSettings>\n", 0), 0u);
    EXPECT_EQ(written.substr(written.size() - 14), "</appSettings>");
    // isSaveConfig is in the store but must not be written.
    EXPECT_EQ(written.find("isSaveConfig"), std::string::npos);
    EXPECT_NE(written.find("   <add key=\"Backend.ClientPrivateKeyPassword\" value=\"secret\" />\n"),
        std::string::npos);

    struct stat st { };
    ASSERT_EQ(::stat(dir.file("config/App.config").c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Config reloaded;
    // Reloading the file must give back the quote, ampersand and angle brackets exactly, so the
    // writer must escape them.
    ASSERT_TRUE(reloaded.loadXMLFile("../config/App.config"));
    EXPECT_EQ(reloaded.get("quote"), "say \"hi\" & <go> 'now'");
    EXPECT_EQ(reloaded.get("isSaveConfig"), "");
}

// Without ../config the save fails. With verbose logging on, it logs code 0 and the path.
TEST(ConfigTest, SaveFailsWithoutDirectory)
{
    ScratchDir dir;
    ::mkdir(dir.file("work").c_str(), 0755);
    WorkingDir cwd(dir.file("work")); // ../config does not exist
    Config config;
    Config::isDebugVerboseLog = true;
    EXPECT_FALSE(config.saveConfigFile());
    Config::isDebugVerboseLog = false;
    EXPECT_NE(config.getLog().find("; 0; Error save config: ../config/App.config"), std::string::npos);
}

// The LogerC* functions write into the current config's buffer only while verbose logging is on.
// The entries carry the caller's tag and code, or "Config" and 0 for Config::LogerInfo.
TEST(ConfigTest, FacadeWritesIntoConfigBufferOnlyWhenVerbose)
{
    Config config; // becomes the facade's target
    Config::isDebugVerboseLog = false;
    LogerCInfo("GstHelper", "quiet");
    LogerCError("D-Bus", -41, "quiet too");
    EXPECT_EQ(config.getLog(), "");
    Config::isDebugVerboseLog = true;
    LogerCError("D-Bus", -41, "loud");
    Config::LogerInfo(std::string("under config"));
    Config::isDebugVerboseLog = false;
    EXPECT_NE(config.getLog().find("; D-Bus; -41; loud\n"), std::string::npos);
    EXPECT_NE(config.getLog().find("; Config; 0; under config\n"), std::string::npos);
    // Points me1 back at configApp before this local config goes out of scope.
    Config::me1 = &configApp;
}

} // namespace
