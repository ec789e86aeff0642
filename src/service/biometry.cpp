// SPDX-License-Identifier: MIT
// The biometry service: lifecycle, feed document, exchange, feed cycle and gating.
#include "biometry.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "BuiltIn.h"
#include "FaceJson.h"
#include "boundedjson.h"
#include "capture.h"
#include "config.h"
#include "secretmask.h"
#include "urlrequest.h"
#include "userDbus.h"
#include "utilities.h"

using nlohmann::json;

std::chrono::milliseconds Biometry::cycleWaitBound{10000};
std::string Biometry::debugFramesDir = "/tmp/ORV_Images";

namespace {

// Holds the driver result of the current extraction and disposes every
// result exactly once: when a newer one replaces it, and at the end of the
// cycle, whichever way the cycle ends.
class HeldResult {
public:
    explicit HeldResult(BiometryDriver::Extractor* extractor) : extractor(extractor) {}
    ~HeldResult() { dispose(); }
    HeldResult(const HeldResult&) = delete;
    HeldResult& operator=(const HeldResult&) = delete;

    void replace(BiometryDriver::FaceDescriptorResult&& next)
    {
        dispose();
        result = std::move(next);
        owned = true;
    }
    BiometryDriver::FaceDescriptorResult& get() { return result; }

private:
    void dispose()
    {
        if (owned && extractor != nullptr)
            extractor->faceDescriptorResultDispose(result);
        owned = false;
        result.data.clear();
    }

    BiometryDriver::Extractor* extractor;
    BiometryDriver::FaceDescriptorResult result;
    bool owned = false;
};

std::string attemptError(int errCode)
{
    switch (errCode) {
    case BiometryDriver::LOAD_IMAGE_FAILED: return "camFrameIsEmpty";
    case BiometryDriver::INTERNAL_DRIVER_ERROR:
    case BiometryDriver::CREATE_FACE_DESCRIPTOR_FAILED:
    case BiometryDriver::EXTRACT_FACE_DESCRIPTOR_FAILED: return "biometryDriverProcessingFailed";
    case BiometryDriver::IMAGE_IS_MONOTONIC: return "camFrameIsMonotonic";
    default: return std::string();
    }
}

// The backend's number, truncated toward zero and kept inside int.
int jsonNumberToInt(const json& value)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto v = value.get<uint64_t>();
            return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
        }
        const auto v = value.get<int64_t>();
        return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
    }
    const double d = value.get<double>();
    if (!std::isfinite(d))
        return 0;
    if (d >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (d <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(d);
}

} // namespace

Biometry::Biometry(Config* config)
{
    if (config == nullptr)
        throw std::invalid_argument("Received null pointer of Config object");
    this->config = config;
    title = "Biometry";
}

Biometry::~Biometry()
{
    delete mFaceDescriptorExtractor;
}

void Biometry::start()
{
    if (capture == nullptr) {
        capture = new Capture();
        LogInfo(std::string("Камера захвачена: ") + (capture->IsInit() ? "Да" : "Нет"));
    }
    LogWarning(50, "Биометрический клиент запущен, " + config->getAppVersionString());
}

void Biometry::stop()
{
    LogWarning(51, "Биометрический клиент остановлен, " + config->getAppVersionString());
}

json Biometry::prepareBiometryStatus(int _status)
{
    json status = json::object();
    status["blocked"] = _status != 1;
    return status;
}

BiometryDriver::Extractor* Biometry::getFaceDescriptorsExtractor()
{
    if (mFaceDescriptorExtractor != nullptr)
        return mFaceDescriptorExtractor;
    mFaceDescriptorExtractor = new BiometryDriver::Extractor();
    std::map<std::string, std::string> initParams;
    const std::string dataPath = config->get("faceEngine.dataPath");
    initParams["dataPath"] = dataPath.empty() ? std::string(BuiltIn::ModelsDir) : dataPath;
    const BiometryDriver::Result result = mFaceDescriptorExtractor->init(&initParams);
    if (result.errCode != 0) {
        appendRaw("Произошла ошибка при запуске биометрической подсистемы:\n  " + FaceJson::messageUtf8(result.Message) +
                  "\n");
        delete mFaceDescriptorExtractor;
        mFaceDescriptorExtractor = nullptr;
    }
    return mFaceDescriptorExtractor;
}

json Biometry::prepareBiometryDescriptors(BiometryDriver::FaceDescriptorResult* fd)
{
    return FaceJson::faceObjects(*fd);
}

