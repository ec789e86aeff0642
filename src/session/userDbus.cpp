// SPDX-License-Identifier: MIT
// Login session access over D-Bus (user, session, lock state, lock and unlock) and desktop notifications.
#include "userDbus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "notifyCommand.h"
#include "sessionchoice.h"

extern "C" {
char UDBS_LoginUser[256] = "";
uint32_t UDBS_LoginUID = 0;
char UDBS_SessionID[256] = "";
int UDBS_LoginType = 0;
int UDBS_LoginActive = 0;
int UDBS_LoginIdling = 1;
char UDBS_ErrMsg[10000] = "";
int UDBS_ErrCod = 0;
int UDBS_SessionRemote = 0;
int UDBS_LidClosed = 0;
}

namespace {

const char* const mdlTitle = "D-Bus";
const char* const d_busUserService = "org.freedesktop.login1";
const char* const d_busUserNode = "/org/freedesktop/login1";
const char* const d_busUserIntrefece = "org.freedesktop.login1.Manager";
const char* const d_busSessionIntrefece = "org.freedesktop.login1.Session";
const char* const d_busSeatInterface = "org.freedesktop.login1.Seat";
const char* const d_busUserInterface = "org.freedesktop.login1.User";
const char* const propertiesInterface = "org.freedesktop.DBus.Properties";
const char* const sessionPathPrefix = "/org/freedesktop/login1/session/";
const int managerCallTimeoutMs = 100000;
// Telling a user's sessions apart costs four blocking property reads per
// session; past this many (a few are usual) only the first ones are looked at.
const std::size_t maxSessionsExamined = 16;

// The feed thread and the watcher thread both call in; every public entry
// point holds this for its whole run, so calls happen one at a time.
std::mutex moduleMutex;

// The object path GetSession returned for sessionPathId. Lock and Unlock use
// it: the login manager escapes ids in paths (id "2" is ".../session/_32").
std::string sessionPath;
std::string sessionPathId;

// The chosen user's object path from ListUsers (for its "Display").
std::string loginUserPath;
// Why the last query's session must not be photographed, or null.
const char* noCaptureReason = nullptr;

void logErrorV(int code, const char* fmt, va_list args)
{
    UDBS_ErrCod = code;
    vsnprintf(UDBS_ErrMsg, sizeof UDBS_ErrMsg, fmt, args);
    LogerCError(mdlTitle, code, UDBS_ErrMsg);
    LogerCWriteLog();
}

void logInfoV(const char* fmt, va_list args)
{
    vsnprintf(UDBS_ErrMsg, sizeof UDBS_ErrMsg, fmt, args);
    LogerCInfo(mdlTitle, UDBS_ErrMsg);
    LogerCWriteLog();
}

__attribute__((format(printf, 2, 3))) void logError(int code, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logErrorV(code, fmt, args);
    va_end(args);
}

__attribute__((format(printf, 1, 2))) void logInfo(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logInfoV(fmt, args);
    va_end(args);
}

// Copies at most size-1 bytes without splitting a UTF-8 character: libdbus
// aborts the process when asked to send a string that is not valid UTF-8.
template <std::size_t N> void copyText(char (&target)[N], const char* source)
{
    const std::string kept = notifyCommand::utf8Prefix(source != nullptr ? source : "", N - 1);
    std::memcpy(target, kept.c_str(), kept.size() + 1);
}

const char* errorText(const DBusError& error)
{
    return error.message != nullptr ? error.message : "";
}

// A private connection per operation: a shared one that lost its bus stays
// cached by libdbus until someone dispatches its Disconnected message, which
// this blocking module never does.
class SystemBus {
public:
    SystemBus()
    {
        DBusError error;
        dbus_error_init(&error);
        conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
        if (conn == nullptr) {
            logError(-11, "Ошибка соединения с D-BUS: %s", errorText(error));
        } else {
            // Losing the bus is an error of one call, never the end of the daemon.
            dbus_connection_set_exit_on_disconnect(conn, FALSE);
        }
        dbus_error_free(&error);
    }
    ~SystemBus()
    {
        if (conn != nullptr) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
    }
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    DBusConnection* conn = nullptr;
};

class Message {
public:
    explicit Message(DBusMessage* message = nullptr)
        : msg(message)
    {
    }
    ~Message()
    {
        if (msg != nullptr)
            dbus_message_unref(msg);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    DBusMessage* msg;
};

// One method call of the manager; the reply, or null with error set.
DBusMessage* callManager(DBusConnection* conn, const char* member, const char* argument, DBusError* error)
{
    Message call(dbus_message_new_method_call(d_busUserService, d_busUserNode, d_busUserIntrefece, member));
    if (call.msg == nullptr) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "cannot create the method call");
        return nullptr;
    }
    if (argument != nullptr
        && (!dbus_validate_utf8(argument, nullptr)
            || !dbus_message_append_args(call.msg, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID))) {
        dbus_set_error_const(error, DBUS_ERROR_INVALID_ARGS, "cannot append the argument");
        return nullptr;
    }
    return dbus_connection_send_with_reply_and_block(conn, call.msg, managerCallTimeoutMs, error);
}

