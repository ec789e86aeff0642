// SPDX-License-Identifier: MIT
// Host metadata: identifier, version text, and running VDI viewers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BuiltIn.h"
#include "config.h"
#include "test_support.h"
#include "utilities.h"

namespace {

// A folder laid out like /proc, in place of it for one test.
class FakeProcesses {
public:
    struct Process {
        long pid;
        unsigned uid;
        std::string comm;
        std::string exe; // the link's target; empty: none (a kernel thread)
        char state = 'S';
    };
    explicit FakeProcesses(const std::vector<Process>& processes)
    {
        for (const auto& p : processes) {
            const std::string base = dir.file(std::to_string(p.pid));
            ::mkdir(base.c_str(), 0755);
            const std::string uid = std::to_string(p.uid);
            testsupport::writeFile(base + "/status",
                "Name:\t" + p.comm + "\nUmask:\t0022\nState:\t" + std::string(1, p.state)
                    + " (whatever)\nTgid:\t" + std::to_string(p.pid) + "\nUid:\t" + uid + "\t" + uid + "\t"
                    + uid + "\t" + uid + "\nGid:\t100\t100\t100\t100\n");
            testsupport::writeFile(base + "/comm", p.comm + "\n");
            if (!p.exe.empty()) {
                EXPECT_EQ(::symlink(p.exe.c_str(), (base + "/exe").c_str()), 0);
            }
        }
        ::mkdir(dir.file("self").c_str(), 0755); // not a process id
        previous = Config::ProcRoot();
        Config::setProcRoot(dir.path());
    }
    ~FakeProcesses() { Config::setProcRoot(previous); }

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

// Exact names of the session user's live processes, each process once per
// configured name it bears (its kernel name or its executable's), in process order.
TEST(MetadataTest, VdiViewerList)
{
    const unsigned user = 1000;
    const FakeProcesses processes({
        { 1, 0, "remote-viewer", "/usr/bin/remote-viewer" }, // root's
        { 200, user, "remote-viewer", "/usr/bin/remote-viewer" },
        { 201, user, "remote-viewer-h", "/usr/bin/remote-viewer-helper" }, // a longer name
        { 202, 1001, "remote-viewer", "/usr/bin/remote-viewer" }, // another user's
        { 203, user, "sleep", "/usr/bin/sleep" }, // "sleep 100 remote-viewer": arguments are not names
        { 204, user, "remote-viewer", "", 'Z' }, // ended, not reaped
        { 205, user, "vmware-view-usb", "/usr/lib/vmware/vmware-view-usbd" }, // the kernel cuts at 15 bytes
        { 206, user, "wfica", "/opt/Citrix/ICAClient/wfica (deleted)" }, // updated while running
        { 207, user, "viewer.py", "/usr/bin/python3.11" }, // a script: its kernel name
        { 1000, user, "remote-viewer", "/usr/bin/remote-viewer" },
        { 1001, user, "kworker/0:1", "" },
    });
    struct Case {
        std::string names;
        uint32_t uid;
        std::string found;
    };
    for (const Case& c : std::vector<Case> {
             { "remote-viewer", user, "remote-viewer;remote-viewer" },
             { "remote-viewer", 1001, "remote-viewer" },
             { "remote-viewer", 0, "" }, // no session: root's are not reported either
             { "wfica;remote-viewer", user, "remote-viewer;wfica;remote-viewer" },
             { "viewer", user, "" },
             { "remote-viewer-helper;vmware-view-usbd", user, "remote-viewer-helper;vmware-view-usbd" },
             { "vmware-view-usb", user, "vmware-view-usb" },
             { "viewer.py;python3.11", user, "viewer.py;python3.11" },
             { "sleep 100 remote-viewer", user, "" },
             { ";", user, "" },
             { "x;;", user, "" },
             { "", user, "" },
             { "/usr/bin/remote-viewer", user, "" },
             { "kworker/0:1", user, "" },
         }) {
        Config config;
        config.set("vdiViewersName", c.names);
        config.SetInternalValues();
        EXPECT_EQ(Config::getVdiLoadList(c.uid), c.found) << c.names << " for uid " << c.uid;
    }
    Config config;
    config.set("vdiViewersName", "");
    config.SetInternalValues();
}

TEST(MetadataTest, VdiViewerListWithoutProcessList)
{
    Config config;
    config.set("vdiViewersName", "remote-viewer");
    config.SetInternalValues();
    const std::string previous = Config::ProcRoot();
    Config::setProcRoot("/nonexistent/proc");
    EXPECT_EQ(Config::getVdiLoadList(1000), "");
    Config::setProcRoot(previous);
    config.set("vdiViewersName", "");
    config.SetInternalValues();
}

} // namespace
