// SPDX-License-Identifier: MIT
// The settings store: App.config, remote settings, and the host's metadata.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "logger.h"

namespace tinyxml2 {
class XMLDocument;
}

class UrlRequest;

class Config : public Logger {
public:
    Config();
    ~Config() override;

    // App.config
    bool loadXMLFile();
    bool loadXMLFile(const std::string& path);
    bool loadXML(const std::string& text);
    bool loadXMLContents(tinyxml2::XMLDocument& document);
    void SetInternalValues();
    bool saveConfigFile();

    // The key table. An empty value and a missing key look the same.
    void set(const std::string& key, const std::string& value);
    std::string unified(const std::string& key) const;
    std::string get(const std::string& key) const;
    bool getBool(const std::string& key, bool def) const;
    int getInt(const std::string& key, int def) const;
    float getFloat(const std::string& key, float def) const;

    // Remote settings
    bool getSettings();
    bool loadJSON(const std::string& text);
    void prepareUrlRequest(UrlRequest& request);

    // Host metadata
    std::string getAppVersionString();
    std::string getHostName();
    std::string getUdidString();
    // The configured viewers running as the session's user (uid from the login manager).
    static std::string getVdiLoadList(uint32_t sessionUid);
    nlohmann::json prepareBiometryMetaInfo(nlohmann::json* errors);

    // Logging facade for code that is not a Logger; silent unless verbose.
    static void LogerInfo(const char* pTitle, const char* pLogMsg);
    static void LogerInfo(std::string LogMsg);
    static void LogerError(const char* pTitle, int errorCode, const char* pLogMsg);
    static void LogerError(int errorCode, std::string LogMsg);
    static void LogerWriteLog();

    // Settings derived from the key table by SetInternalValues.
    static std::atomic<bool> isSslVerifyPeer;
    static std::atomic<bool> isDebugVerboseLog;
    static std::atomic<bool> isDebugWriteFrames;
    static std::atomic<bool> IsDebugForceSendBiometry;
    static std::atomic<int> maxNumBadFrame;
    static std::atomic<int> biometryTimerInterval;
    static std::atomic<int> intervalConfigUpdateTimer;
    static std::atomic<int> intervalConfigUpdateTimerOnErr;
    static std::atomic<int> numLogsDay;
    static std::atomic<bool> isSaveConfig;
    static std::atomic<bool> UnlockByFace_isOn;
    static std::atomic<int> UnlockByFace_startTimeout;
    static std::atomic<int> UnlockByFace_frameTime;
    // Text settings are handed out as copies, so a reader never sees one half-updated.
    static std::string videoOutputDevicePath();
    static std::string videoCaptureDevicePath();
    static std::vector<std::string> vdiViewersName();

    // Settings that no key sets.
    static std::atomic<bool> isLogStdout;
    static std::atomic<bool> isLockVideoDevice;
    static std::atomic<bool> isUseDeviceName;
    // Where the running processes are listed: "/proc" (tests give a folder laid out like it).
    static std::string ProcRoot();
    static void setProcRoot(const std::string& path);
    static std::atomic<bool> isFirstPhoto;
    static std::atomic<int> lockstatus;
    static std::atomic<int> errorCode;
    static std::string errorMsg;
    static std::atomic<Config*> me1;

    const std::string settingsPathRelease = "/biometric-auth/settings";
    std::string settingsPath = settingsPathRelease;
    const std::string configFilePath = "../config/App.config";

private:
    // Whether a path setting may be taken from a loader; logs the refusal.
    bool acceptablePath(const std::string& key, const std::string& value);
    // The number of keys and the bytes saveConfigFile would write now.
    void savedSize(size_t& keys, size_t& bytes) const;

    mutable std::shared_mutex entriesMutex;
    std::unordered_map<std::string, std::string> entries;

    std::mutex cacheMutex; // guards appVersionString and udid
    std::string appVersionString;
    std::string udid;
};

extern Config configApp;

extern "C" {
void LogerCInfo(const char* pTitle, const char* pLogMsg);
void LogerCError(const char* pTitle, int errorCode, const char* pLogMsg);
void LogerCWriteLog();
}
