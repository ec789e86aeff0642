// SPDX-License-Identifier: MIT
// Which user and session a feed cycle describes and locks, and when it takes no frame: real feed cycles
// against the login manager mock and the test backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biometry.h"
#include "capture.h"
#include "config.h"
#include "dbus_peers.h"
#include "test_backend.h"
#include "test_support.h"
#include "userDbus.h"

using nlohmann::json;
using testsupport::LogCapture;
using testsupport::LoginManagerPeers;
using testsupport::TestBackend;

namespace {

const unsigned alice = 1000;
const unsigned bob = 1001;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Error lines of the D-Bus module in a log text.
std::vector<std::string> moduleErrors(const std::string& log)
{
    std::vector<std::string> lines;
    static const std::regex line("; D-Bus; -[0-9]+; [^\n]*");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        lines.push_back(it->str());
    return lines;
}

// Alice's three kinds of session: "c1" on the text console, "c2" over SSH,
// "c3" the desktop; "c4" a second desktop (Wayland).
void addSessionOfAlice(LoginManagerPeers& p, const std::string& id)
{
    p.addSession(id, alice, "alice");
    if (id == "c1")
        p.setSessionKind(id, "tty", "user");
    else if (id == "c2")
        p.setSessionKind(id, "tty", "user", true);
    else if (id == "c3")
        p.setSessionKind(id, "x11", "user");
    else
        p.setSessionKind(id, "wayland", "user");
}

void addSessionsOfAlice(LoginManagerPeers& p, const std::vector<std::string>& ids, const std::string& atSeat)
{
    for (const std::string& id : ids)
        addSessionOfAlice(p, id);
    p.setActiveSession("seat0", atSeat);
}

// Alice's desktop "c3" and Bob's "b1", their users listed in the order given.
void addTwoDesktops(LoginManagerPeers& p, bool aliceFirst, const std::string& atSeat)
{
    if (aliceFirst)
        addSessionOfAlice(p, "c3");
    p.addSession("b1", bob, "bob");
    p.setSessionKind("b1", "x11", "user");
    if (!aliceFirst)
        addSessionOfAlice(p, "c3");
    p.setActiveSession("seat0", atSeat);
}

struct SessionCase {
    std::string name;
    std::function<void(LoginManagerPeers&)> setUp;
    std::vector<std::string> sessions; // every session of the case, for the Lock counts
    int state;
    std::string user;
    std::string locked; // the session the backend's lock reaches
    std::string reason; // the document's reason for no frame; empty: the cycle tried the camera
};

std::vector<SessionCase> sessionCases()
{
    std::vector<SessionCase> cases;
    // Console, SSH and desktop in every order of ListSessions: the desktop.
    std::vector<std::string> order = { "c1", "c2", "c3" };
    do {
        cases.push_back({ "order " + order[0] + order[1] + order[2],
            [order](LoginManagerPeers& p) { addSessionsOfAlice(p, order, "c3"); }, order, 1, "alice", "c3",
            "" });
    } while (std::next_permutation(order.begin(), order.end()));

    const std::vector<std::string> all = { "c1", "c2", "c3", "c4" };
    cases.push_back({ "console in front: the desktop, not at the screen",
        [](LoginManagerPeers& p) {
            addSessionsOfAlice(p, { "c3", "c2", "c1" }, "c1");
        },
        { "c1", "c2", "c3" }, 1, "alice", "c3", "sessionInactive" });
    cases.push_back({ "two desktops: the active one",
        [](LoginManagerPeers& p) {
            addSessionsOfAlice(p, { "c4", "c3" }, "c4");
        },
        { "c3", "c4" }, 1, "alice", "c4", "" });
    cases.push_back({ "display set: the login manager's choice",
        [](LoginManagerPeers& p) {
            addSessionsOfAlice(p, { "c3", "c1", "c4" }, "c4");
            p.setUserDisplay(alice, "c3");
        },
        { "c1", "c3", "c4" }, 1, "alice", "c3", "sessionInactive" });
    cases.push_back({ "display set to the console",
        [](LoginManagerPeers& p) {
            addSessionsOfAlice(p, { "c1", "c3" }, "c1");
            p.setUserDisplay(alice, "c1");
        },
        { "c1", "c3" }, 1, "alice", "c1", "" });
    cases.push_back({ "display unset again",
        [](LoginManagerPeers& p) {
            addSessionsOfAlice(p, { "c3", "c1" }, "c3");
            p.setUserDisplay(alice, "c1");
            p.setUserDisplay(alice, "");
        },
        { "c1", "c3" }, 1, "alice", "c3", "" });
    cases.push_back(
        { "only an SSH session", [](LoginManagerPeers& p) { addSessionsOfAlice(p, { "c2" }, ""); }, { "c2" },
            1, "alice", "c2", "remoteSession" });
    cases.push_back({ "lid closed",
        [](LoginManagerPeers& p) {
            addSessionsOfAlice(p, { "c2", "c3", "c1" }, "c3");
            p.setLidClosed(true);
        },
        { "c1", "c2", "c3" }, 1, "alice", "c3", "lidClosed" });
    cases.push_back({ "lid closed on a locked desktop",
        [](LoginManagerPeers& p) {
            addSessionsOfAlice(p, { "c3" }, "c3");
            p.setSession("c3", { { "LockedHint", true } });
            p.setLidClosed(true);
        },
        { "c3" }, 2, "alice", "c3", "lidClosed" });
    cases.push_back({ "lid open again on a locked desktop",
        [](LoginManagerPeers& p) {
            addSessionsOfAlice(p, { "c1", "c3" }, "c3");
            p.setSession("c3", { { "LockedHint", true } });
            p.setLidClosed(true);
            p.setLidClosed(false);
        },
        { "c1", "c3" }, 2, "alice", "c3", "" });
    for (const bool aliceFirst : { true, false }) {
        const std::string listed = aliceFirst ? "alice listed first" : "bob listed first";
        cases.push_back({ "two users, alice at the seat, " + listed,
            [aliceFirst](LoginManagerPeers& p) { addTwoDesktops(p, aliceFirst, "c3"); }, { "c3", "b1" }, 1,
            "alice", "c3", "" });
        cases.push_back({ "two users, bob at the seat, " + listed,
            [aliceFirst](LoginManagerPeers& p) { addTwoDesktops(p, aliceFirst, "b1"); }, { "c3", "b1" }, 1,
            "bob", "b1", "" });
    }
    cases.push_back({ "two users, the greeter at the seat: the later user, not at the screen",
        [](LoginManagerPeers& p) {
            addTwoDesktops(p, true, "b1");
            p.addSession("g1", 120, "gdm");
            p.setSessionKind("g1", "x11", "greeter");
            p.setActiveSession("seat0", "g1");
        },
        { "c3", "b1", "g1" }, 1, "bob", "b1", "sessionInactive" });
    return cases;
}

class LoginSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Config::isDebugVerboseLog = true;
        Config::IsDebugForceSendBiometry = true;
        Config::UnlockByFace_isOn = true;
        Config::lockstatus = 0;
        Capture::isVirtualDevice = false;
        config.set("MetaInfo.FallbackUDID", "unit-workstation");
        config.getUdidString(); // the document then carries no "cannotGetUDID"
    }
    void TearDown() override
    {
        Config::isDebugVerboseLog = false;
        Config::IsDebugForceSendBiometry = false;
        Config::UnlockByFace_isOn = false;
        Config::lockstatus = 0;
        Config::me1 = &configApp;
    }

    Config config;
};

