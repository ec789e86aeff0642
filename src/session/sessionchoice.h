// SPDX-License-Identifier: MIT
// Which of a user's login sessions is the one at the screen, and when no frame may be taken for it.
#pragma once

#include <string>
#include <vector>

namespace sessionchoice {

// What the login manager says about one session of the chosen user.
struct SessionFacts {
    bool remote = false;
    std::string sessionClass; // "user", "greeter", "lock-screen", "background", ...
    std::string type; // "x11", "wayland", "mir", "tty", "unspecified", ...
    bool active = false;
};

// Reasons sent in the feed document's "errors" instead of a face.
extern const char* const lidClosed;
extern const char* const remoteSession;
extern const char* const sessionInactive;

bool isGraphicalType(const std::string& type);

// Index of the local graphical session of class "user", an active one before
// an inactive one, the later one in the list among equals; -1 when none is.
int graphicalSession(const std::vector<SessionFacts>& sessions);

// Null when frames may be taken for the session, else the reason why not.
// Nobody is in front of the camera for a remote session or an inactive one
// (someone else's session holds the seat), nor with the lid shut.
const char* noCaptureReason(bool lidIsClosed, bool remote, bool inactive);

} // namespace sessionchoice
