// SPDX-License-Identifier: MIT
// The settings store, the App.config reader and writer, and the host metadata.
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "BuiltIn.h"
#include "boundedjson.h"
#include "knownkeys.h"
#include "processlist.h"
#include "secretmask.h"
#include "trustedpath.h"
#include "urlrequest.h"
#include "utilities.h"

using nlohmann::json;

namespace {

// Guards the text settings below; SetInternalValues writes them on the
// settings thread while the capture and feed threads read them.
std::shared_mutex textSettingsMutex;
std::string videoOutputDevicePathValue;
std::string videoCaptureDevicePathValue;
std::vector<std::string> vdiViewersNameValue;
std::string vdiViewersNameText; // the setting's text the list was made from
std::string procRootValue = "/proc";

std::string xmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        // Kept exactly: a raw one would be read back as a blank.
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One setting as saveConfigFile writes it.
std::string savedLine(const std::string& key, const std::string& value)
{
    return "   <add key=\"" + xmlEscape(key) + "\" value=\"" + xmlEscape(value) + "\" />\n";
}

const char* const savedHead = "<appSettings>\n";
const char* const savedTail = "</appSettings>";

// Whether App.config can hold the text: XML 1.0 has no way to write the C0
// controls other than tab, line feed and carriage return, nor U+FFFE and
// U+FFFF; a file holding one does not load again.
bool xmlStorable(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF
            && (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
            return false;
    }
    return true;
}

const char* const backendUrlKey = "Backend.Url";

// A backend address other than http(s) is never taken; empty means none.
bool acceptableBackendUrl(const std::string& key, const std::string& value)
{
    return key != backendUrlKey || value.empty() || utilities::isHttpUrl(value);
}

std::string backendUrlRefusal(const std::string& value)
{
    return "Backend.Url refused: only http and https URLs are allowed. Value: '" + value + "'";
}

// Files and folders the daemon reads as root, whoever names them: a path is
// taken only when no other user can change what it leads to (another user's
// models would decide every descriptor sent, another user's key would be
// presented to a server of the backend's choosing).
struct PathKey {
    const char* key;
    trustedpath::Kind kind;
    bool privateKey; // worth a warning when every user can read it
};
const PathKey pathKeys[] = {
    { "faceEngine.dataPath", trustedpath::Kind::Directory, false },
    { "Backend.ClientCertificatePath", trustedpath::Kind::File, false },
    { "Backend.ClientPrivateKeyPath", trustedpath::Kind::File, true },
};

// What the backend can store: the settings it does not know are kept and
// saved (a newer daemon may read them), but a new one only while the table
// holds fewer than this many keys (a known key always has its place), and no
// setting that would make the saved file larger than this. The known keys
// take a few kilobytes; the bounds leave room for many more and keep a
// hostile answer from filling the root file system or the daemon's memory.
constexpr size_t maxSettingsKeys = 256;
constexpr size_t maxSettingsFileBytes = 128 * 1024;

// The names a feed reports as running VDI viewers: executable names, so none
// is empty or holds a "/", and none is longer than a file name can be.
constexpr size_t maxVdiViewerNames = 64;
constexpr size_t maxVdiViewerNameBytes = 255;

// A key outside the known-keys table is logged once as unknown: a misspelt key
// would otherwise just have no effect.
// The flags, and whether a text outside 0 1 true false reads as on (only
// "Backend.UseClientCertificate" wants exactly 1).
const std::pair<const char*, bool> flagKeys[] = {
    { "Backend.isSslVerifyPeer", true },
    { "Backend.UseClientCertificate", false },
    { "Debug.VerboseLog", true },
    { "Debug.WriteFrames", true },
    { "Debug.ForceSendBiometry", true },
    { "isSaveConfig", true },
    { "notification_of_photoshooting", true },
    { "UnlockByFace.isOn", true },
};

bool isKnownKey(const std::string& key)
{
    return findKnownKey(key) != nullptr;
}

// Keys already reported as unknown.
std::mutex unknownKeysMutex;
std::set<std::string> reportedUnknownKeys;

// A value quoted in a warning, cut so that a huge one cannot flood the log.
std::string quoted(const std::string& value)
{
    const size_t limit = 80;
    return "'" + (value.size() > limit ? value.substr(0, limit) + "...'" : value + "'");
}

// The length of one second of the three intervals, in milliseconds:
// BIOMETRYSERVICE_SECOND_MS lets tests and benchmarks run cycles back to back
// without an interval below one second.
int secondMs(Logger& logger)
{
    static const int value = [&logger]() {
        const char* text = std::getenv("BIOMETRYSERVICE_SECOND_MS");
        if (text == nullptr || *text == '\0')
            return 1000;
        char* end = nullptr;
        errno = 0;
        const long parsed = std::strtol(text, &end, 10);
        if (errno != 0 || *end != '\0' || parsed < 1 || parsed > 1000) {
            logger.LogWarning(30,
                std::string("BIOMETRYSERVICE_SECOND_MS ") + quoted(text)
                    + " is not a whole number from 1 to 1000: ignored.");
            return 1000;
        }
        if (parsed != 1000)
            logger.LogWarning(30,
                "BIOMETRYSERVICE_SECOND_MS is " + std::to_string(parsed)
                    + ": one second of the intervals lasts " + std::to_string(parsed)
                    + " ms (for tests and benchmarks only).");
        return static_cast<int>(parsed);
    }();
    return value;
}

// Seconds from the settings, held as milliseconds; clamped so that a huge
// value cannot overflow into a negative pause.
int secondsToMilliseconds(int seconds, int msPerSecond)
{
    const long long ms = static_cast<long long>(seconds) * msPerSecond;
    if (ms > INT_MAX)
        return INT_MAX;
    return static_cast<int>(ms);
}

} // namespace

