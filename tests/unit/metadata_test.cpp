// SPDX-License-Identifier: MIT
// Host metadata: identifier, version text, and running VDI viewers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BuiltIn.h"
#include "config.h"
#include "test_support.h"
#include "utilities.h"

namespace {

// Replaces the process list command for one test.
class ProcessList {
public:
    explicit ProcessList(const std::string& text)
    {
        testsupport::writeFile(dir.file("ps.txt"), text);
        previous = Config::PsPipPath();
        Config::setPsPipPath("cat " + dir.file("ps.txt"));
    }
    ~ProcessList() { Config::setPsPipPath(previous); }

private:
    testsupport::ScratchDir dir;
    std::string previous;
};

TEST(MetadataTest, UdidFromSettingIsFixedForLife)
{
    Config config;
    config.set("MetaInfo.FallbackUDID", "ws-42");
    nlohmann::json errors = nlohmann::json::array();
    EXPECT_TRUE(config.prepareBiometryMetaInfo(&errors)["UDID"].is_null()); // not cached yet
    EXPECT_EQ(errors, nlohmann::json::array({ "cannotGetUDID" }));
    EXPECT_EQ(config.getUdidString(), "ws-42");
    config.set("MetaInfo.FallbackUDID", "other");
    EXPECT_EQ(config.getUdidString(), "ws-42");
    const nlohmann::json meta = config.prepareBiometryMetaInfo(nullptr);
    EXPECT_EQ(meta.dump(), "{\"UDID\":\"ws-42\",\"version\":\"" + config.getAppVersionString() + "\"}");
}

TEST(MetadataTest, UdidFallsBackToHostName)
{
    Config config;
    EXPECT_EQ(config.getUdidString(), config.getHostName());
    EXPECT_FALSE(config.getHostName().empty());
}

TEST(MetadataTest, VersionTextFromBuildConstants)
{
    Config config;
    const std::string version = config.getAppVersionString();
    EXPECT_EQ(version, utilities::appVersionString(BuiltIn::CompileTime, BuiltIn::GitCommitHash));
    EXPECT_EQ(version, config.getAppVersionString());
}

TEST(MetadataTest, VdiViewerList)
{
    struct Case {
        std::string names, processes, found;
    };
    for (const Case& c : std::vector<Case> {
             { "A;B", "  PID TTY TIME CMD\n 1 ? 0 A\n 2 ? 0 Ax\n 3 ? 0 B\n", "A;A;B" },
             { "A", " 1 ? 0 A <defunct>\n", "" },
             { "vmware;A", " 1 ? 0 A vmware\n", "vmware;A" },
             { "x;", "l1\nl2\n", "" },
             { ";", "l1\nl2\n", ";" }, // an empty name matches each line
             { "", "A\n", "" },
         }) {
        Config config;
        config.set("vdiViewersName", c.names);
        config.SetInternalValues();
        ProcessList list(c.processes);
        EXPECT_EQ(Config::getVdiLoadList(), c.found) << c.names;
    }
    Config config;
    config.set("vdiViewersName", "");
    config.SetInternalValues();
}

} // namespace
