// SPDX-License-Identifier: MIT
// The D-Bus session module against dbusmock's login manager on a private system bus.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "dbus_peers.h"
#include "test_support.h"
#include "userDbus.h"

using testsupport::LogCapture;
using testsupport::LoginManagerPeers;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Verbose logging on for the module's lines; the state of an earlier test is
// cleared by a query that finds no bus.
class UserDbusTest : public ::testing::Test {
protected:
    void SetUp() override { Config::isDebugVerboseLog = true; }
    void TearDown() override { Config::isDebugVerboseLog = false; }
};

// state is what both UDBS_getUserLogin and UDBS_LoginType must give. logPart is matched as a
// fragment of the query's log.
struct LoginCase {
    const char* name;
    std::function<void(LoginManagerPeers&)> setUp;
    int state;
    const char* user;
    const char* session; // null: not looked at (the id of an earlier query stays)
    const char* logPart; // a line the query must log
};

TEST_F(UserDbusTest, LoginStateFromUsersAndSessions)
{
    const std::vector<LoginCase> cases = {
        { "only system accounts",
            [](LoginManagerPeers& p) {
                // Uids 0, 120 and 999 all end in "No login user", while the cases below treat uid
                // 1000 and above as login users.
                p.addSession("c1", 0, "root");
                p.addSession("c2", 120, "gdm");
                p.addSession("c3", 999, "svc");
            },
            0, "", nullptr, "; D-Bus; 0; No login user\n" },
        { "two ordinary users: the later one",
            [](LoginManagerPeers& p) {
                // Of two ordinary users, the one added later wins, here bob with session "5".
                p.addSession("3", 1000, "alice");
                p.addSession("5", 1001, "bob");
            },
            1, "bob", "5", "; D-Bus; 0; Sesion ID:'5', login user:'bob', login type: 1\n" },
        { "two sessions: the later one",
            [](LoginManagerPeers& p) {
                p.addSession("c7", 1000, "alice");
                p.addSession("c8", 1000, "alice");
            },
            1, "alice", "c8", "login type: 1" },
        { "active and locked",
            [](LoginManagerPeers& p) {
                // Active and locked gives state 2. Inactive and locked gives 1, so state 2 needs
                // both properties.
                p.addSession("2", 1000, "alice");
                p.setSession("2", { { "LockedHint", true } });
            },
            2, "alice", "2", "Sesion ID:'2', login user:'alice', login type: 2" },
        { "inactive", [](LoginManagerPeers& p) { p.addSession("c1", 1000, "alice", false); }, 1, "alice",
            "c1", "login type: 1" },
        { "inactive and locked",
            [](LoginManagerPeers& p) {
                p.addSession("c1", 1000, "alice", false);
                p.setSession("c1", { { "LockedHint", true } });
            },
            1, "alice", "c1", "login type: 1" },
        { "user without a session",
            [](LoginManagerPeers& p) {
                // GetSession fails with -32 for a user who has no session. The state is 0, but the
                // login user is still "alice" and the session id is empty.
                p.addSession("c1", 0, "root");
                p.addUser(1000, "alice");
            },
            0, "alice", "", "; D-Bus; -32; Ошибка вызова метода GetSession: " },
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh peers for each case. Because the module's session id can carry over, cases with a
        // null session do not check it.
        LoginManagerPeers peers;
        c.setUp(peers);
        // The capture starts after setUp, so it holds only the query's lines.
        LogCapture log;
        EXPECT_EQ(UDBS_getUserLogin(), c.state);
        EXPECT_EQ(UDBS_LoginType, c.state);
        EXPECT_STREQ(UDBS_LoginUser, c.user);
        if (c.session != nullptr) {
            EXPECT_STREQ(UDBS_SessionID, c.session);
        }
        EXPECT_TRUE(contains(log.text(), c.logPart)) << log.text();
    }
}

TEST_F(UserDbusTest, StateFollowsTheSessionBetweenQueries)
{
    LoginManagerPeers peers;
    peers.addSession("c1", 1000, "alice");
    // Each step changes one session property and queries again. Locking gives 2, going inactive
    // gives 1 even while locked, becoming active again gives 2, and unlocking gives 1.
    const std::vector<std::pair<std::map<std::string, bool>, int>> steps = {
        { {}, 1 },
        { { { "LockedHint", true } }, 2 },
        { { { "Active", false } }, 1 },
        { { { "Active", true } }, 2 },
        { { { "LockedHint", false } }, 1 },
    };
    for (const auto& [change, state] : steps) {
        peers.setSession("c1", change);
        EXPECT_EQ(UDBS_getUserLogin(), state);
    }
    // After the last step the session is active and not idle.
    EXPECT_EQ(UDBS_LoginActive, 1);
    EXPECT_EQ(UDBS_LoginIdling, 0);
}