std::atomic<bool> Config::isSslVerifyPeer { true };
std::atomic<bool> Config::isDebugVerboseLog { true };
std::atomic<bool> Config::isDebugWriteFrames { false };
std::atomic<bool> Config::IsDebugForceSendBiometry { false };
std::atomic<int> Config::maxNumBadFrame { 30 };
std::atomic<int> Config::biometryTimerInterval { 60000 };
std::atomic<int> Config::intervalConfigUpdateTimer { 900000 };
std::atomic<int> Config::intervalConfigUpdateTimerOnErr { 30000 };
std::atomic<int> Config::numLogsDay { 7 };
std::atomic<bool> Config::isSaveConfig { false };
std::atomic<bool> Config::UnlockByFace_isOn { false };
std::atomic<int> Config::UnlockByFace_startTimeout { 5000 };
std::atomic<int> Config::UnlockByFace_frameTime { 1200 };
std::atomic<bool> Config::isLogStdout { true };
std::atomic<bool> Config::isLockVideoDevice { true };
std::atomic<bool> Config::isUseDeviceName { true };
std::atomic<bool> Config::isFirstPhoto { false };
std::atomic<int> Config::lockstatus { 0 };
std::atomic<int> Config::errorCode { 0 };
std::string Config::errorMsg;
std::atomic<Config*> Config::me1 { nullptr };

Config configApp;

Config::Config()
{
    title = "Config";
    me1 = this;
}

Config::~Config()
{
    // The logging facade must never point at a store that is gone.
    Config* self = this;
    me1.compare_exchange_strong(self, this == &configApp ? nullptr : &configApp);
}

std::string Config::videoOutputDevicePath()
{
    std::shared_lock<std::shared_mutex> lock(textSettingsMutex);
    return videoOutputDevicePathValue;
}

std::string Config::videoCaptureDevicePath()
{
    std::shared_lock<std::shared_mutex> lock(textSettingsMutex);
    return videoCaptureDevicePathValue;
}

std::vector<std::string> Config::vdiViewersName()
{
    std::shared_lock<std::shared_mutex> lock(textSettingsMutex);
    return vdiViewersNameValue;
}

