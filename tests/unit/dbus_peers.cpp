// SPDX-License-Identifier: MIT
// Private D-Bus peers for the unit tests: buses of our own with dbusmock's login manager and notification
// server.
#include "dbus_peers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, copied by environmentWith for each child.
extern char** environ;

namespace testsupport {

namespace {

// Startup limit for the daemon and the mocks. stopTimeoutMs is the grace after SIGTERM before
// SIGKILL.
const int readyTimeoutMs = 30000;
const int stopTimeoutMs = 10000;
const char* const login1 = "org.freedesktop.login1";
const char* const login1Path = "/org/freedesktop/login1";
const char* const mockIface = "org.freedesktop.DBus.Mock";

// The static ScratchDir is made once per process and lives until exit, so the socket path stays
// the same. Mode 0755 lets other users reach the socket inside it.
std::string systemBusDir()
{
    static ScratchDir dir;
    chmod(dir.path().c_str(), 0755);
    return dir.path();
}

// Before main: from the first libdbus call on, the system bus is ours.
[[maybe_unused]] const bool systemBusRedirected = [] {
    // Runs during static initialisation and overwrites any inherited address (last argument 1), so
    // every libdbus system-bus connection in this process goes to the private socket.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + privateSystemBusSocket()).c_str(), 1);
    return true;
}();

// Copies the environment, dropping each variable that an extra entry sets again, then appends the
// extras. The match is on "NAME=", so an extra PATH=… replaces PATH but not PATHX. An entry
// without '=' is taken whole as its name.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& e : extra)
            replaced = replaced || e.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(text);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into texts' own buffers and end with nullptr, as execve needs. texts must
// outlive the result and must not grow.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& t : texts)
        result.push_back(&t[0]);
    result.push_back(nullptr);
    return result;
}

// kind becomes the bus type (system or session), and the daemon listens on socket with EXTERNAL
// authentication.
std::string busConfig(const std::string& kind, const std::string& socket)
{
    // Everyone may connect and talk to everyone: the test runs as root,
    // notify-send as the test user.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>"
        + kind + "</type>\n  <listen>unix:path=" + socket
        + "</listen>\n"
          "  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow user=\"*\"/>\n"
          "    <allow own=\"*\"/>\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow send_type=\"method_call\"/><allow send_type=\"signal\"/>\n"
          "    <allow send_type=\"method_return\"/><allow send_type=\"error\"/>\n"
          "    <allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>\n"
          "    <allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>\n"
          "  </policy>\n"
          "</busconfig>\n";
}

// Strings are passed by a pointer to their text, and UINT32 takes number. Every other type is sent
// as a boolean, true for any nonzero number.
void appendArgs(DBusMessage* msg, const std::vector<BusClient::Arg>& args)
{
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    for (const BusClient::Arg& arg : args) {
        if (arg.type == DBUS_TYPE_STRING) {
            const char* text = arg.text.c_str();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
        } else if (arg.type == DBUS_TYPE_UINT32) {
            dbus_uint32_t n = arg.number;
            dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &n);
        } else {
            dbus_bool_t b = arg.number != 0;
            dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &b);
        }
    }
}

// Zeroes the union first. Types other than the five listed come back as an empty string.
std::string basicAsText(DBusMessageIter* it)
{
    DBusBasicValue value;
    std::memset(&value, 0, sizeof value);
    switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
        dbus_message_iter_get_basic(it, &value);
        return value.str;
    case DBUS_TYPE_INT32:
        dbus_message_iter_get_basic(it, &value);
        return std::to_string(value.i32);
    case DBUS_TYPE_UINT32:
        dbus_message_iter_get_basic(it, &value);
        return std::to_string(value.u32);
    case DBUS_TYPE_BOOLEAN:
        dbus_message_iter_get_basic(it, &value);
        return value.bool_val ? "true" : "false";
    default:
        return std::string();
    }
}

} // namespace

std::string privateSystemBusSocket()
{
    return systemBusDir() + "/system_bus_socket";
}