TEST_F(UserDbusTest, LockAndUnlockReachTheSessionObjectOnce)
{
    // Id "2" lives at ".../session/_32": only the path the login manager
    // gave reaches it.
    struct LockCase {
        int lockStatus;
        int locks, unlocks;
        const char* logPart;
    };
    // lockStatus 1 locks and -1 unlocks. 0 and 2 make no call and log nothing.
    const std::vector<LockCase> cases = {
        { 1, 1, 0, "; D-Bus; 0; Try Lock Sesion ID:'2'\n" },
        { -1, 0, 1, "; D-Bus; 0; Try UnLock Sesion ID:'2'\n" },
        { 0, 0, 0, "" },
        { 2, 0, 0, "" },
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.lockStatus);
        LoginManagerPeers peers;
        // addSession returns the object path. Id "2" is encoded there as "_32", so building the
        // path from the id would miss the object.
        EXPECT_EQ(peers.addSession("2", 1000, "alice"), "/org/freedesktop/login1/session/_32");
        ASSERT_EQ(UDBS_getUserLogin(), 1);
        LogCapture log;
        UInf_doUserLock(c.lockStatus);
        EXPECT_EQ(peers.calls("2", "Lock"), c.locks);
        EXPECT_EQ(peers.calls("2", "Unlock"), c.unlocks);
        const std::string text = log.text();
        EXPECT_TRUE(contains(text, c.logPart)) << text;
        // Each call logs a "Try Lock" or "Try UnLock" line before the call and a "Lock" or
        // "Unlock" line after it.
        if (c.locks + c.unlocks == 0)
            EXPECT_EQ(text, "");
        else
            EXPECT_TRUE(contains(
                text, c.locks ? "; D-Bus; 0; Lock Sesion ID:'2'\n" : "; D-Bus; 0; Unlock Sesion ID:'2'\n"))
                << text;
    }
}

TEST_F(UserDbusTest, LockWithoutSessionIdMakesNoCall)
{
    // A user without a session: the session list was read, no id matched.
    LoginManagerPeers peers;
    peers.addSession("c1", 120, "gdm");
    peers.addUser(1000, "alice");
    // Only gdm (uid 120) has a session and alice has none, so the query leaves no login user and
    // an empty session id.
    ASSERT_EQ(UDBS_getUserLogin(), 0);
    ASSERT_STREQ(UDBS_SessionID, "");
    LogCapture log;
    // With no session id, both calls return -4 and log -41 without contacting the login manager.
    EXPECT_EQ(UDBUS_LockUserSession(), -4);
    EXPECT_EQ(UDBUS_UnlockUserSession(), -4);
    // UInf_doUserLock(1) makes no Lock call either.
    UInf_doUserLock(1);
    const std::string text = log.text();
    EXPECT_TRUE(contains(text, "; D-Bus; -41; Error call 'Lock' No Sesion ID.\n")) << text;
    EXPECT_TRUE(contains(text, "; D-Bus; -41; Error call 'Unlock' No Sesion ID.\n")) << text;
    EXPECT_EQ(peers.calls("c1", "Lock"), 0);
    EXPECT_EQ(peers.calls("c1", "Unlock"), 0);
    EXPECT_EQ(UDBS_ErrCod, -41);
}

TEST_F(UserDbusTest, LoginManagerAbsentOrGone)
{
    LoginManagerPeers peers;
    peers.addSession("c1", 1000, "alice");
    ASSERT_EQ(UDBS_getUserLogin(), 1);

    // The login manager leaves the bus: the session found before cannot be locked.
    peers.stopLoginManager();
    LogCapture gone;
    // The session id "c1" is still held from the query above, but the call fails: -2 is returned
    // and -42 logged.
    EXPECT_EQ(UDBUS_LockUserSession(), -2);
    EXPECT_TRUE(contains(gone.text(), "; D-Bus; -42; Error call 'Lock' Sesion ID:'c1' msg: ")) << gone.text();
    // The next query fails on ListUsers with -12 and reports no login user.
    EXPECT_EQ(UDBS_getUserLogin(), 0);
    EXPECT_TRUE(contains(gone.text(), "; D-Bus; -12; Ошибка вызова метода ListUsers: ")) << gone.text();
    EXPECT_TRUE(contains(gone.text(), "; D-Bus; 0; No login user\n")) << gone.text();

    // The bus itself is gone: connection errors, and the process lives on.
    peers.stopBus();
    LogCapture noBus;
    EXPECT_EQ(UDBS_getUserLogin(), 0);
    EXPECT_EQ(UDBUS_UnlockUserSession(), 0); // a failed connection answers 0, as the lock table says
    EXPECT_TRUE(contains(noBus.text(), "; D-Bus; -11; Ошибка соединения с D-BUS: ")) << noBus.text();
    // UDBS_ErrCod keeps the connection error from the last call.
    EXPECT_EQ(UDBS_ErrCod, -11);
}