void Biometry::assignUniqueIndex(json* biometryDataJS)
{
    ++sRequestUniqueIndex;
    (*biometryDataJS)["uniqueindex"] = sRequestUniqueIndex;
}

int8_t Biometry::sendBiometryDataRequest(json* biometryDataJS)
{
    const std::string uniqueIndexStr = std::to_string(biometryDataJS->value("uniqueindex", 0u));
    LogInfo("Send Biometry Request. Unique Index: '" + uniqueIndexStr + "'");

    int8_t result = -1;
    const std::string requestUrl = utilities::concatPath(config->get("Backend.Url"), feedDataPath);
    std::string err;
    std::string lastBody;
    auto failureLine = [&](int attempt, const std::string& detail) {
        return "Error Send Biometry Request. Unique Index: '" + uniqueIndexStr +
               "', steps: " + std::to_string(attempt) + ", Url:'" + requestUrl + "', Error mesage: '" + detail + "'";
    };

    for (int attempt = 1; attempt <= 3; ++attempt) {
        try {
            UrlRequest request;
            config->prepareUrlRequest(request);
            const std::string text = biometryDataJS->dump();
            if (!request.put(requestUrl, text)) {
                LogError(-54, failureLine(attempt, request.getLog()));
                continue;
            }
            const std::string responseBody = request.getResult();
            lastBody = responseBody;
            if (responseBody.empty()) {
                LogError(-59, "Error. Resive empty Request, Url:'" + requestUrl + "'");
                return result;
            }
            const json answer = boundedjson::parse(responseBody);
            if (!answer.is_object())
                throw std::invalid_argument("the answer is not a JSON object");

            const auto message = answer.find("message");
            if (message != answer.end() && message->is_string()) {
                err = message->get<std::string>();
                LogError(-57, failureLine(attempt, secretmask::forLog(err)));
            } else {
                LogInfo("Ok send Biometry Request. Unique Index: " + uniqueIndexStr + ", steps: " +
                        std::to_string(attempt) + ", Url:'" + requestUrl + "'");
            }

            const auto firstPhoto = answer.find("firstPhoto");
            Config::isFirstPhoto = firstPhoto != answer.end() && firstPhoto->is_number() &&
                                   jsonNumberToInt(*firstPhoto) == 1;

            const auto lockstatus = answer.find("lockstatus");
            if (lockstatus != answer.end() && lockstatus->is_string())
                Config::lockstatus = std::stoi(lockstatus->get<std::string>());

            const auto need = answer.find("needBiometryData");
            if (need != answer.end() && need->is_number()) {
                result = static_cast<int8_t>(jsonNumberToInt(*need));
                break;
            }
            LogError(-60,
                "Error in Biometry Request. No 'needBiometryData'. Unique Index: '" + uniqueIndexStr
                    + "', steps: " + std::to_string(attempt) + ", Url:'" + requestUrl + "', Error mesage: '"
                    + secretmask::forLog(err) + "'");
        } catch (const std::runtime_error& e) {
            LogError(-55, failureLine(attempt, e.what()));
        } catch (const json::parse_error& e) {
            // The parser quotes the token it stopped at, which may be part of a pass phrase.
            LogError(-56, failureLine(attempt, secretmask::parseError(e.what(), lastBody)));
        } catch (const std::exception& e) {
            LogError(-56, failureLine(attempt, e.what()));
        }
    }
    if (!err.empty())
        UDBS_sendNotify("Biometry", err.c_str());
    return result;
}

bool Biometry::isNeedBiometryData()
{
    if (Config::IsDebugForceSendBiometry)
        return true;
    return needBiometryDataFromServer;
}

bool Biometry::isSwithToNeedBiometryData()
{
    if (Config::IsDebugForceSendBiometry)
        return false;
    return !prevNeedBiometryDataFromServer && needBiometryDataFromServer;
}

void Biometry::SendBiometryDataImmediately(bool isSendIfNoFace, int _maxNumBadFrame, bool isNitfy)
{
    LogInfo("Start send biometry Immediately.");
    performSendBiometryDataTimelyRequest(isSendIfNoFace, _maxNumBadFrame, isNitfy);
}