std::string Config::ProcRoot()
{
    std::shared_lock<std::shared_mutex> lock(textSettingsMutex);
    return procRootValue;
}

void Config::setProcRoot(const std::string& path)
{
    std::unique_lock<std::shared_mutex> lock(textSettingsMutex);
    procRootValue = path;
}

// ---- App.config ---------------------------------------------------------

bool Config::loadXMLFile()
{
    return loadXMLFile(configFilePath);
}

bool Config::loadXMLFile(const std::string& path)
{
    LogInfo("Starting config loading (from XML file).");
    me1 = this;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    document.LoadFile(path.c_str());
    return loadXMLContents(document);
}

bool Config::loadXML(const std::string& text)
{
    LogInfo("Starting config loading (from XML string).");
    errorCode = 0;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    document.Parse(text.c_str(), text.size());
    return loadXMLContents(document);
}

bool Config::loadXMLContents(tinyxml2::XMLDocument& document)
{
    if (document.Error()) {
        LogError(-20, std::string("Error occurred while loading config. Error: ") + document.ErrorName());
        return false;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr) {
        LogError(-21, "Root of XML is empty.");
        return false;
    }
    for (const tinyxml2::XMLElement* element = root->FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement()) {
        const char* key = element->Attribute("key");
        const char* value = element->Attribute("value");
        if (key == nullptr) {
            LogWarning(20, "No key attribute in the element. Skipping.");
            continue;
        }
        if (value == nullptr) {
            LogWarning(21, "No value attribute in the element. Skipping.");
            continue;
        }
        if (!acceptableBackendUrl(unified(key), value)) {
            LogError(-31, backendUrlRefusal(value));
            continue;
        }
        if (!acceptablePath(unified(key), value))
            continue;
        set(key, value);
    }
    try {
        SetInternalValues();
    } catch (const std::exception& e) {
        // A start-up file with a value an integer setting cannot take is a
        // failed load, reported here rather than ending the process.
        LogError(-29, std::string("Error occurred while loading config. Error: ") + e.what());
        return false;
    }
    LogInfo("Config load xml is finished.");
    keepLatestTxtFiles(numLogsDay);
    return true;
}