TEST_F(LoginSessionTest, FeedCycleDescribesAndLocksTheSessionAtTheScreen)
{
    // The backend wants biometry and says "lock" every time. The service has
    // no camera, so a cycle that tries one reports "camIsNotAvailable".
    TestBackend::Options options;
    options.script
        = R"({"/biometric-auth/feed_data": [{"body": {"needBiometryData": 1, "lockstatus": "1"}}]})";
    TestBackend backend(options);
    config.set("Backend.Url", backend.url());
    for (const SessionCase& c : sessionCases()) {
        SCOPED_TRACE(c.name);
        LoginManagerPeers peers;
        c.setUp(peers);
        Biometry biometry(&config);
        const std::size_t before = backend.requests().size();
        LogCapture log;
        biometry.performSendBiometryDataTimelyRequest(true, 1, false);
        const std::string text = log.text(biometry.getLog());

        EXPECT_STREQ(UDBS_LoginUser, c.user.c_str());
        const auto requests = backend.requests();
        ASSERT_EQ(requests.size(), before + 1) << text;
        const json doc = json::parse(requests.back()["body"].get<std::string>());
        EXPECT_EQ(doc["status"]["blocked"], c.state != 1);
        if (c.reason.empty()) {
            EXPECT_EQ(doc["errors"], json({ "camIsNotAvailable" }));
            EXPECT_TRUE(contains(text, "; Biometry; -61; Camera is not ready\n")) << text;
        } else {
            EXPECT_EQ(doc["errors"], json({ c.reason }));
            EXPECT_TRUE(contains(text, "; Biometry; 0; No capture: " + c.reason + "\n")) << text;
            EXPECT_FALSE(contains(text, "Camera is not ready")) << text;
            EXPECT_FALSE(contains(text, "Биометрическая подсистема запущена")) << text;
        }
        for (const std::string& id : c.sessions)
            EXPECT_EQ(peers.calls(id, "Lock"), id == c.locked ? 1 : 0) << id;
        EXPECT_TRUE(contains(text, "; D-Bus; 0; Lock Sesion ID:'" + c.locked + "'\n")) << text;
        EXPECT_EQ(moduleErrors(text), std::vector<std::string>()) << text;
    }
}

