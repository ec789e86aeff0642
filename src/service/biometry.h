// SPDX-License-Identifier: MIT
// The biometry service: feed cycles that capture, describe faces, report and act on the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "BiometryDriver.h"
#include "cycleexclusion.h"
#include "logger.h"
#include "videoframe.h"

class Capture;
class Config;

class Biometry : public Logger {
public:
    explicit Biometry(Config* config);
    ~Biometry() override;
    Biometry(const Biometry&) = delete;
    Biometry& operator=(const Biometry&) = delete;

    void start();
    void stop();
    nlohmann::json prepareBiometryStatus(int _status);
    BiometryDriver::Extractor* getFaceDescriptorsExtractor();

    nlohmann::json prepareBiometryDescriptors(BiometryDriver::FaceDescriptorResult* fd);
    void assignUniqueIndex(nlohmann::json* biometryDataJS);
    int8_t sendBiometryDataRequest(nlohmann::json* biometryDataJS);

    void performSendBiometryDataTimelyRequest(bool isSendIfNoFace, int _maxNumBadFrame, bool isNitfy);

    bool isNeedBiometryData();
    bool isSwithToNeedBiometryData();
    void SendBiometryDataImmediately(bool isSendIfNoFace, int _maxNumBadFrame, bool isNitfy);

    // How long a cycle requested on one thread waits for the other thread's
    // cycle to end before it is dropped.
    static std::chrono::milliseconds cycleWaitBound;

    // Where debug frames go; a directory of the daemon's own user only.
    static std::string debugFramesDir;

private:
    void runCycle(bool isSendIfNoFace, int _maxNumBadFrame, bool isNitfy);
    std::string saveDebugFrame(const VideoFrame& frame, const std::string& error,
                               const BiometryDriver::FaceDescriptorResult& fd);

    const std::string feedDataPathRelease = "/biometric-auth/feed_data";
    std::string feedDataPath = feedDataPathRelease;
    Config* config = nullptr;
    uint32_t sRequestUniqueIndex = 0;
    BiometryDriver::Extractor* mFaceDescriptorExtractor = nullptr;
    bool needBiometryData = true;
    bool needBiometryDataFromServer = false;
    bool prevNeedBiometryDataFromServer = false;
    Capture* capture = nullptr;

    // Feed cycles never overlap; a nested cycle on the holder's thread passes.
    CycleExclusion cycleExclusion;
};