void Config::SetInternalValues()
{
    auto readInt = [this](const char* key, int def) {
        try {
            return getInt(key, def);
        } catch (const std::exception&) {
            throw std::invalid_argument(
                std::string("the setting '") + key + "' is not a whole number: '" + get(key) + "'");
        }
    };

    // Peer verification stays on unless the settings explicitly turn it off.
    isSslVerifyPeer = getBool("Backend.isSslVerifyPeer", true);
    if (!isSslVerifyPeer)
        LogWarning(22, "Backend.isSslVerifyPeer is off: the backend's certificate is not verified.");
    isDebugVerboseLog = getBool("Debug.VerboseLog", false);
    isDebugWriteFrames = getBool("Debug.WriteFrames", false);
    IsDebugForceSendBiometry = getBool("Debug.ForceSendBiometry", false);
    maxNumBadFrame = readInt("maxNumBadFrame", maxNumBadFrame);
    {
        std::unique_lock<std::shared_mutex> lock(textSettingsMutex);
        videoOutputDevicePathValue = get("videoOutputDevicePath");
    }
    {
        std::unique_lock<std::shared_mutex> lock(textSettingsMutex);
        videoCaptureDevicePathValue = get("videoCaptureDevicePath");
    }
    {
        // Only names an executable can have are kept: an empty one would match
        // every process. Said once for each new text of the setting.
        std::vector<std::string> items;
        const std::string text = get("vdiViewersName");
        size_t dropped = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(';', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string name = text.substr(start, end - start);
            start = end + 1;
            if (name.empty() || name.size() > maxVdiViewerNameBytes || name.find('/') != std::string::npos
                || items.size() >= maxVdiViewerNames
                || std::find(items.begin(), items.end(), name) != items.end()) {
                ++dropped;
                continue;
            }
            items.push_back(name);
        }
        const size_t kept = items.size();
        bool changed = false;
        {
            std::unique_lock<std::shared_mutex> lock(textSettingsMutex);
            changed = text != vdiViewersNameText;
            vdiViewersNameText = text;
            vdiViewersNameValue.swap(items);
        }
        if (dropped > 0 && changed)
            LogWarning(33,
                "Setting 'vdiViewersName': " + std::to_string(dropped)
                    + " names dropped (empty, repeated, holding a '/', longer than "
                    + std::to_string(maxVdiViewerNameBytes) + " bytes or beyond the first "
                    + std::to_string(maxVdiViewerNames) + "); " + std::to_string(kept) + " kept.");
    }
    // An interval below one second would run cycles back to back: it is
    // refused, and the interval in force (at start, the default) stays.
    const int msPerSecond = secondMs(*this);
    auto readInterval = [&](const char* key, int def, std::atomic<int>& target) {
        const int seconds = readInt(key, def);
        if (seconds >= 1) {
            target = secondsToMilliseconds(seconds, msPerSecond);
            return;
        }
        LogWarning(29,
            std::string("Setting '") + key + "' is " + quoted(get(key)) + ", read as "
                + std::to_string(seconds) + ": an interval must be at least 1 second. Keeping "
                + std::to_string(target / msPerSecond) + " s.");
    };
    readInterval("feedInterval", 60, biometryTimerInterval);
    readInterval("intervalConfigUpdateTimer", 900, intervalConfigUpdateTimer);
    readInterval("intervalConfigUpdateTimerOnErr", 30, intervalConfigUpdateTimerOnErr);
    for (const auto& flag : flagKeys) {
        const std::string value = get(flag.first);
        if (value.empty() || value == "0" || value == "1" || value == "false" || value == "true")
            continue;
        LogWarning(28,
            std::string("Setting '") + flag.first + "' is a flag, but its value " + quoted(value)
                + " is not 0, 1, true or false: read as " + (flag.second ? "on." : "off."));
    }
    numLogsDay = readInt("numLogsDay", 7);
    isSaveConfig = getBool("isSaveConfig", false);
    UnlockByFace_isOn = getBool("UnlockByFace.isOn", false);
    UnlockByFace_startTimeout = readInt("UnlockByFace.startTimeout", 5000);
    UnlockByFace_frameTime = readInt("UnlockByFace.frameTime", 1200);

    // Older settings files carry the camera's index; nothing reads it. Said once, when the
    // log shows information lines, so that whoever sets it learns it changes nothing.
    static std::atomic<bool> deviceIndexReported { false };
    if (!get("videoCaptureDeviceIndex").empty() && isDebugVerboseLog && !deviceIndexReported.exchange(true))
        LogInfo("Setting 'videoCaptureDeviceIndex' has no effect: the camera is the device file "
                "'videoCaptureDevicePath' names.");
}

bool Config::saveConfigFile()
{
    std::string text = savedHead;
    {
        std::shared_lock<std::shared_mutex> lock(entriesMutex);
        for (const auto& entry : entries) {
            if (entry.first == "isSaveConfig")
                continue;
            text += savedLine(entry.first, entry.second);
        }
    }
    text += savedTail;

    // Written beside the old file and renamed over it, so a crash mid-write
    // never leaves a truncated file; 0600 because it may hold a pass phrase.
    const std::string tmpPath = configFilePath + ".tmp";
    bool ok = false;
    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ok = ::fchmod(fd, 0600) == 0;
        size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                done += static_cast<size_t>(n);
        }
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        ok = ok && std::rename(tmpPath.c_str(), configFilePath.c_str()) == 0;
        if (!ok)
            ::unlink(tmpPath.c_str());
    }
    if (!ok) {
        LogInfo("Error save config: " + configFilePath);
        return false;
    }
    LogInfo("Save config: " + configFilePath);
    return true;
}

// ---- key table ----------------------------------------------------------

