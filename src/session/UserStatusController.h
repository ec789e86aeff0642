// SPDX-License-Identifier: MIT
// Watches the login session while unlock by face is on and looks for a face while it is locked.
#pragma once

#include <string>

class Biometry;

class UserStatusController {
public:
    UserStatusController() = default;
    void watch(Biometry* _biometry);

private:
    Biometry* m_biometry = nullptr;
    const std::string moduleName = "UserStatusController";
    int prevUserStatus = 0;
    // Why the last poll of a locked session started no face search; empty when it did.
    std::string waitReason;
};