// The login manager's escaping of a label in an object path.
std::string escapedPathLabel(const std::string& label)
{
    if (label.empty())
        return "_";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(label[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// One property value of the kinds the session rules read.
struct PropertyValue {
    dbus_uint32_t number = 0; // "b" (0 or 1) and the "u" of "(uo)"
    std::string text; // "s" and the "s" of "(so)"
    std::string path; // the "o" of "(so)" and "(uo)"
};

// Reads one property whose value has the given signature ("b", "s", "(so)"
// or "(uo)"). Any failure is one error line with the caller's code; the
// caller then keeps to the rule that needs no such property.
bool readProperty(DBusConnection* conn, const std::string& objectPath, const char* interfaceName,
    const char* propertyName, const char* signature, int code, PropertyValue& out)
{
    const char* const failure = "Error return property %s, object: '%s', error: '%s'";
    // libdbus aborts on a path that is not valid.
    if (!dbus_validate_path(objectPath.c_str(), nullptr)) {
        logError(code, failure, propertyName, objectPath.c_str(), "not an object path");
        return false;
    }
    Message call(
        dbus_message_new_method_call(d_busUserService, objectPath.c_str(), propertiesInterface, "Get"));
    if (call.msg == nullptr
        || !dbus_message_append_args(
            call.msg, DBUS_TYPE_STRING, &interfaceName, DBUS_TYPE_STRING, &propertyName, DBUS_TYPE_INVALID)) {
        logError(code, failure, propertyName, objectPath.c_str(), "cannot create the method call");
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    Message reply(
        dbus_connection_send_with_reply_and_block(conn, call.msg, DBUS_TIMEOUT_USE_DEFAULT, &error));
    if (reply.msg == nullptr || dbus_error_is_set(&error)) {
        logError(code, failure, propertyName, objectPath.c_str(), errorText(error));
        dbus_error_free(&error);
        return false;
    }
    DBusMessageIter args;
    if (!dbus_message_iter_init(reply.msg, &args)
        || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT) {
        logError(code, failure, propertyName, objectPath.c_str(), "the reply holds no variant");
        return false;
    }
    DBusMessageIter variant;
    dbus_message_iter_recurse(&args, &variant);
    char* found = dbus_message_iter_get_signature(&variant);
    const std::string foundSignature = found != nullptr ? found : "";
    dbus_free(found);
    if (foundSignature != signature) {
        const std::string detail = "unexpected type '" + foundSignature + "'";
        logError(code, failure, propertyName, objectPath.c_str(), detail.c_str());
        return false;
    }
    DBusMessageIter field = variant;
    if (foundSignature[0] == '(')
        dbus_message_iter_recurse(&variant, &field);
    for (; dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INVALID; dbus_message_iter_next(&field)) {
        const char* text = nullptr;
        switch (dbus_message_iter_get_arg_type(&field)) {
        case DBUS_TYPE_BOOLEAN: {
            dbus_bool_t value = FALSE;
            dbus_message_iter_get_basic(&field, &value);
            out.number = value ? 1 : 0;
            break;
        }
        case DBUS_TYPE_UINT32:
            dbus_message_iter_get_basic(&field, &out.number);
            break;
        case DBUS_TYPE_STRING:
            dbus_message_iter_get_basic(&field, &text);
            out.text = text;
            break;
        case DBUS_TYPE_OBJECT_PATH:
            dbus_message_iter_get_basic(&field, &text);
            out.path = text;
            break;
        default:
            break;
        }
        if (foundSignature[0] != '(')
            break;
    }
    return true;
}

// Codes of one list call's three failures: the call, the reply's iterator,
// and a reply that is not an array.
struct ListCodes {
    int call;
    int iterator;
    int notArray;
};

// Calls a manager method without arguments that answers an array, and opens
// that array; each failure is logged with the caller's own code.
bool openManagerList(DBusConnection* conn, const char* method, ListCodes codes, Message& reply,
                     DBusMessageIter& items)
{
    DBusError error;
    dbus_error_init(&error);
    reply.msg = callManager(conn, method, nullptr, &error);
    if (reply.msg == nullptr) {
        logError(codes.call, "Ошибка вызова метода %s: %s", method, errorText(error));
        dbus_error_free(&error);
        return false;
    }
    DBusMessageIter args;
    if (!dbus_message_iter_init(reply.msg, &args)) {
        logError(codes.iterator, "Failed to initialize message iterator.");
        return false;
    }
    if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
        logError(codes.notArray, "Expected an array type in D-Bus message.");
        return false;
    }
    dbus_message_iter_recurse(&args, &items);
    return true;
}

// The user of seat0's active session, or 0 when there is none or it cannot be read.
dbus_uint32_t seatUser(DBusConnection* conn)
{
    DBusError error;
    dbus_error_init(&error);
    Message reply(callManager(conn, "GetSeat", "seat0", &error));
    if (reply.msg == nullptr) {
        logError(-17, "Ошибка вызова метода GetSeat: %s", errorText(error));
        dbus_error_free(&error);
        return 0;
    }
    const char* seatPath = nullptr;
    DBusMessageIter args;
    if (!dbus_message_iter_init(reply.msg, &args)
        || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_OBJECT_PATH) {
        logError(-17, "Ошибка вызова метода GetSeat: %s", "the reply holds no object path");
        return 0;
    }
    dbus_message_iter_get_basic(&args, &seatPath);
    PropertyValue active;
    if (!readProperty(conn, seatPath, d_busSeatInterface, "ActiveSession", "(so)", -18, active))
        return 0;
    if (active.text.empty()) // no session is in front on seat0
        return 0;
    PropertyValue user;
    if (!readProperty(conn, active.path, d_busSessionIntrefece, "User", "(uo)", -19, user))
        return 0;
    return user.number;
}

struct ListedUser {
    dbus_uint32_t uid;
    std::string name;
    std::string path;
};

int getUserFromList()
{
    UDBS_LoginType = 0;
    UDBS_LoginUID = 0;
    UDBS_LoginUser[0] = '\0';
    loginUserPath.clear();

    SystemBus bus;
    if (bus.conn == nullptr)
        return 0;
    Message reply;
    DBusMessageIter users;
    if (!openManagerList(bus.conn, "ListUsers", { -12, -14, -15 }, reply, users))
        return 0;
    std::vector<ListedUser> ordinary;
    for (; dbus_message_iter_get_arg_type(&users) != DBUS_TYPE_INVALID; dbus_message_iter_next(&users)) {
        if (dbus_message_iter_get_arg_type(&users) != DBUS_TYPE_STRUCT)
            continue;
        DBusMessageIter field;
        dbus_message_iter_recurse(&users, &field);
        dbus_uint32_t uid = 0;
        bool isOrdinary = false;
        for (; dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INVALID; dbus_message_iter_next(&field)) {
            const int type = dbus_message_iter_get_arg_type(&field);
            if (type == DBUS_TYPE_UINT32) {
                dbus_message_iter_get_basic(&field, &uid);
            } else if (type == DBUS_TYPE_STRING) {
                const char* name = nullptr;
                dbus_message_iter_get_basic(&field, &name);
                // System accounts (display manager, root) are never the desktop user.
                if (uid > 999u) {
                    copyText(UDBS_LoginUser, name);
                    UDBS_LoginUID = uid;
                    UDBS_LoginType = 1;
                    ordinary.push_back({ uid, UDBS_LoginUser, std::string() });
                    isOrdinary = true;
                }
            } else if (type == DBUS_TYPE_OBJECT_PATH && isOrdinary) {
                const char* path = nullptr;
                dbus_message_iter_get_basic(&field, &path);
                ordinary.back().path = path;
            }
        }
    }
    // With several users logged in, the one in front of the screen is the
    // one whose session holds seat0; the list order says nothing about that.
    if (ordinary.size() > 1) {
        const dbus_uint32_t atSeat = seatUser(bus.conn);
        for (const ListedUser& user : ordinary) {
            if (atSeat > 999u && user.uid == atSeat) {
                copyText(UDBS_LoginUser, user.name.c_str());
                UDBS_LoginUID = user.uid;
            }
        }
    }
    for (const ListedUser& user : ordinary) {
        if (user.uid == UDBS_LoginUID)
            loginUserPath = user.path;
    }
    return UDBS_LoginType;
}

struct ListedSession {
    std::string id;
    std::string path;
};

// Index of the session in front of the screen among the user's sessions:
// the one the login manager names as the user's display, else a local
// graphical one; -1 when the rules find none or cannot read what they need.
int screenSession(DBusConnection* conn, const std::vector<ListedSession>& sessions)
{
    if (!loginUserPath.empty()) {
        PropertyValue display;
        if (!readProperty(conn, loginUserPath, d_busUserInterface, "Display", "(so)", -26, display))
            return -1;
        for (std::size_t i = 0; !display.text.empty() && i < sessions.size(); ++i) {
            if (sessions[i].id == display.text)
                return static_cast<int>(i);
        }
    }
    std::vector<sessionchoice::SessionFacts> facts(std::min(sessions.size(), maxSessionsExamined));
    for (std::size_t i = 0; i < facts.size(); ++i) {
        PropertyValue remote, sessionClass, type, active;
        const std::string& path = sessions[i].path;
        if (!readProperty(conn, path, d_busSessionIntrefece, "Remote", "b", -27, remote)
            || !readProperty(conn, path, d_busSessionIntrefece, "Class", "s", -28, sessionClass)
            || !readProperty(conn, path, d_busSessionIntrefece, "Type", "s", -29, type)
            || !readProperty(conn, path, d_busSessionIntrefece, "Active", "b", -23, active))
            return -1;
        facts[i] = { remote.number != 0, sessionClass.text, type.text, active.number != 0 };
    }
    return sessionchoice::graphicalSession(facts);
}

int getSessionFromList()
{
    UDBS_SessionID[0] = '\0';
    sessionPath.clear();
    sessionPathId.clear();

    SystemBus bus;
    if (bus.conn == nullptr)
        return 0;
    Message reply;
    DBusMessageIter sessions;
    if (!openManagerList(bus.conn, "ListSessions", { -22, -24, -25 }, reply, sessions))
        return 0;
    std::vector<ListedSession> own;
    for (; dbus_message_iter_get_arg_type(&sessions) != DBUS_TYPE_INVALID;
         dbus_message_iter_next(&sessions)) {
        if (dbus_message_iter_get_arg_type(&sessions) != DBUS_TYPE_STRUCT)
            continue;
        DBusMessageIter field;
        dbus_message_iter_recurse(&sessions, &field);
        const char* lastText = "";
        bool isOwn = false;
        for (; dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INVALID; dbus_message_iter_next(&field)) {
            const int type = dbus_message_iter_get_arg_type(&field);
            if (type == DBUS_TYPE_STRING && !isOwn) {
                dbus_message_iter_get_basic(&field, &lastText);
            } else if (type == DBUS_TYPE_UINT32 && !isOwn) {
                dbus_uint32_t uid = 0;
                dbus_message_iter_get_basic(&field, &uid);
                if (uid == UDBS_LoginUID) {
                    copyText(UDBS_SessionID, lastText);
                    own.push_back({ UDBS_SessionID, std::string() });
                    isOwn = true;
                }
            } else if (type == DBUS_TYPE_OBJECT_PATH && isOwn) {
                const char* path = nullptr;
                dbus_message_iter_get_basic(&field, &path);
                own.back().path = path;
            }
        }
    }
    // The list comes in the login manager's hash order: with a console or a
    // remote session beside the desktop, "the last one" is a coin flip.
    if (own.size() > 1) {
        const int chosen = screenSession(bus.conn, own);
        if (chosen >= 0)
            copyText(UDBS_SessionID, own[static_cast<std::size_t>(chosen)].id.c_str());
    }
    return 1;
}

UDBS_Property getObjectProperty(
    DBusConnection* conn, const char* objectPath, const char* interfaceName, const char* propertyName)
{
    UDBS_Property property {};
    const char* const callError = "Ошибка вызова метода org.freedesktop.DBus.Properties.Get: %s";
    // libdbus aborts on an invalid path or a string that is not UTF-8.
    if (conn == nullptr || objectPath == nullptr || interfaceName == nullptr || propertyName == nullptr
        || !dbus_validate_path(objectPath, nullptr) || !dbus_validate_utf8(interfaceName, nullptr)
        || !dbus_validate_utf8(propertyName, nullptr)) {
        property.errorCode = -41;
        logError(-41, callError, "invalid arguments");
        return property;
    }
    Message call(dbus_message_new_method_call(d_busUserService, objectPath, propertiesInterface, "Get"));
    if (call.msg == nullptr
        || !dbus_message_append_args(
            call.msg, DBUS_TYPE_STRING, &interfaceName, DBUS_TYPE_STRING, &propertyName, DBUS_TYPE_INVALID)) {
        property.errorCode = -41;
        logError(-41, callError, "cannot create the method call");
        return property;
    }
    DBusError error;
    dbus_error_init(&error);
    Message reply(
        dbus_connection_send_with_reply_and_block(conn, call.msg, DBUS_TIMEOUT_USE_DEFAULT, &error));
    if (reply.msg == nullptr || dbus_error_is_set(&error)) {
        property.errorCode = -42;
        logError(-42, callError, errorText(error));
        dbus_error_free(&error);
        return property;
    }
    DBusMessageIter args;
    if (!dbus_message_iter_init(reply.msg, &args)) {
        property.errorCode = -34;
        logError(-34, "Failed to initialize message iterator.");
        return property;
    }
    if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT)
        return property;
    DBusMessageIter variant;
    dbus_message_iter_recurse(&args, &variant);
    const int type = dbus_message_iter_get_arg_type(&variant);
    if (type == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&variant, &text);
        copyText(property.text, text);
    } else if (type == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t value = FALSE;
        dbus_message_iter_get_basic(&variant, &value);
        property.value = value ? 1 : 0;
    } else if (type == DBUS_TYPE_INT32) {
        dbus_int32_t value = 0;
        dbus_message_iter_get_basic(&variant, &value);
        property.value = value;
    } else {
        property.errorCode = -46;
        logError(-46, "Error resive org.freedesktop.DBus.Properties.Get. Unnow type '%c', for param: '%s'",
            static_cast<char>(type), propertyName);
    }
    return property;
}

int getSesionStatus()
{
    UDBS_SessionRemote = 0;
    UDBS_LidClosed = 0;
    noCaptureReason = nullptr;
    SystemBus bus;
    if (bus.conn == nullptr)
        return 0;
    DBusError error;
    dbus_error_init(&error);
    Message reply(callManager(bus.conn, "GetSession", UDBS_SessionID, &error));
    if (reply.msg == nullptr) {
        logError(-32, "Ошибка вызова метода GetSession: %s", errorText(error));
        dbus_error_free(&error);
        return 0;
    }
    DBusMessageIter args;
    if (!dbus_message_iter_init(reply.msg, &args)) {
        logError(-34, "Failed to initialize message iterator.");
        return 0;
    }
    const int type = dbus_message_iter_get_arg_type(&args);
    if (type != DBUS_TYPE_OBJECT_PATH) {
        logError(-15, "Expected an array type in D-Bus message. Type:'%c'", static_cast<char>(type));
        return 0;
    }
    const char* path = nullptr;
    dbus_message_iter_get_basic(&args, &path);
    sessionPath = path;
    sessionPathId = UDBS_SessionID;

    const UDBS_Property active = getObjectProperty(bus.conn, path, d_busSessionIntrefece, "Active");
    UDBS_LoginActive = active.errorCode == 0 ? active.value : 0;
    const UDBS_Property locked = getObjectProperty(bus.conn, path, d_busSessionIntrefece, "LockedHint");
    if (locked.errorCode == 0) {
        UDBS_LoginIdling = locked.value;
    } else {
        UDBS_LoginIdling = 0;
        logError(-16, "Error return property LockedHint, errorCode: '%i'", locked.errorCode);
    }

    // Unreadable, these count as "local" and "open": the capture rules of
    // before apply, after one error line.
    PropertyValue remote;
    if (readProperty(bus.conn, path, d_busSessionIntrefece, "Remote", "b", -36, remote))
        UDBS_SessionRemote = static_cast<int>(remote.number);
    PropertyValue lid;
    if (readProperty(bus.conn, d_busUserNode, d_busUserIntrefece, "LidClosed", "b", -37, lid))
        UDBS_LidClosed = static_cast<int>(lid.number);
    noCaptureReason = sessionchoice::noCaptureReason(
        UDBS_LidClosed != 0, UDBS_SessionRemote != 0, active.errorCode == 0 && active.value == 0);

    if (UDBS_LoginIdling == 1 && UDBS_LoginActive == 1)
        UDBS_LoginType = 2;
    else if (UDBS_LoginIdling == 0 && UDBS_LoginActive == 1)
        UDBS_LoginType = 1;
    return UDBS_LoginType;
}

int getUserLogin()
{
    UDBS_LoginType = 0;
    noCaptureReason = nullptr;
    if (!getUserFromList()) {
        logInfo("No login user");
        return 0;
    }
    if (getSessionFromList())
        UDBS_LoginType = getSesionStatus();
    else
        UDBS_LoginType = 0;
    logInfo(
        "Sesion ID:'%s', login user:'%s', login type: %i", UDBS_SessionID, UDBS_LoginUser, UDBS_LoginType);
    return UDBS_LoginType;
}

struct SessionCallTexts {
    const char* member; // "Lock" / "Unlock": the method and the error texts
    const char* tryVerb; // "Lock" / "UnLock"
    const char* doneVerb; // "Lock" / "Unlock"
};

// Locks or unlocks session id; knownPath is the path the login manager gave
// for it, or empty.
int sessionCall(const SessionCallTexts& texts, const char* id, const std::string& knownPath)
{
    if (id[0] == '\0') {
        logError(-41, "Error call '%s' No Sesion ID.", texts.member);
        return -4;
    }
    logInfo("Try %s Sesion ID:'%s'", texts.tryVerb, id);
    SystemBus bus;
    if (bus.conn == nullptr)
        return 0;

    // The path the login manager gave for this session; otherwise its own
    // escaping of the id, which leads to the same object.
    const std::string path = (!knownPath.empty() && dbus_validate_path(knownPath.c_str(), nullptr))
        ? knownPath
        : sessionPathPrefix + escapedPathLabel(id);
    Message call(
        dbus_message_new_method_call(d_busUserService, path.c_str(), d_busSessionIntrefece, texts.member));
    if (call.msg == nullptr) {
        logError(
            -41, "Error call '%s' Sesion ID:'%s' msg: %s", texts.member, id, "cannot create the method call");
        return -1;
    }
    DBusError error;
    dbus_error_init(&error);
    Message reply(
        dbus_connection_send_with_reply_and_block(bus.conn, call.msg, DBUS_TIMEOUT_USE_DEFAULT, &error));
    if (dbus_error_is_set(&error)) {
        logError(-42, "Error call '%s' Sesion ID:'%s' msg: %s", texts.member, id, errorText(error));
        dbus_error_free(&error);
        return -2;
    }
    if (reply.msg == nullptr) {
        logError(-42, "Error reply  '%s' Sesion ID:'%s'", texts.member, id);
        return -3;
    }
    logInfo("%s Sesion ID:'%s'", texts.doneVerb, id);
    return 0;
}

// The session the last query found, with the path GetSession gave for it.
int lastSessionCall(const SessionCallTexts& texts)
{
    return sessionCall(texts, UDBS_SessionID, sessionPathId == UDBS_SessionID ? sessionPath : std::string());
}

const SessionCallTexts lockTexts { "Lock", "Lock", "Lock" };
const SessionCallTexts unlockTexts { "Unlock", "UnLock", "Unlock" };

} // namespace