void Biometry::performSendBiometryDataTimelyRequest(bool isSendIfNoFace, int _maxNumBadFrame, bool isNitfy)
{
    // A cycle asked for on the other thread waits a bounded time for the
    // running one; past that it is dropped: the feed timer and the watcher
    // both ask again on their next tick.
    if (!cycleExclusion.acquire(cycleWaitBound)) {
        LogWarning(62, "Feed cycle skipped: another feed cycle is still running.");
        return;
    }
    struct Release {
        CycleExclusion& exclusion;
        ~Release() { exclusion.release(); }
    } releaseAtEnd{cycleExclusion};
    try {
        runCycle(isSendIfNoFace, _maxNumBadFrame, isNitfy);
    } catch (const std::exception& e) {
        // A cycle must never take its timer thread down with it.
        LogError(-63, std::string("Feed cycle failed: ") + e.what());
    }
}

void Biometry::runCycle(bool isSendIfNoFace, int _maxNumBadFrame, bool isNitfy)
{
    const int maxNumBadFrame = _maxNumBadFrame >= 1 ? _maxNumBadFrame : static_cast<int>(Config::maxNumBadFrame);
    // The session this cycle's document describes; the lock or unlock at its
    // end goes to this one, whatever the watcher thread has queried since.
    UDBS_LoginState login{};
    const int userSatus = UDBS_getLoginState(&login);
    // With the lid shut or nobody at this session's screen the camera stays untouched.
    if (capture != nullptr && !capture->IsInit() && login.noCaptureReason == nullptr)
        capture->Init();
    if (userSatus == 0) {
        LogInfo("No user login.");
        return;
    }

    const std::string vdiLoadList = Config::getVdiLoadList();
    json biometryDataJS = json::object();
    json errorsJS = json::array();
    needBiometryData = isNeedBiometryData();
    biometryDataJS["needBiometryData"] = needBiometryData ? 1 : 0;
    biometryDataJS["metainfo"] = config->prepareBiometryMetaInfo(&errorsJS);
    biometryDataJS["status"] = prepareBiometryStatus(userSatus);
    biometryDataJS["loadVdiViewers"] = vdiLoadList;
    biometryDataJS["UnlockByFace.isOn"] = static_cast<bool>(Config::UnlockByFace_isOn);
    LogInfo(std::string("Start event send biometry. Need Biometry: ") + (needBiometryData ? "1" : "0"));

    int numDec = 0;
    bool doCapture = (needBiometryData && userSatus == 1) || (Config::UnlockByFace_isOn && userSatus == 2);
    if (doCapture && login.noCaptureReason != nullptr) {
        // The document still goes out, so that the backend knows why it has no face.
        LogInfo(std::string("No capture: ") + login.noCaptureReason);
        errorsJS.push_back(login.noCaptureReason);
        doCapture = false;
    }
    if (doCapture) {
        std::string error = "None";
        std::string errorMsg;

        if (isNitfy && config->getBool("notification_of_photoshooting", false)) {
            const std::string text = Config::isFirstPhoto ? config->get("firstNotifyText")
                                                          : config->get("notification_of_photoshooting_message");
            UDBS_sendNotify(title.c_str(), text.c_str());
            std::this_thread::sleep_for(std::chrono::seconds(2)); // time to face the camera
        }

        BiometryDriver::Extractor* faceDescriptorExtractor = getFaceDescriptorsExtractor();
        LogInfo(std::string("Биометрическая подсистема запущена: ") + (faceDescriptorExtractor ? "1" : "0"));
        HeldResult fd(faceDescriptorExtractor);
        if (capture != nullptr)
            capture->writeLog();

        int captureTry = 0;
        if (capture == nullptr || !capture->IsInit()) {
            LogError(-61, "Camera is not ready");
        } else {
            while (captureTry < maxNumBadFrame && (!error.empty() || numDec == 0)) {
                error.clear();
                errorMsg.clear();
                VideoFrame frame;
                if (capture->capture() == Capture::CaptureStatus::Ok)
                    capture->getFrame(frame);
                const int size = static_cast<int>(frame.bytesUsed);
                LogInfo(std::string("Get frame: ") + (!frame.empty() ? "Yes" : "No") +
                        ", size: " + std::to_string(size) + ", step: " + std::to_string(captureTry));
                capture->writeLog();

                if (!frame.empty() && faceDescriptorExtractor != nullptr) {
                    const auto begin = std::chrono::system_clock::now();
                    fd.replace(faceDescriptorExtractor->getFaceDescriptors(frame));
                    const auto end = std::chrono::system_clock::now();
                    LogInfo("Time get Face Descriptors: " +
                            std::to_string(
                                std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count()) +
                            " microseconds");
                    if (fd.get().errCode != 0)
                        LogError(-58, "Error on get Face Descriptors. code: " + std::to_string(fd.get().errCode) +
                                          ", step: " + std::to_string(captureTry));
                    else
                        numDec = static_cast<int>(fd.get().data.size());
                }

                if (frame.empty()) {
                    error = "camFrameIsEmpty";
                } else {
                    error = attemptError(fd.get().errCode);
                    if (fd.get().errCode == BiometryDriver::IMAGE_IS_MONOTONIC)
                        errorMsg = FaceJson::messageUtf8(fd.get().Message);
                }
                if (!error.empty())
                    LogError(-52, "Ошибка: \"" + error + "\", попытка: " + std::to_string(captureTry) + " " + errorMsg);
                if (Config::isDebugWriteFrames)
                    LogInfo(saveDebugFrame(frame, error, fd.get()));
                ++captureTry;
            }
            LogInfo("Выход из цикла захвата на попытке: " + std::to_string(captureTry) +
                    ", лиц в кадре: " + std::to_string(numDec));
            capture->releaseCamera();
        }

        if (capture == nullptr || !capture->IsInit())
            error = "camIsNotAvailable";
        else if (faceDescriptorExtractor == nullptr)
            error = "biometryDriverInitFailed";

        if (!error.empty()) {
            LogError(-53, "Возникла проблема при получении биометрического дескриптора.  Код ошибки: \"" + error + "\"");
            errorsJS.push_back(error);
        } else {
            LogInfo("Кадр был успешно снят видеокамерой");
            biometryDataJS["descriptors"] = prepareBiometryDescriptors(&fd.get());
        }
    }

    if (!isSendIfNoFace && numDec == 0)
        return;
    if (Capture::isVirtualDevice)
        errorsJS.push_back("CaptureVirtualDevice");
    biometryDataJS["errors"] = errorsJS;
    assignUniqueIndex(&biometryDataJS);
    const int8_t answer = sendBiometryDataRequest(&biometryDataJS);
    prevNeedBiometryDataFromServer = needBiometryDataFromServer;
    needBiometryDataFromServer = answer == 1;
    if (isSwithToNeedBiometryData())
        SendBiometryDataImmediately(true, -1, true);
    UInf_doSessionLock(Config::lockstatus, &login);
    Config::lockstatus = 0;
}