TEST_F(UserDbusTest, PeersVanishingDuringACall)
{
    {
        // The login manager dies while it should answer GetSession.
        LoginManagerPeers peers;
        peers.addSession("c1", 1000, "alice");
        // GetSession is replaced with a method that takes a string, returns an object path, and
        // whose body ends the login manager's process.
        peers.replaceManagerMethod("GetSession", "s", "o", "import os; os._exit(0)");
        LogCapture log;
        EXPECT_EQ(UDBS_getUserLogin(), 0);
        EXPECT_TRUE(contains(log.text(), "; D-Bus; -32; Ошибка вызова метода GetSession: ")) << log.text();
    }
    {
        // The bus dies under a call: with exit-on-disconnect on, libdbus
        // would end this whole process here.
        LoginManagerPeers peers;
        peers.addSession("c1", 1000, "alice");
        // The replacement kills the bus process while the call is in flight. The first query fails
        // on GetSession, and the next one fails to connect with -11.
        peers.replaceManagerMethod("GetSession", "s", "o",
            "import os, signal; os.kill(" + std::to_string(peers.busPid()) + ", signal.SIGKILL)");
        LogCapture log;
        EXPECT_EQ(UDBS_getUserLogin(), 0);
        EXPECT_TRUE(contains(log.text(), "; D-Bus; -32; Ошибка вызова метода GetSession: ")) << log.text();
        EXPECT_EQ(UDBS_getUserLogin(), 0);
        EXPECT_TRUE(contains(log.text(), "; D-Bus; -11; ")) << log.text();
    }
    // A new bus serves the same process again.
    LoginManagerPeers peers;
    peers.addSession("c1", 1000, "alice");
    // A new bus and login manager are reached again by the same process.
    EXPECT_EQ(UDBS_getUserLogin(), 1);
}

TEST_F(UserDbusTest, PropertyReadsByType)
{
    LoginManagerPeers peers;
    const std::string path = peers.addSession("c1", 1000, "alice");
    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared with the module's connection, and it must be closed
    // before its last unref.
    DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    ASSERT_NE(conn, nullptr);
    // Turned off so that a dropped bus does not exit the test process.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);

    struct PropertyCase {
        const char* path;
        const char* name;
        int value;
        const char* text;
        int errorCode;
        const char* logPart;
    };
    // A boolean comes back in value and a string in text. Type 'u' is refused with -46. An unknown
    // property or an object that does not exist gives -42, and a malformed path gives -41.
    const std::vector<PropertyCase> cases = {
        { path.c_str(), "Active", 1, "", 0, "" },
        { path.c_str(), "Name", 0, "alice", 0, "" },
        { path.c_str(), "VTNr", 0, "", -46,
            "; D-Bus; -46; Error resive org.freedesktop.DBus.Properties.Get. Unnow type 'u', for param: "
            "'VTNr'\n" },
        { path.c_str(), "NoSuchProperty", 0, "", -42,
            "; D-Bus; -42; Ошибка вызова метода org.freedesktop.DBus.Properties.Get: " },
        { "/org/freedesktop/login1/session/nothing", "Active", 0, "", -42, "; D-Bus; -42; " },
        { "not a path", "Active", 0, "", -41, "; D-Bus; -41; " },
    };
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        LogCapture log;
        const UDBS_Property property
            = UDBS_getObjectProperty(conn, c.path, "org.freedesktop.login1.Session", c.name);
        EXPECT_EQ(property.value, c.value);
        EXPECT_STREQ(property.text, c.text);
        EXPECT_EQ(property.errorCode, c.errorCode);
        // Cases without an expected line must log nothing at all.
        if (*c.logPart != '\0')
            EXPECT_TRUE(contains(log.text(), c.logPart)) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

TEST_F(UserDbusTest, CallsFromTwoThreadsRunOneAtATime)
{
    // The feed thread and the watcher thread meet in the module; the
    // sanitizer builds check that they never overlap on its state.
    LoginManagerPeers peers;
    peers.addSession("c1", 1000, "alice");
    Config::isDebugVerboseLog = false;
    int watcherSeen = 0;
    // The watcher makes 20 queries while the main thread makes 10 query-and-lock pairs. Every
    // watcher query must still see state 1.
    std::thread watcher([&] {
        for (int i = 0; i < 20; ++i)
            watcherSeen += UDBS_getUserLogin() == 1 ? 1 : 0;
    });
    for (int i = 0; i < 10; ++i) {
        UDBS_getUserLogin();
        // Even values of i lock and odd values unlock, so 0 to 9 gives five calls of each.
        UInf_doUserLock(i % 2 == 0 ? 1 : -1);
    }
    watcher.join();
    EXPECT_EQ(watcherSeen, 20);
    EXPECT_EQ(peers.calls("c1", "Lock"), 5);
    EXPECT_EQ(peers.calls("c1", "Unlock"), 5);
}

} // namespace
