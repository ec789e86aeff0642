// SPDX-License-Identifier: MIT
// Which of a user's login sessions is the one at the screen, and when no frame may be taken for it.
#include "sessionchoice.h"

namespace sessionchoice {

const char* const lidClosed = "lidClosed";
const char* const remoteSession = "remoteSession";
const char* const sessionInactive = "sessionInactive";

bool isGraphicalType(const std::string& type)
{
    return type == "x11" || type == "wayland" || type == "mir";
}

int graphicalSession(const std::vector<SessionFacts>& sessions)
{
    int chosen = -1;
    bool chosenActive = false;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionFacts& s = sessions[i];
        if (s.remote || s.sessionClass != "user" || !isGraphicalType(s.type))
            continue;
        if (chosen < 0 || s.active || !chosenActive) {
            chosen = static_cast<int>(i);
            chosenActive = s.active;
        }
    }
    return chosen;
}

const char* noCaptureReason(bool lidIsClosed, bool remote, bool inactive)
{
    // The session comes first: for a remote or a background session the lid
    // says nothing about who would be photographed.
    if (remote)
        return remoteSession;
    if (inactive)
        return sessionInactive;
    if (lidIsClosed)
        return lidClosed;
    return nullptr;
}

} // namespace sessionchoice