TEST_F(LoginSessionTest, OneDesktopSessionAsBefore)
{
    // One user with one local desktop: the query logs exactly what it always
    // did, and the session choice reads nothing more than that session.
    LoginManagerPeers peers;
    addSessionsOfAlice(peers, { "c3" }, "c3");
    LogCapture log;
    UDBS_LoginState state;
    EXPECT_EQ(UDBS_getLoginState(&state), 1);
    EXPECT_STREQ(state.sessionId, "c3");
    EXPECT_STREQ(state.sessionPath, "/org/freedesktop/login1/session/c3");
    EXPECT_EQ(state.noCaptureReason, nullptr);
    const std::string text = log.text();
    EXPECT_TRUE(contains(text, "; D-Bus; 0; Sesion ID:'c3', login user:'alice', login type: 1\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(LoginSessionTest, LockReachesTheSessionTheDecisionWasMadeFor)
{
    // A cycle decides on the desktop "c3"; before its answer arrives the
    // watcher's query finds the other desktop "c4" in front.
    {
        LoginManagerPeers peers;
        addSessionsOfAlice(peers, { "c3", "c4" }, "c3");
        UDBS_LoginState decided;
        ASSERT_EQ(UDBS_getLoginState(&decided), 1);
        ASSERT_STREQ(decided.sessionId, "c3");
        peers.setActiveSession("seat0", "c4");
        ASSERT_EQ(UDBS_getUserLogin(), 1);
        ASSERT_STREQ(UDBS_SessionID, "c4");

        UInf_doSessionLock(-1, &decided);
        EXPECT_EQ(peers.calls("c3", "Unlock"), 1);
        EXPECT_EQ(peers.calls("c4", "Unlock"), 0);
        UInf_doSessionLock(1, &decided);
        EXPECT_EQ(peers.calls("c3", "Lock"), 1);
        UInf_doSessionLock(0, &decided);
        UInf_doSessionLock(2, &decided);
        EXPECT_EQ(peers.calls("c3", "Lock") + peers.calls("c3", "Unlock"), 2);
        EXPECT_EQ(peers.calls("c4", "Lock") + peers.calls("c4", "Unlock"), 0);
    }

    // An id the login manager escapes in its path ("2" is ".../_32"),
    // decided on with no path known: the escaping reaches the same object.
    LoginManagerPeers other;
    other.addSession("2", alice, "alice");
    UDBS_LoginState byId {};
    std::snprintf(byId.sessionId, sizeof byId.sessionId, "%s", "2");
    UInf_doSessionLock(1, &byId);
    EXPECT_EQ(other.calls("2", "Lock"), 1);
}

struct SoftCase {
    const char* name;
    std::function<void(LoginManagerPeers&)> setUp;
    int state;
    const char* user;
    const char* session;
    const char* reason; // null: frames may be taken
    const char* error; // the one error line logged
};

TEST_F(LoginSessionTest, UnreadablePropertiesFallBackToTheListRules)
{
    const char* const sessionIface = "org.freedesktop.login1.Session";
    const std::vector<SoftCase> cases = {
        { "no LidClosed: the lid counts as open",
            [](LoginManagerPeers& p) {
                addSessionsOfAlice(p, { "c3" }, "c3");
                p.dropProperty("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "LidClosed");
            },
            1, "alice", "c3", nullptr,
            "; D-Bus; -37; Error return property LidClosed, object: '/org/freedesktop/login1', error: '" },
        { "no Remote on the chosen session: it counts as local",
            [=](LoginManagerPeers& p) {
                addSessionsOfAlice(p, { "c2" }, "");
                p.dropProperty("/org/freedesktop/login1/session/c2", sessionIface, "Remote");
            },
            1, "alice", "c2", nullptr, "; D-Bus; -36; Error return property Remote, object: '" },
        { "no seat0: the later user",
            [](LoginManagerPeers& p) {
                // Sessions on another seat only: this login manager knows no seat0.
                p.addSession("a1", alice, "alice", true, "seat1");
                p.addSession("b1", bob, "bob", true, "seat1");
            },
            1, "bob", "b1", nullptr, "; D-Bus; -17; Ошибка вызова метода GetSeat: " },
        { "no ActiveSession on the seat: the later user",
            [](LoginManagerPeers& p) {
                addTwoDesktops(p, false, "b1");
                p.dropProperty(
                    "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", "ActiveSession");
            },
            1, "alice", "c3", "sessionInactive",
            "; D-Bus; -18; Error return property ActiveSession, object: '" },
        { "the seat's session ended before its User was read: the later user",
            [](LoginManagerPeers& p) {
                addTwoDesktops(p, false, "b1");
                p.setActiveSession("seat0", "gone");
            },
            1, "alice", "c3", "sessionInactive", "; D-Bus; -19; Error return property User, object: '" },
        { "no Display: the later session",
            [](LoginManagerPeers& p) {
                addSessionsOfAlice(p, { "c3", "c1" }, "c3");
                p.dropProperty("/org/freedesktop/login1/user/1000", "org.freedesktop.login1.User", "Display");
            },
            1, "alice", "c1", "sessionInactive", "; D-Bus; -26; Error return property Display, object: '" },
        { "no Remote on a candidate: the later session",
            [=](LoginManagerPeers& p) {
                addSessionsOfAlice(p, { "c3", "c1" }, "c3");
                p.dropProperty("/org/freedesktop/login1/session/c3", sessionIface, "Remote");
            },
            1, "alice", "c1", "sessionInactive", "; D-Bus; -27; Error return property Remote, object: '" },
        { "no Class on a candidate",
            [=](LoginManagerPeers& p) {
                addSessionsOfAlice(p, { "c3", "c1" }, "c3");
                p.dropProperty("/org/freedesktop/login1/session/c3", sessionIface, "Class");
            },
            1, "alice", "c1", "sessionInactive", "; D-Bus; -28; Error return property Class, object: '" },
        { "no Type on a candidate",
            [=](LoginManagerPeers& p) {
                addSessionsOfAlice(p, { "c3", "c1" }, "c3");
                p.dropProperty("/org/freedesktop/login1/session/c3", sessionIface, "Type");
            },
            1, "alice", "c1", "sessionInactive", "; D-Bus; -29; Error return property Type, object: '" },
        { "no Active on a candidate",
            [=](LoginManagerPeers& p) {
                addSessionsOfAlice(p, { "c3", "c1" }, "c3");
                p.dropProperty("/org/freedesktop/login1/session/c3", sessionIface, "Active");
            },
            1, "alice", "c1", "sessionInactive", "; D-Bus; -23; Error return property Active, object: '" },
    };
    for (const SoftCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoginManagerPeers peers;
        c.setUp(peers);
        LogCapture log;
        UDBS_LoginState state;
        EXPECT_EQ(UDBS_getLoginState(&state), c.state);
        EXPECT_STREQ(UDBS_LoginUser, c.user);
        EXPECT_STREQ(state.sessionId, c.session);
        EXPECT_STREQ(state.noCaptureReason != nullptr ? state.noCaptureReason : "(none)",
            c.reason != nullptr ? c.reason : "(none)");
        const std::vector<std::string> errors = moduleErrors(log.text());
        ASSERT_EQ(errors.size(), 1u) << log.text();
        EXPECT_TRUE(contains(errors[0], c.error)) << errors[0];
    }
}

} // namespace