void Config::set(const std::string& key, const std::string& value)
{
    const std::string name = unified(key);
    {
        std::unique_lock<std::shared_mutex> lock(entriesMutex);
        entries[name] = value;
    }
    if (key == secretmask::passPhraseKey)
        secretmask::remember(value);
    me1 = this;
    if (!isKnownKey(name)) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(unknownKeysMutex);
            // Bounded: a backend sending ever new keys cannot grow it without end.
            first = reportedUnknownKeys.size() < 1000 && reportedUnknownKeys.insert(name).second;
        }
        if (first)
            LogWarning(27, "Unknown setting " + quoted(name) + ": it has no effect.");
    }
}

std::string Config::unified(const std::string& key) const
{
    return key == "feed_interval" ? std::string("feedInterval") : key;
}

std::string Config::get(const std::string& key) const
{
    std::shared_lock<std::shared_mutex> lock(entriesMutex);
    const auto it = entries.find(unified(key));
    return it == entries.end() ? std::string() : it->second;
}

bool Config::getBool(const std::string& key, bool def) const
{
    const std::string value = get(key);
    if (value.empty())
        return def;
    return !(value == "0" || value == "false");
}

int Config::getInt(const std::string& key, int def) const
{
    const std::string value = get(key);
    if (value.empty())
        return def;
    return std::stoi(value);
}

float Config::getFloat(const std::string& key, float def) const
{
    const std::string value = get(key);
    if (value.empty())
        return def;
    return std::stof(value);
}

// ---- remote settings -------------------------------------------------------

bool Config::getSettings()
{
    LogInfo(std::string("Updating config. ssl Verify: ") + (isSslVerifyPeer ? "Yes" : "No"));
    getUdidString();
    const std::string backendUrl = get(backendUrlKey);
    if (backendUrl.empty()) {
        LogError(-23, "Can't retrieve backend url. Request is not performed.");
        return false;
    }
    if (!utilities::isHttpUrl(backendUrl)) {
        LogError(-31, backendUrlRefusal(backendUrl) + ". Request is not performed.");
        return false;
    }
    std::string url = backendUrl;
    try {
        url = utilities::concatPath(backendUrl, settingsPath);
        json body = json::object();
        body["metainfo"] = prepareBiometryMetaInfo(nullptr);
        UrlRequest request;
        prepareUrlRequest(request);
        if (!request.post(url, body.dump())) {
            LogError(-25,
                "Error on request config form: '" + url + "', Error mesage:'"
                    + secretmask::forLog(request.getLogWithoutFileOnlyLines()) + "'");
            return false;
        }
        loadJSON(request.getResult());
    } catch (const std::runtime_error& e) {
        LogError(-26, "Error on request config form: '" + url + "', Error mesage:'" + e.what() + "'");
        return false;
    } catch (const std::exception& e) {
        LogError(-27, "Error on request config form: '" + url + "', Error mesage:'" + e.what() + "'");
        return false;
    }
    LogInfo("Config update is finished");
    return true;
}

