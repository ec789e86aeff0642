// SPDX-License-Identifier: MIT
// Private D-Bus peers for the unit tests: buses of our own with dbusmock's login manager and notification
// server.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dbus/dbus.h>

#include "test_support.h"

namespace testsupport {

// The system bus address every test process uses. libdbus reads
// DBUS_SYSTEM_BUS_ADDRESS once per process, so each test's fresh bus listens
// at this same path; the variable is set before main, so no test of this
// binary ever reaches the machine's own system bus.
std::string privateSystemBusSocket();

// One process started by a test; stop() ends it (TERM, then KILL) and reaps it.
class ChildProcess {
public:
    // extraEnv: "NAME=value" entries added to (or replacing in) the environment.
    // quiet: standard error to /dev/null (dbus-daemon's warnings about limits).
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
        bool pipeStdout, bool quiet = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }
    bool running();
    // One line of standard output, waiting at most timeoutMs for it.
    std::string readLine(int timeoutMs);
    void stop();

private:
    pid_t childPid = -1;
    int outFd = -1;
    bool reaped = false;
};

// A dbus-daemon of kind "system" or "session" listening on socketPath.
class PrivateBus {
public:
    PrivateBus(const std::string& kind, const std::string& socketPath);
    ~PrivateBus();

    std::string address() const { return "unix:path=" + socket; }
    const std::string& kind() const { return busKind; }
    pid_t pid() const { return daemon->pid(); }
    void stop();

private:
    std::string busKind;
    std::string socket;
    ScratchDir scratch;
    std::unique_ptr<ChildProcess> daemon;
};

// A blocking client connection to one bus, for driving the mocks.
class BusClient {
public:
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    struct Arg {
        int type; // DBUS_TYPE_STRING, DBUS_TYPE_UINT32, DBUS_TYPE_BOOLEAN
        std::string text;
        unsigned number;
    };
    static Arg str(const std::string& s) { return { DBUS_TYPE_STRING, s, 0 }; }
    static Arg u32(unsigned n) { return { DBUS_TYPE_UINT32, "", n }; }
    static Arg boolean(bool b) { return { DBUS_TYPE_BOOLEAN, "", b ? 1u : 0u }; }

    // Calls a method; the reply (owned by the caller), or throws with the error text.
    DBusMessage* call(const std::string& dest, const std::string& path, const std::string& iface,
        const std::string& member, const std::vector<Arg>& args);
    void callVoid(const std::string& dest, const std::string& path, const std::string& iface,
        const std::string& member, const std::vector<Arg>& args);
    bool nameHasOwner(const std::string& name);
    // org.freedesktop.DBus.Mock.UpdateProperties with boolean values.
    void updateBoolProperties(const std::string& dest, const std::string& path, const std::string& iface,
        const std::map<std::string, bool>& values);
    // org.freedesktop.DBus.Mock.GetMethodCalls: per call, its basic arguments as text.
    std::vector<std::vector<std::string>> methodCalls(
        const std::string& dest, const std::string& path, const std::string& method);

private:
    DBusConnection* conn = nullptr;
};

// One `python3 -m dbusmock` process serving `name` on a private bus.
class DbusMock {
public:
    DbusMock(const PrivateBus& bus, const std::string& name, const std::vector<std::string>& mockArgs);
    ~DbusMock();
    BusClient& client() { return *busClient; }
    bool running() { return process && process->running(); }
    void stop();

private:
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<BusClient> busClient;
};

// The private system bus with the strict login manager mock on it.
class LoginManagerPeers {
public:
    LoginManagerPeers();
    ~LoginManagerPeers();

    // Returns the session's object path (escaped as the login manager does).
    std::string addSession(const std::string& id, unsigned uid, const std::string& user, bool active = true,
        const std::string& seat = "seat0");
    void addUser(unsigned uid, const std::string& user);
    void setSession(const std::string& id, const std::map<std::string, bool>& values);
    // Type, Class and Remote; a remote session leaves its seat, as with the real login manager.
    void setSessionKind(
        const std::string& id, const std::string& type, const std::string& sessionClass, bool remote = false);
    // The seat's foreground session ("" for none); exactly that one of the seat is Active.
    void setActiveSession(const std::string& seat, const std::string& id);
    // The user's display session ("" for none).
    void setUserDisplay(unsigned uid, const std::string& id);
    void setLidClosed(bool closed);
    // Reading the property fails from now on, as on a login manager too old to have it.
    void dropProperty(const std::string& path, const std::string& iface, const std::string& name);
    int calls(const std::string& id, const std::string& method);
    // Replaces a method of the manager object with Python code run by the mock.
    void replaceManagerMethod(const std::string& name, const std::string& inSig, const std::string& outSig,
        const std::string& code);

    pid_t busPid() const { return bus.pid(); }
    void stopLoginManager() { logind.stop(); }
    void stopBus();

private:
    PrivateBus bus;
    DbusMock logind;
    std::map<std::string, std::string> sessionPaths;
};

// An ordinary account made for one test, with its runtime directory /run/user/<uid>.
class TestUser {
public:
    TestUser();
    ~TestUser();
    const std::string& name() const { return userName; }
    unsigned uid() const { return userId; }
    std::string busSocket() const { return runtimeDir + "/bus"; }

private:
    std::string userName;
    unsigned userId = 0;
    std::string runtimeDir;
};

// A session bus at the user's /run/user/<uid>/bus with the notification server mock.
class NotificationPeers {
public:
    explicit NotificationPeers(const TestUser& user);
    ~NotificationPeers();

    struct Notification {
        std::string appName, summary, body;
        int timeout;
    };
    std::vector<Notification> notifications();

private:
    PrivateBus bus;
    DbusMock mock;
};

} // namespace testsupport