std::string Biometry::saveDebugFrame(const VideoFrame& frame, const std::string& error,
                                     const BiometryDriver::FaceDescriptorResult& fd)
{
    char name[64];
    const std::time_t now = std::time(nullptr);
    std::tm tmLocal{};
    localtime_r(&now, &tmLocal);
    std::strftime(name, sizeof name, "%Y-%m-%d %H.%M.%S.000", &tmLocal);
    const std::string fullPath = debugFramesDir + "/" + name + ".jpg";

    // /tmp is shared and the daemon usually runs as root: use the directory
    // only when it is a real directory of our own that nobody else can enter.
    ::mkdir(debugFramesDir.c_str(), 0700);
    struct stat st {};
    const bool dirSafe = ::lstat(debugFramesDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                         st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;

    std::string record = "Save image in file: '" + fullPath + "'";
    if (!error.empty())
        record += ", ERROR = " + error;
    record += ", Biometry Driver errCode = " + std::to_string(fd.errCode);
    record += ", Biometry Driver detectionsCount = " + std::to_string(fd.data.size());
    if (frame.empty()) {
        record += ", frameBuffer == null";
        return record;
    }
    // The file is a JPEG image whatever the camera delivered: the picture the
    // face driver was given, encoded.
    const std::vector<uint8_t> jpeg = videoframe::toJpegFile(frame);
    if (jpeg.empty()) {
        const std::string why = videoframe::whyUnreadable(frame);
        record += ", " + videoframe::fourccText(frame.pixelFormat) + " frame not encoded: " +
                  (why.empty() ? "it does not decode" : why);
        return record;
    }
    const int fdOut = dirSafe ? ::open(fullPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    if (fdOut < 0) {
        record += ", Не удалось создать файл изображения";
        if (!dirSafe)
            record += " (" + debugFramesDir + " is not a private directory of this user)";
        return record;
    }
    bool ok = true;
    size_t done = 0;
    const size_t total = jpeg.size();
    while (ok && done < total) {
        const ssize_t n = ::write(fdOut, jpeg.data() + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    if (::close(fdOut) != 0)
        ok = false;
    if (!ok)
        record += ",  Не удалось записать файл изображения";
    return record;
}