// ---- ChildProcess ----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
    bool pipeStdout, bool quiet)
{
    // Argument and environment texts and their pointer arrays are all built before fork, because
    // the pointers must point into storage that lives through execve.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(extraEnv);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);

    // Both pipe ends are close-on-exec. dup2 onto stdout gives a copy without that flag, so the
    // child keeps only its stdout copy across exec.
    int fds[2] = { -1, -1 };
    if (pipeStdout && pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The parent's pid is recorded before fork so the child can tell whether its parent has
    // changed.
    const pid_t parent = getpid();
    childPid = fork();
    if (childPid == 0) {
        // Only async-signal-safe calls from here to exec. The peer ends with
        // the test process even when that dies without running its fixtures.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the death signal will never come, so the
        // child exits instead of running orphaned.
        if (getppid() != parent)
            _exit(127);
        // stdin always reads /dev/null. stdout goes to the pipe or /dev/null, and stderr is
        // silenced only when quiet.
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(pipeStdout ? fds[1] : devNull, STDOUT_FILENO);
        if (quiet)
            dup2(devNull, STDERR_FILENO);
        // 127 is the exit status when execve itself fails.
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // The parent closes its write end so reads see end of file once the child's copy closes. This
    // happens before the fork-failure check, which then closes the read end too.
    if (pipeStdout) {
        close(fds[1]);
        outFd = fds[0];
    }
    if (childPid < 0) {
        if (outFd >= 0)
            close(outFd);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess()
{
    stop();
}

// WNOHANG makes this a poll. Once reaped, the pid is never waited on again, since it may belong to
// another process by then.
bool ChildProcess::running()
{
    if (reaped)
        return false;
    int status = 0;
    if (waitpid(childPid, &status, WNOHANG) == childPid)
        reaped = true;
    return !reaped;
}

// Reads one byte at a time so nothing past the newline is consumed, and returns the line without
// it. A poll timeout or interruption loops to recompute the time left. Time running out, end of
// file, a read error or no pipe all throw.
std::string ChildProcess::readLine(int timeoutMs)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (outFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd entry { outFd, POLLIN, 0 };
        if (poll(&entry, 1, static_cast<int>(left)) <= 0)
            continue;
        char c = 0;
        if (read(outFd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    throw std::runtime_error("no line from child process within the time limit");
}

// Closes the pipe, sends SIGTERM and checks every 20 ms for up to 10 s. If the child is still
// alive, it sends SIGKILL and waits, retrying on EINTR. A second call returns early once the child
// is reaped.
void ChildProcess::stop()
{
    if (outFd >= 0) {
        close(outFd);
        outFd = -1;
    }
    if (childPid <= 0 || reaped)
        return;
    kill(childPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopTimeoutMs);
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!reaped) {
        kill(childPid, SIGKILL);
        int status = 0;
        while (waitpid(childPid, &status, 0) < 0 && errno == EINTR) { }
        reaped = true;
    }
}

// ---- PrivateBus ------------------------------------------------------------

PrivateBus::PrivateBus(const std::string& kind, const std::string& socketPath)
    : busKind(kind)
    , socket(socketPath)
{
    // The bus config goes in this bus's own scratch directory. --print-address=1 makes the daemon
    // write its address to fd 1, the pipe, and quiet silences its stderr.
    const std::string config = scratch.file("bus.conf");
    writeFile(config, busConfig(kind, socket));
    daemon
        = std::make_unique<ChildProcess>(std::vector<std::string> { "/usr/bin/dbus-daemon", "--nofork",
                                             "--nosyslog", "--config-file=" + config, "--print-address=1" },
            std::vector<std::string> {}, true, true);
    // The daemon prints its address once it listens.
    daemon->readLine(readyTimeoutMs);
}

PrivateBus::~PrivateBus()
{
    stop();
}

// Removes the socket file, ignoring errors, so a stopped bus leaves none behind.
void PrivateBus::stop()
{
    if (daemon)
        daemon->stop();
    std::error_code ec;
    std::filesystem::remove(socket, ec);
}

// ---- BusClient -------------------------------------------------------------

BusClient::BusClient(const std::string& address)
{
    // Opens a private connection and sends the Hello registration. If registration fails, the
    // half-open connection is closed and released, and the error text goes into the exception.
    DBusError error;
    dbus_error_init(&error);
    conn = dbus_connection_open_private(address.c_str(), &error);
    if (conn != nullptr && !dbus_bus_register(conn, &error)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
    }
    if (conn == nullptr) {
        const std::string message = error.message != nullptr ? error.message : "";
        dbus_error_free(&error);
        throw std::runtime_error("cannot connect to " + address + ": " + message);
    }
    // Keeps a bus that goes away from exiting the test process.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
}

BusClient::~BusClient()
{
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// Blocks for up to 30000 ms. The caller owns the reply and must unref it. An error reply or a
// timeout throws, naming the member.
DBusMessage* BusClient::call(const std::string& dest, const std::string& path, const std::string& iface,
    const std::string& member, const std::vector<Arg>& args)
{
    DBusMessage* msg
        = dbus_message_new_method_call(dest.c_str(), path.c_str(), iface.c_str(), member.c_str());
    appendArgs(msg, args);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, 30000, &error);
    dbus_message_unref(msg);
    if (reply == nullptr) {
        const std::string message = error.message != nullptr ? error.message : "";
        dbus_error_free(&error);
        throw std::runtime_error(member + " failed: " + message);
    }
    return reply;
}

void BusClient::callVoid(const std::string& dest, const std::string& path, const std::string& iface,
    const std::string& member, const std::vector<Arg>& args)
{
    // Throws like call, but discards the reply.
    dbus_message_unref(call(dest, path, iface, member, args));
}

// Asks the bus daemon itself. With no error object, owned stays FALSE if the reply cannot be read.
bool BusClient::nameHasOwner(const std::string& name)
{
    DBusMessage* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", { str(name) });
    dbus_bool_t owned = FALSE;
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    return owned;
}

// Builds dbusmock's UpdateProperties arguments by hand: the interface name, then an a{sv} of name
// → boolean variant. Each container is closed innermost first, before the message is sent.
void BusClient::updateBoolProperties(const std::string& dest, const std::string& path,
    const std::string& iface, const std::map<std::string, bool>& values)
{
    DBusMessage* msg
        = dbus_message_new_method_call(dest.c_str(), path.c_str(), mockIface, "UpdateProperties");
    DBusMessageIter it, dict, entry, variant;
    dbus_message_iter_init_append(msg, &it);
    const char* ifaceText = iface.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &ifaceText);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const auto& [name, value] : values) {
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        const char* key = name.c_str();
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
        dbus_bool_t b = value;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(&it, &dict);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, 30000, &error);
    dbus_message_unref(msg);
    if (reply == nullptr) {
        const std::string message = error.message != nullptr ? error.message : "";
        dbus_error_free(&error);
        throw std::runtime_error("UpdateProperties failed: " + message);
    }
    dbus_message_unref(reply);
}

std::vector<std::vector<std::string>> BusClient::methodCalls(
    const std::string& dest, const std::string& path, const std::string& method)
{
    // Each record is (t, av): the time stamp is skipped. Every variant gives one text through
    // basicAsText, so arguments of other types still take a place, as "".
    DBusMessage* reply = call(dest, path, mockIface, "GetMethodCalls", { str(method) });
    std::vector<std::vector<std::string>> calls;
    DBusMessageIter it, array, record, args, variant;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &array); // a(tav)
    for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&array)) {
        dbus_message_iter_recurse(&array, &record);
        dbus_message_iter_next(&record); // the time stamp
        dbus_message_iter_recurse(&record, &args);
        std::vector<std::string> values;
        for (; dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT; dbus_message_iter_next(&args)) {
            dbus_message_iter_recurse(&args, &variant);
            values.push_back(basicAsText(&variant));
        }
        calls.push_back(values);
    }
    dbus_message_unref(reply);
    return calls;
}

