// SPDX-License-Identifier: MIT
// Login session access over D-Bus (user, session, lock state, lock and unlock) and desktop notifications.
#pragma once

#include <stdint.h>

#include <dbus/dbus.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UDBS_Property {
    int32_t value; // boolean or 32-bit integer properties
    char text[256]; // string properties, at most 255 characters
    int errorCode; // 0, or the negative code of the failure
} UDBS_Property;

// Module state. Every function below holds the module's mutex while it runs;
// other code reads these only while no other thread can call into the module.
extern char UDBS_LoginUser[256];
extern uint32_t UDBS_LoginUID;
extern char UDBS_SessionID[256];
extern int UDBS_LoginType;
extern int UDBS_LoginActive;
extern int UDBS_LoginIdling;
extern char UDBS_ErrMsg[10000];
extern int UDBS_ErrCod;
// The session's "Remote" and the manager's "LidClosed" as last read; 0 when unreadable.
extern int UDBS_SessionRemote;
extern int UDBS_LidClosed;

// What one login query found, for a caller that acts on it later: the feed
// cycle locks or unlocks the session its document described, whatever the
// watcher thread has queried since.
typedef struct UDBS_LoginState {
    int loginType; // as UDBS_LoginType
    char sessionId[256];
    char sessionPath[256]; // the object path the login manager gave; empty when unknown
    // Null when frames may be taken; else "lidClosed", "remoteSession" or "sessionInactive".
    const char* noCaptureReason;
    uint32_t uid; // the session's user; 0 when there is none
} UDBS_LoginState;

// The login state: 0 no ordinary user, no session or a failure; 1 a session
// that is not both active and locked; 2 active and locked.
int UDBS_getUserLogin(void);
// UDBS_getUserLogin, and what it found copied into *state under the same hold of the module.
int UDBS_getLoginState(UDBS_LoginState* state);
int UDBS_getUserFromList(void);
int UDBS_getSessionFromList(void);
int UDBS_getSesionStatus(void);
UDBS_Property UDBS_getObjectProperty(
    DBusConnection* conn, const char* objectPath, const char* interfaceName, const char* propertyName);

int UDBUS_LockUserSession(void);
int UDBUS_UnlockUserSession(void);
// 1 locks, -1 unlocks the session found by the last UDBS_getUserLogin; other values do nothing.
void UInf_doUserLock(int lockStatus);
// The same for the session of *state (a null state: as UInf_doUserLock).
void UInf_doSessionLock(int lockStatus, const UDBS_LoginState* state);

// notify-send as UDBS_LoginUser, started without a shell; a command that has
// not ended after 15 s is stopped (error -102).
void UDBS_sendNotify(const char* title, const char* text);

void UDBS_Error(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void UDBS_LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