extern "C" {

int UDBS_getUserLogin(void)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    return getUserLogin();
}

int UDBS_getLoginState(UDBS_LoginState* state)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    const int loginType = getUserLogin();
    if (state != nullptr) {
        *state = UDBS_LoginState {};
        state->loginType = loginType;
        copyText(state->sessionId, UDBS_SessionID);
        // A path too long for the record is left out: the id's escaping leads to the same object.
        if (sessionPathId == UDBS_SessionID && sessionPath.size() < sizeof state->sessionPath)
            copyText(state->sessionPath, sessionPath.c_str());
        state->noCaptureReason = loginType != 0 ? noCaptureReason : nullptr;
        state->uid = loginType != 0 ? UDBS_LoginUID : 0;
    }
    return loginType;
}

int UDBS_getUserFromList(void)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    return getUserFromList();
}

int UDBS_getSessionFromList(void)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    return getSessionFromList();
}

int UDBS_getSesionStatus(void)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    return getSesionStatus();
}

UDBS_Property UDBS_getObjectProperty(
    DBusConnection* conn, const char* objectPath, const char* interfaceName, const char* propertyName)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    return getObjectProperty(conn, objectPath, interfaceName, propertyName);
}

int UDBUS_LockUserSession(void)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    return lastSessionCall(lockTexts);
}