// ---- DbusMock --------------------------------------------------------------

DbusMock::DbusMock(const PrivateBus& bus, const std::string& name, const std::vector<std::string>& mockArgs)
{
    // Starts python3 -m dbusmock with the caller's arguments. The bus-address variable matches the
    // bus kind, so the mock registers on the private bus.
    std::vector<std::string> argv { "/usr/bin/python3", "-m", "dbusmock" };
    argv.insert(argv.end(), mockArgs.begin(), mockArgs.end());
    const std::string variable
        = bus.kind() == "system" ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=";
    process
        = std::make_unique<ChildProcess>(argv, std::vector<std::string> { variable + bus.address() }, false);
    // A client on the same bus both polls for readiness and later drives the mock.
    busClient = std::make_unique<BusClient>(bus.address());
    // The mock builds its objects before it serves the first call: an owned
    // name means a ready mock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
    // Checks every 50 ms. It gives up and stops everything if the mock process exits or 30 s pass.
    while (!busClient->nameHasOwner(name)) {
        if (!process->running() || std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("dbusmock did not come up for " + name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

DbusMock::~DbusMock()
{
    stop();
}

void DbusMock::stop()
{
    // The client's connection is closed before the mock process is stopped.
    busClient.reset();
    if (process)
        process->stop();
}

// ---- LoginManagerPeers -----------------------------------------------------

LoginManagerPeers::LoginManagerPeers()
    : bus("system", privateSystemBusSocket())
    , logind(bus, login1,
          { "--system", "--template", std::string(TEST_SOURCE_DIR) + "/tests/e2e/logind_template.py" })
{
}

LoginManagerPeers::~LoginManagerPeers()
{
    // The mock goes down before its bus.
    logind.stop();
    bus.stop();
}

std::string LoginManagerPeers::addSession(
    const std::string& id, unsigned uid, const std::string& user, bool active, const std::string& seat)
{
    // The mock's AddSession takes id, seat, uid, user and active, and returns the session's object
    // path.
    DBusMessage* reply = logind.client().call(login1, login1Path, mockIface, "AddSession",
        { BusClient::str(id), BusClient::str(seat), BusClient::u32(uid), BusClient::str(user),
            BusClient::boolean(active) });
    const char* path = "";
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID);
    // path points into the reply, so it is copied into the map before the reply is released, and
    // the stored copy is returned. It stays "" if the reply holds no string.
    sessionPaths[id] = path;
    dbus_message_unref(reply);
    return sessionPaths[id];
}

void LoginManagerPeers::addUser(unsigned uid, const std::string& user)
{
    logind.client().callVoid(login1, login1Path, mockIface, "AddUser",
        { BusClient::u32(uid), BusClient::str(user), BusClient::boolean(true) });
}

void LoginManagerPeers::setSession(const std::string& id, const std::map<std::string, bool>& values)
{
    // at() throws out_of_range for an id that addSession never recorded.
    logind.client().updateBoolProperties(
        login1, sessionPaths.at(id), "org.freedesktop.login1.Session", values);
}

void LoginManagerPeers::setSessionKind(
    const std::string& id, const std::string& type, const std::string& sessionClass, bool remote)
{
    logind.client().callVoid(login1, login1Path, mockIface, "SetSessionKind",
        { BusClient::str(id), BusClient::str(type), BusClient::str(sessionClass),
            BusClient::boolean(remote) });
}

void LoginManagerPeers::setActiveSession(const std::string& seat, const std::string& id)
{
    logind.client().callVoid(
        login1, login1Path, mockIface, "SetActiveSession", { BusClient::str(seat), BusClient::str(id) });
}

void LoginManagerPeers::setUserDisplay(unsigned uid, const std::string& id)
{
    logind.client().callVoid(
        login1, login1Path, mockIface, "SetUserDisplay", { BusClient::u32(uid), BusClient::str(id) });
}

void LoginManagerPeers::setLidClosed(bool closed)
{
    logind.client().updateBoolProperties(
        login1, login1Path, "org.freedesktop.login1.Manager", { { "LidClosed", closed } });
}

void LoginManagerPeers::dropProperty(
    const std::string& path, const std::string& iface, const std::string& name)
{
    logind.client().callVoid(login1, login1Path, mockIface, "DropProperty",
        { BusClient::str(path), BusClient::str(iface), BusClient::str(name) });
}

// Counts the calls of method recorded on that session's object.
int LoginManagerPeers::calls(const std::string& id, const std::string& method)
{
    return static_cast<int>(logind.client().methodCalls(login1, sessionPaths.at(id), method).size());
}

void LoginManagerPeers::replaceManagerMethod(
    const std::string& name, const std::string& inSig, const std::string& outSig, const std::string& code)
{
    // Adds a method to the mock's Manager interface with the given signatures and code.
    logind.client().callVoid(login1, login1Path, mockIface, "AddMethod",
        { BusClient::str("org.freedesktop.login1.Manager"), BusClient::str(name), BusClient::str(inSig),
            BusClient::str(outSig), BusClient::str(code) });
}

// Same order as the destructor. The destructor's later calls then do nothing, because each stop
// returns early or ignores a missing socket.
void LoginManagerPeers::stopBus()
{
    logind.stop();
    bus.stop();
}

// ---- TestUser --------------------------------------------------------------

TestUser::TestUser()
    : userName("biometry" + std::to_string(getpid()))
{
    // timeout bounds each useradd to 60 s. The loop makes up to 5 attempts, sleeping 1 s between
    // failures.
    const std::string command = "timeout 60 useradd --no-create-home --shell /usr/sbin/nologin " + userName;
    // Another test may hold the account database lock for a moment.
    for (int attempt = 1; std::system(command.c_str()) != 0; ++attempt) {
        if (attempt == 5)
            throw std::runtime_error("useradd failed for " + userName);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const passwd* entry = getpwnam(userName.c_str());
    if (entry == nullptr)
        throw std::runtime_error("no passwd entry for " + userName);
    userId = entry->pw_uid;
    const gid_t group = entry->pw_gid;
    // Makes sure /run/user exists, ignoring failure if it already does.
    mkdir("/run/user", 0755);
    const std::string dir = "/run/user/" + std::to_string(userId);
    // The per-user directory is 0700 and owned by the new user. If that fails, the account is
    // deleted before the throw.
    if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), userId, group) != 0) {
        std::system(("timeout 60 userdel " + userName).c_str());
        throw std::runtime_error("cannot make " + dir);
    }
    runtimeDir = dir;
}

// Errors are ignored here, and userdel's stderr is discarded.
TestUser::~TestUser()
{
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir, ec);
    const int rc = std::system(("timeout 60 userdel " + userName + " 2>/dev/null").c_str());
    (void)rc;
}

// ---- NotificationPeers -----------------------------------------------------

NotificationPeers::NotificationPeers(const TestUser& user)
    : bus("session", user.busSocket())
    , mock(bus, "org.freedesktop.Notifications", { "--session", "--template", "notification_daemon" })
{
}

NotificationPeers::~NotificationPeers()
{
    mock.stop();
    bus.stop();
}

// Notify's arguments follow the freedesktop order: app name, replaces id, icon, summary, body,
// actions, hints, timeout. Actions and hints come back as "" but still hold their places, so
// indexes 0, 3, 4 and 7 give app name, summary, body and timeout. Records with fewer than 8
// arguments are skipped.
std::vector<NotificationPeers::Notification> NotificationPeers::notifications()
{
    std::vector<Notification> result;
    for (const auto& args : mock.client().methodCalls(
             "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify")) {
        if (args.size() >= 8)
            result.push_back({ args[0], args[3], args[4], std::atoi(args[7].c_str()) });
    }
    return result;
}

} // namespace testsupport
