// SPDX-License-Identifier: MIT
// One poll of the login session state for unlock by face.
#include "UserStatusController.h"

#include <chrono>
#include <exception>
#include <thread>

#include "biometry.h"
#include "config.h"
#include "userDbus.h"

void UserStatusController::watch(Biometry* _biometry)
{
    try {
        m_biometry = _biometry;
        bool isSetLock = false;
        UDBS_LoginState login {};
        const int curUserStatus = UDBS_getLoginState(&login);
        if (curUserStatus != prevUserStatus) {
            const std::string line =
                "Change user status " + std::to_string(prevUserStatus) + " -> " + std::to_string(curUserStatus);
            Config::LogerInfo(moduleName.c_str(), line.c_str());
            Config::LogerWriteLog();
            isSetLock = curUserStatus == 2;
            prevUserStatus = curUserStatus;
        }
        if (isSetLock) {
            // Give the user time to settle before the first face search.
            const int startTimeout = Config::UnlockByFace_startTimeout;
            if (startTimeout >= 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(startTimeout));
            return;
        }
        const std::string reason = login.noCaptureReason != nullptr ? login.noCaptureReason : "";
        if (prevUserStatus == 2 && !reason.empty()) {
            // The lid is shut or the session is not at the screen: no face
            // can be there, so the search waits instead of running empty cycles.
            if (reason != waitReason) {
                const std::string line = "Unlock by face waits: " + reason;
                Config::LogerInfo(moduleName.c_str(), line.c_str());
                Config::LogerWriteLog();
            }
        } else if (prevUserStatus == 2 && m_biometry != nullptr) {
            m_biometry->SendBiometryDataImmediately(false, 2, false);
        }
        waitReason = prevUserStatus == 2 ? reason : std::string();
    } catch (const std::exception&) {
        Config::LogerError(moduleName.c_str(), -12, "An Error");
    }
}