bool Config::loadJSON(const std::string& text)
{
    LogInfo("Starting config loading (from JSON string).");
    LogInfo(secretmask::forLog(text));

    json document;
    try {
        document = boundedjson::parse(text);
    } catch (const json::parse_error& e) {
        // The parser quotes the token it stopped at, which may be part of a pass phrase.
        errorCode = -22;
        LogError(
            -22, "Error occurred while loading config. Error: " + secretmask::parseError(e.what(), text));
        return false;
    } catch (const boundedjson::TooDeep& e) {
        errorCode = -22;
        LogError(-22, std::string("Error occurred while loading config. Error: ") + e.what());
        return false;
    }
    if (!document.is_object())
        throw std::invalid_argument(
            "the settings answer is not a JSON object: " + std::string(document.type_name()));

    size_t keys = 0;
    size_t bytes = 0;
    savedSize(keys, bytes);
    size_t cut = 0;

    // nlohmann's object keeps its members sorted by key, which is the order
    // the members are applied in.
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string& key = it.key();
        const json& value = it.value();
        if (key == "code" || key == "data" || key == "name") {
            errorCode = -30;
            continue;
        }
        if (key == "message") {
            errorCode = -30;
            errorMsg = secretmask::forLog(value.dump(-1, ' ', false, json::error_handler_t::replace));
            LogError(-30, "Error occurred while loading config. Error: " + errorMsg);
            break;
        }
        const KnownKey* known = findKnownKey(unified(key));
        if (known != nullptr && known->source == KeySource::LocalFile) {
            LogWarning(24,
                std::string("Setting '") + known->name
                    + "' is taken from the settings file only: ignored in the backend's answer.");
            continue;
        }
        const std::string valueText = key == secretmask::passPhraseKey
            ? std::string("***")
            : secretmask::forLog(value.dump(-1, ' ', false, json::error_handler_t::replace));
        if (value.is_structured()) {
            LogError(-28, "Value is structured. Should be plain. Value: " + valueText);
            continue;
        }
        std::string plain = value.dump(-1, ' ', false, json::error_handler_t::replace);
        plain.erase(std::remove(plain.begin(), plain.end(), '"'), plain.end());
        if (!xmlStorable(key) || !xmlStorable(plain)) {
            LogWarning(23,
                "Setting refused: its key or value holds a character that App.config cannot store. Key: "
                    + json(key).dump(-1, ' ', false, json::error_handler_t::replace));
            continue;
        }
        if (!acceptableBackendUrl(unified(key), plain)) {
            LogError(-31, backendUrlRefusal(plain));
            continue;
        }
        if (!acceptablePath(unified(key), plain))
            continue;
        // Within the bounds, or no larger than before: a setting that shrinks
        // or keeps the table's size is always taken.
        const std::string name = unified(key);
        bool exists = false;
        std::string old;
        {
            std::shared_lock<std::shared_mutex> lock(entriesMutex);
            const auto found = entries.find(name);
            exists = found != entries.end();
            if (exists)
                old = found->second;
        }
        const bool saved = name != "isSaveConfig";
        const size_t newKeys = keys + (exists ? 0 : 1);
        const size_t newBytes = bytes - (exists && saved ? savedLine(name, old).size() : 0)
            + (saved ? savedLine(name, plain).size() : 0);
        const bool tooManyKeys = newKeys > maxSettingsKeys && newKeys > keys && !isKnownKey(name);
        if (tooManyKeys || (newBytes > maxSettingsFileBytes && newBytes > bytes)) {
            ++cut;
            continue;
        }
        keys = newKeys;
        bytes = newBytes;
        set(key, plain);
    }
    if (cut > 0)
        LogWarning(26,
            "Settings answer cut: " + std::to_string(cut)
                + " of its settings not taken: the settings hold at most " + std::to_string(maxSettingsKeys)
                + " keys and App.config at most " + std::to_string(maxSettingsFileBytes) + " bytes.");

    SetInternalValues();
    if (isSaveConfig)
        saveConfigFile();
    else
        LogInfo("Not save config in file.");
    if (isDebugVerboseLog)
        LogInfo("Config DebugVerboseLog ON");
    LogInfo("Config load is finished.");
    return true;
}

bool Config::acceptablePath(const std::string& key, const std::string& value)
{
    const auto entry = std::find_if(std::begin(pathKeys), std::end(pathKeys),
        [&key](const PathKey& candidate) { return key == candidate.key; });
    // Empty: no such file (the engine's own default folder for the models).
    if (entry == std::end(pathKeys) || value.empty())
        return true;
    const trustedpath::Verdict verdict = trustedpath::check(value, entry->kind);
    if (!verdict.trusted) {
        LogError(-32,
            "Setting '" + key + "' refused: " + verdict.reason + ". Keeping " + quoted(get(key))
                + ". Root reads only files and folders that no other user can change.");
        return false;
    }
    if (entry->privateKey && verdict.readableByOthers)
        LogWarning(25,
            "Setting '" + key + "': the private key " + quoted(value)
                + " can be read by every user; it should have mode 0600 or 0400.");
    return true;
}