int UDBUS_UnlockUserSession(void)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    return lastSessionCall(unlockTexts);
}

void UInf_doUserLock(int lockStatus)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    if (lockStatus == 1)
        lastSessionCall(lockTexts);
    else if (lockStatus == -1)
        lastSessionCall(unlockTexts);
}

void UInf_doSessionLock(int lockStatus, const UDBS_LoginState* state)
{
    if (state == nullptr) {
        UInf_doUserLock(lockStatus);
        return;
    }
    std::lock_guard<std::mutex> lock(moduleMutex);
    if (lockStatus == 1)
        sessionCall(lockTexts, state->sessionId, state->sessionPath);
    else if (lockStatus == -1)
        sessionCall(unlockTexts, state->sessionId, state->sessionPath);
}

void UDBS_sendNotify(const char* title, const char* text)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    const notifyCommand::Command command
        = notifyCommand::compose(UDBS_LoginUser, notifyCommand::userBusSocket(UDBS_LoginUID),
            title != nullptr ? title : "", text != nullptr ? text : "");
    logInfo("Start  notifiy: '%s'", command.line.c_str());
    switch (notifyCommand::runBounded(command.argv, notifyCommand::timeLimit)) {
    case notifyCommand::RunResult::NotStarted:
        logError(-101, "Error send notifie.");
        return;
    case notifyCommand::RunResult::Killed:
        logError(-102, "Notification command did not end within %lld s and was stopped.",
            static_cast<long long>(notifyCommand::timeLimit.count() / 1000));
        return;
    case notifyCommand::RunResult::Ended:
        logInfo("Send notifiy");
        return;
    }
}

void UDBS_Error(int code, const char* fmt, ...)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    va_list args;
    va_start(args, fmt);
    logErrorV(code, fmt, args);
    va_end(args);
}

void UDBS_LogInfo(const char* fmt, ...)
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    va_list args;
    va_start(args, fmt);
    logInfoV(fmt, args);
    va_end(args);
}

} // extern "C"