void Config::savedSize(size_t& keys, size_t& bytes) const
{
    std::shared_lock<std::shared_mutex> lock(entriesMutex);
    keys = entries.size();
    bytes = std::char_traits<char>::length(savedHead) + std::char_traits<char>::length(savedTail);
    for (const auto& entry : entries) {
        if (entry.first != "isSaveConfig")
            bytes += savedLine(entry.first, entry.second).size();
    }
}

void Config::prepareUrlRequest(UrlRequest& request)
{
    if (get("Backend.UseClientCertificate") != "1")
        return;
    request.provideClientCertificate(get("Backend.ClientCertificatePath"),
        get("Backend.ClientPrivateKeyPath"), get(secretmask::passPhraseKey));
}

// ---- host metadata --------------------------------------------------------

std::string Config::getAppVersionString()
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (appVersionString.empty())
        appVersionString = utilities::appVersionString(BuiltIn::CompileTime, BuiltIn::GitCommitHash);
    return appVersionString;
}

std::string Config::getHostName()
{
    char buffer[65] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return std::string();
    return std::string(buffer);
}

std::string Config::getUdidString()
{
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (!udid.empty())
            return udid;
    }
    std::string value = get("MetaInfo.FallbackUDID");
    if (value.empty())
        value = getHostName();
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (udid.empty())
        udid = value;
    return udid;
}

std::string Config::getVdiLoadList(uint32_t sessionUid)
{
    const std::vector<std::string> names = vdiViewersName();
    // Root's and other users' programs are none of the backend's business.
    if (names.empty() || sessionUid == 0)
        return std::string();
    LogerInfo("Reading the process list");
    const std::string procRoot = ProcRoot();
    std::vector<processlist::Process> processes;
    if (!processlist::ofUser(procRoot, static_cast<uid_t>(sessionUid), processes)) {
        const int error = errno;
        LogerError(-24, "Couldn't read the process list: '" + procRoot + "': " + std::strerror(error));
        return std::string();
    }
    // Exact names only: the kernel's name of the process, or its executable's.
    std::string result;
    for (const auto& process : processes) {
        for (const auto& name : names) {
            if (name != process.comm && name != process.executable)
                continue;
            if (!result.empty())
                result += ";";
            result += name;
        }
    }
    return result;
}

json Config::prepareBiometryMetaInfo(json* errors)
{
    json meta = json::object();
    std::string id;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        id = udid;
    }
    if (!id.empty()) {
        meta["UDID"] = id;
    } else {
        if (errors != nullptr)
            errors->push_back("cannotGetUDID");
        meta["UDID"] = nullptr;
    }
    meta["version"] = getAppVersionString();
    return meta;
}

// ---- logging facade -------------------------------------------------------

void Config::LogerInfo(const char* pTitle, const char* pLogMsg)
{
    Config* config = me1;
    if (config != nullptr && isDebugVerboseLog)
        config->LogPrint(pTitle, 0, pLogMsg);
}

void Config::LogerInfo(std::string LogMsg)
{
    Config* config = me1;
    if (config != nullptr && isDebugVerboseLog)
        config->LogPrint(config->getTitle(), 0, LogMsg);
}

void Config::LogerError(const char* pTitle, int errorCode, const char* pLogMsg)
{
    Config* config = me1;
    if (config != nullptr && isDebugVerboseLog)
        config->LogPrint(pTitle, errorCode, pLogMsg);
}

void Config::LogerError(int errorCode, std::string LogMsg)
{
    Config* config = me1;
    if (config != nullptr && isDebugVerboseLog)
        config->LogPrint(config->getTitle(), errorCode, LogMsg);
}

void Config::LogerWriteLog()
{
    Config* config = me1;
    if (config != nullptr)
        config->writeLog();
}

extern "C" {

void LogerCInfo(const char* pTitle, const char* pLogMsg)
{
    Config::LogerInfo(pTitle, pLogMsg);
}

void LogerCError(const char* pTitle, int errorCode, const char* pLogMsg)
{
    Config::LogerError(pTitle, errorCode, pLogMsg);
}

void LogerCWriteLog()
{
    Config::LogerWriteLog();
}
}
