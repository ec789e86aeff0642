// SPDX-License-Identifier: MIT
// The remote settings update against the real test backend: merge rules, codes, saving, secrets.
#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "knownkeys.h"
#include "test_backend.h"
#include "test_support.h"
#include "urlrequest.h"

using nlohmann::json;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::TestBackend;
using testsupport::testCertificates;
using testsupport::WorkingDir;

namespace {

// Every settings request goes to this path after Backend.Url, and the test backend's scripts are
// keyed by it.
constexpr const char* settingsPath = "/biometric-auth/settings";

// A settings object with a backend address, in a scratch layout where
// ../config/App.config is the settings file.
class RemoteSettingsTest : public ::testing::Test {
protected:
    // The comma expressions create both folders and then yield the work folder's path for cwd, so
    // the folders exist before cwd is built. This needs dir to be declared before cwd, as it is.
    RemoteSettingsTest()
        : cwd((::mkdir(dir.file("config").c_str(), 0755), ::mkdir(dir.file("work").c_str(), 0755),
            dir.file("work")))
    {
    }
    void SetUp() override
    {
        // Points the shared settings pointer at this test's object; TearDown points it back at
        // configApp so no later test uses this destroyed local.
        Config::me1 = &config;
        config.set("Debug.VerboseLog", "1");
        config.set("MetaInfo.FallbackUDID", "host-42");
        // Puts the verbose log and fallback UDID into force before each test, since the log checks
        // depend on verbose lines.
        config.SetInternalValues();
        // Static, so a failed request in an earlier test would otherwise show through.
        UrlRequest::LastSendError = 0;
    }
    void TearDown() override
    {
        // These statics outlive the fixture, so each one a test may change goes back to the value
        // the other tests expect.
        Config::me1 = &configApp;
        Config::isSslVerifyPeer = true;
        Config::isDebugVerboseLog = false;
        Config::isSaveConfig = false;
        Config::errorCode = 0;
        Config::maxNumBadFrame = 30;
        UrlRequest::LastSendError = 0;
    }

    // Renders this object's log through the capture. logged searches it again on every call, so it
    // also sees lines added since the last check.
    std::string log() { return capture.text(config.getLog()); }
    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

    ScratchDir dir;
    WorkingDir cwd;
    Config config;
    testsupport::LogCapture capture;
};

TEST_F(RemoteSettingsTest, PostsTheMetadataAndMergesTheAnswer)
{
    // One answer covers a renamed key, a boolean, a string with escaped quotes, a float, a null
    // and a semicolon list, so each conversion of the merge runs in one request.
    TestBackend backend({ false, "server", false,
        R"({"/biometric-auth/settings": [{"body": {"feed_interval": 7, "Debug.ForceSendBiometry": true,
                             "quoted": "say \"hi\"", "ratio": 2.5, "nothing": null, "vdiViewersName": "a;b"}}]})" });
    config.set("Backend.Url", backend.url() + "/");
    config.set("untouched", "kept");
    ASSERT_TRUE(config.getSettings());

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    // The base URL ends in a slash here, and the path sent must still hold a single one.
    EXPECT_EQ(requests[0]["path"], settingsPath); // one slash between base and path
    EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
    const json body = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body,
        json({ { "metainfo", { { "UDID", "host-42" }, { "version", config.getAppVersionString() } } } }));
    // Compared with the dumped text as well as the parsed value, which pins the body to compact
    // JSON.
    EXPECT_EQ(requests[0]["body"], body.dump()); // compact

    // The answer's feed_interval is stored as feedInterval, and the timer field holds it times
    // 1000: 7 gives 7000.
    EXPECT_EQ(config.get("feedInterval"), "7");
    EXPECT_EQ(Config::biometryTimerInterval, 7000);
    EXPECT_EQ(config.get("Debug.ForceSendBiometry"), "true");
    EXPECT_TRUE(Config::IsDebugForceSendBiometry);
    EXPECT_EQ(config.get("quoted"), "say \\hi\\"); // quotes removed, the escaping backslashes stay
    EXPECT_EQ(config.get("ratio"), "2.5");
    EXPECT_EQ(config.get("nothing"), "null");
    // "a;b" is split at the semicolon into two viewer names.
    EXPECT_EQ(Config::vdiViewersName(), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(config.get("untouched"), "kept");
    EXPECT_TRUE(logged("; Config; 0; Not save config in file."));
    EXPECT_TRUE(logged("; Config; 0; Config DebugVerboseLog ON"));
    EXPECT_TRUE(logged("; Config; 0; Config update is finished"));
    // Without isSaveConfig nothing is written, so the settings file is not even created.
    EXPECT_NE(::access("../config/App.config", F_OK), 0); // nothing saved
}

// Pairs one scripted answer with its expected result: getSettings' return, a log fragment that
// must appear, and key values afterwards. An empty expected value stands for a key that was not
// stored.
struct AnswerCase {
    const char* name;
    std::string answer; // a script entry for the settings path
    bool result;
    const char* logged;
    std::vector<std::pair<std::string, std::string>> stored; // key, value after the update
};

// Makes gtest print the case's name in messages instead of the struct's bytes.
void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

// A settings answer nested `levels` deep, sent as raw text (the test
// backend's own JSON reader would not take it as a document).
std::string deepAnswer(
    const std::string& open, const std::string& inner, const std::string& close, int levels = 100000)
{
    // Reserved up front: with the default 100000 levels and one-character brackets, the text is
    // about 200000 characters.
    std::string text;
    text.reserve((open.size() + close.size()) * levels + inner.size());
    for (int i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += close;
    // The nested text goes in as a JSON string, so the backend sends it unparsed as the body.
    return R"({"body": )" + json(text).dump() + "}";
}

std::string nested(int levels)
{
    // For example, nested(3) gives "[[[]]]".
    return std::string(levels, '[') + std::string(levels, ']');
}

class SettingsAnswerTest : public RemoteSettingsTest, public ::testing::WithParamInterface<AnswerCase> { };

TEST_P(SettingsAnswerTest, AppliesOrReportsWithItsCode)
{
    const AnswerCase& c = GetParam();
    TestBackend backend(
        { false, "server", false, std::string(R"({"/biometric-auth/settings": [)") + c.answer + "]}" });
    config.set("Backend.Url", backend.url());
    // numLogsDay shows whether the merge reached a key. nested shows that a structured value
    // leaves the old one in place.
    config.set("numLogsDay", "5");
    config.set("nested", "old");
    EXPECT_EQ(config.getSettings(), c.result);
    EXPECT_TRUE(logged(c.logged)) << log();
    for (const auto& kv : c.stored)
        EXPECT_EQ(config.get(kv.first), kv.second) << kv.first;
}

// Across the cases, an empty or non-JSON body still returns true, logs -22 and changes nothing. An
// array answer or an unconvertible number returns false with -27. An HTTP 500 status is ignored
// and its body merged. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsAnswerTest,
    ::testing::Values(
        // "Backend.Url" sorts before "message" and is applied; "numLogsDay" comes after it and is not.
        AnswerCase { "ErrorMessageStopsTheMerge",
            R"({"body": {"message": "no such host", "code": 404, "Backend.Url": "http://127.0.0.1:1",
                       "numLogsDay": 9, "name": "NotFound", "data": null}})",
            true, "; Config; -30; Error occurred while loading config. Error: \"no such host\"",
            { { "Backend.Url", "http://127.0.0.1:1" }, { "numLogsDay", "5" }, { "code", "" },
                { "name", "" } } },
        AnswerCase { "StructuredValuesAreSkipped",
            R"({"body": {"nested": {"a": 1}, "list": [1, 2], "flat": 1}})", true,
            "; Config; -28; Value is structured. Should be plain. Value: {\"a\":1}",
            { { "nested", "old" }, { "list", "" }, { "flat", "1" } } },
        AnswerCase { "ArrayAnswerIsRejected", R"({"body": [{"numLogsDay": 9}]})", false,
            "; Config; -27; Error on request config form: '", { { "numLogsDay", "5" } } },
        AnswerCase { "EmptyBody", R"({"body": ""})", true,
            "; Config; -22; Error occurred while loading config. Error: ", { { "numLogsDay", "5" } } },
        AnswerCase { "NotJson", R"({"status": 502, "body": "<html>Bad gateway</html>"})", true,
            "; Config; -22; Error occurred while loading config. Error: ", { { "numLogsDay", "5" } } },
        AnswerCase { "StatusIsNotExamined", R"({"status": 500, "body": {"numLogsDay": 9}})", true,
            "; Config; 0; Config load is finished.", { { "numLogsDay", "9" } } },
        AnswerCase { "UnconvertibleNumber", R"({"body": {"numLogsDay": "many"}})", false,
            "; Config; -27; Error on request config form: '", { { "numLogsDay", "many" } } },
        // Refused before anything walks them: the library's dump recurses per level.
        AnswerCase { "TooDeepArrays", deepAnswer("[", "", "]"), true,
            "; Config; -22; Error occurred while loading config. Error: the JSON document is nested deeper "
            "than 64 levels",
            { { "numLogsDay", "5" } } },
        AnswerCase { "TooDeepObjects", deepAnswer("{\"numLogsDay\":", "1", "}", 40000), true,
            "; Config; -22; Error occurred while loading config. Error: the JSON document is nested deeper "
            "than 64 levels",
            { { "numLogsDay", "5" } } },
        AnswerCase { "DeepButWithinTheBound", R"({"body": {"numLogsDay": 8, "nested": )" + nested(60) + "}}",
            true, "; Config; -28; Value is structured. Should be plain. Value: [[[[",
            { { "numLogsDay", "8" } } },
        AnswerCase { "ControlCharacterInKey",
            R"({"body": {"numLogsDay": 8, "bad\u0000key": 1, "bell\u0007": 1}})", true,
            "; Config; 23; Setting refused: its key or value holds a character that App.config cannot store. "
            "Key: \"bad\\u0000key\"",
            { { "numLogsDay", "8" }, { std::string("bad\0key", 7), "" }, { "bell\a", "" } } }),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(RemoteSettingsTest, ErrorAnswerSetsTheErrorFields)
{
    // A structured message is kept as compact JSON in errorMsg, with -30, and the call still
    // succeeds. A body that does not parse returns false with -22.
    ASSERT_TRUE(config.loadJSON(R"({"message": {"text": "m"}})"));
    EXPECT_EQ(Config::errorCode, -30);
    EXPECT_EQ(Config::errorMsg, "{\"text\":\"m\"}");
    EXPECT_FALSE(config.loadJSON("{"));
    EXPECT_EQ(Config::errorCode, -22);
}

TEST_F(RemoteSettingsTest, NoRequestWithoutBackendOrWhenItIsDown)
{
    config.set("Backend.Url", "");
    EXPECT_FALSE(config.getSettings());
    EXPECT_TRUE(logged("; Config; -23; Can't retrieve backend url. Request is not performed."));

    // Nothing answers at this port, so the connection itself fails. UrlRequest logs -13 and keeps
    // it in LastSendError, and the update adds -25 with the full URL.
    const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::closedPort());
    config.set("Backend.Url", url);
    EXPECT_FALSE(config.getSettings());
    EXPECT_TRUE(logged("; UrlRequest; -13; Error occurred while requesting (post) url. Error: "));
    EXPECT_TRUE(
        logged("; Config; -25; Error on request config form: '" + url + settingsPath + "', Error mesage:'"));
    EXPECT_EQ(UrlRequest::LastSendError, -13);
}

TEST_F(RemoteSettingsTest, SavesTheMergedSettingsOnlyWhenAllowed)
{
    TestBackend backend(
        { false, "server", false, R"({"/biometric-auth/settings": [{"body": {"numLogsDay": 4}}]})" });
    config.set("Backend.Url", backend.url());
    // An empty settings file, which the first answer must leave byte for byte, since that answer
    // lacks isSaveConfig.
    testsupport::writeFile("../config/App.config", "<appSettings>\n</appSettings>");

    ASSERT_TRUE(config.getSettings());
    EXPECT_EQ(readFile("../config/App.config"), "<appSettings>\n</appSettings>");
    EXPECT_TRUE(logged("; Config; 0; Not save config in file."));

    // isSaveConfig in the answer turns saving on for this merge, but the flag itself is not
    // written to the file.
    backend.setScript(R"({"/biometric-auth/settings": [{"body": {"numLogsDay": 6, "isSaveConfig": "1"}}]})");
    ASSERT_TRUE(config.getSettings());
    const std::string saved = readFile("../config/App.config");
    EXPECT_NE(saved.find("   <add key=\"numLogsDay\" value=\"6\" />\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("isSaveConfig"), std::string::npos);
    EXPECT_TRUE(logged("; Config; 0; Save config: ../config/App.config"));
}

TEST_F(RemoteSettingsTest, ClientCertificateOnlyWhenSwitchedOnWithOne)
{
    TestBackend backend({ true, "server", true, "" });
    const auto& certs = testCertificates();
    config.set("Backend.Url", backend.url());
    config.set("Backend.isSslVerifyPeer", "0");
    config.set("Backend.ClientCertificatePath", certs.path("client.crt"));
    config.set("Backend.ClientPrivateKeyPath", certs.path("client.key"));
    config.set("Backend.ClientPrivateKeyPassword", certs.passPhrase);
    // Only the exact text "1" turns the certificate on; "true" and "yes" count as off. So one
    // round of four returns true, and the single recorded request carried a client certificate.
    for (const char* flag : { "true", "yes", "0", "1" }) {
        SCOPED_TRACE(flag);
        config.set("Backend.UseClientCertificate", flag);
        config.SetInternalValues();
        EXPECT_EQ(config.getSettings(), std::string(flag) == "1");
    }
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]["client_cert"]);
}

// The pass phrase in use and one the backend sends reach no log line and no
// standard output, whatever shape the answer takes.
TEST_F(RemoteSettingsTest, PassPhraseReachesNoLogText)
{
    TestBackend backend({ true, "server", true, "" });
    const auto& certs = testCertificates();
    const std::string newPass = "n3w-Pass-Phrase";
    config.set("Backend.Url", backend.url());
    config.set("Backend.isSslVerifyPeer", "0");
    config.set("Backend.UseClientCertificate", "1");
    config.set("Backend.ClientCertificatePath", certs.path("client.crt"));
    config.set("Backend.ClientPrivateKeyPath", certs.path("client.key"));
    config.set("Backend.ClientPrivateKeyPassword", certs.passPhrase);
    config.set("isSaveConfig", "1");
    config.SetInternalValues();

    const std::vector<std::string> answers = {
        R"({"body": {"Backend.ClientPrivateKeyPassword": ")" + newPass + R"(", "numLogsDay": 3}})",
        R"({"body": "{\"Backend.ClientPrivateKeyPassword\": \")" + newPass + R"(\", \"x\": }"})",
        R"({"body": "{\"Backend.ClientPrivateKeyPassword\": )" + newPass + R"(}"})",
        R"({"body": {"Backend.ClientPrivateKeyPassword": {"v": ")" + newPass + R"("}}})",
        R"({"body": "{\"Backend.\\u0043lientPrivateKeyPassword\": \")" + newPass + R"(\"}"})",
        // Quoted by the error lines: a structured value, an error message, a parse error.
        R"({"body": {"x": {"y": [{"Backend.ClientPrivateKeyPassword": "n3w-in-structured"}]}}})",
        R"({"body": {"message": {"Backend.ClientPrivateKeyPassword": "n3w-in-message"}}})",
        R"({"body": {"message": "the key is now )" + certs.passPhrase + R"("}})",
        R"({"body": "{\"a\": )" + certs.passPhrase + R"(}"})",
    };
    // Stdout logging is turned on and captured, so the check also covers the console copy of the
    // log.
    Config::isLogStdout = true;
    testing::internal::CaptureStdout();
    for (const auto& answer : answers) {
        backend.setScript(std::string(R"({"/biometric-auth/settings": [)") + answer + "]}");
        // The certificate keeps working with the pass phrase in use.
        config.set("Backend.ClientPrivateKeyPassword", certs.passPhrase);
        EXPECT_TRUE(config.getSettings()) << answer;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    Config::isLogStdout = false;

    const std::string text = log() + out;
    // The masked forms must appear: the lines that would carry a phrase were written with *** in
    // its place.
    EXPECT_NE(text.find("setupClientCertificate SslKeyP: '***'"), std::string::npos);
    EXPECT_NE(text.find("\"Backend.ClientPrivateKeyPassword\":\"***\""), std::string::npos) << text;
    EXPECT_EQ(text.find(certs.passPhrase), std::string::npos) << text;
    EXPECT_EQ(text.find(newPass), std::string::npos) << text;
    EXPECT_EQ(text.find("n3w"), std::string::npos) << text; // not even the parser's quote of a token
    // Every answer got its request, so no early failure can hide a phrase that never reached the
    // log.
    EXPECT_EQ(backend.requests().size(), answers.size());
}

TEST_F(RemoteSettingsTest, OnlyHttpBackendAddressesAreTakenOrUsed)
{
    TestBackend backend({ false, "server", false, "" });
    config.set("Backend.Url", backend.url());
    // Each address is a non-http scheme or has no scheme at all. Each is refused with -31, the
    // address in force stays, and the rest of the answer is still merged.
    for (const std::string& url : { std::string("file:///etc/shadow"),
             std::string("gopher://127.0.0.1:70/_x"), std::string("dict://127.0.0.1:11211/stats"),
             std::string("ftp://127.0.0.1/"), std::string("127.0.0.1:1") }) {
        SCOPED_TRACE(url);
        backend.setScript(R"({"/biometric-auth/settings": [{"body": {"Backend.Url": )" + json(url).dump()
            + R"(, "numLogsDay": 6}}]})");
        ASSERT_TRUE(config.getSettings());
        EXPECT_TRUE(logged(
            "; Config; -31; Backend.Url refused: only http and https URLs are allowed. Value: '" + url + "'"))
            << log();
        EXPECT_EQ(config.get("Backend.Url"), backend.url());
        EXPECT_EQ(config.get("numLogsDay"), "6");
    }
    const size_t seen = backend.requests().size();
    // A value that got in by another way is still never requested.
    for (const char* url : { "file:///etc/passwd", "dict://127.0.0.1:1/" }) {
        config.set("Backend.Url", url);
        EXPECT_FALSE(config.getSettings());
        EXPECT_TRUE(logged(
            std::string("; Config; -31; Backend.Url refused: only http and https URLs are allowed. Value: '")
            + url + "'. Request is not performed."))
            << log();
        UrlRequest request;
        EXPECT_FALSE(request.put(url, "{}"));
        EXPECT_EQ(UrlRequest::LastSendError, -13);
        EXPECT_NE(capture.text(request.getLog()).find("Error: only http and https URLs are allowed"),
            std::string::npos);
    }
    // No request reached the backend in the second loop.
    EXPECT_EQ(backend.requests().size(), seen);
}

TEST_F(RemoteSettingsTest, SettingsFileRefusesOtherSchemes)
{
    testsupport::writeFile("../config/App.config",
        "<appSettings>\n   <add key=\"Backend.Url\" value=\"file:///etc/shadow\" />\n"
        "   <add key=\"numLogsDay\" value=\"3\" />\n</appSettings>");
    // A second object loads ../config/App.config; the refused Backend.Url is left empty while the
    // other entries load.
    Config fresh;
    ASSERT_TRUE(fresh.loadXMLFile());
    EXPECT_EQ(fresh.get("Backend.Url"), "");
    EXPECT_EQ(fresh.get("numLogsDay"), "3");
    EXPECT_NE(capture.text(fresh.getLog())
                  .find("; Config; -31; Backend.Url refused: only http and https URLs are "
                        "allowed. Value: 'file:///etc/shadow'"),
        std::string::npos);
    // Points the shared pointer back at the fixture's object, so it is not left on fresh, which
    // ends with the test.
    Config::me1 = &config;
}

TEST_F(RemoteSettingsTest, WhatIsSavedAlwaysLoadsAgain)
{
    // The answer holds a NUL, control characters, XML specials, a newline in a key, U+FFFF and an
    // accented key. What App.config cannot hold is refused with 23, and the rest is saved.
    TestBackend backend({ false, "server", false,
        R"({"/biometric-auth/settings": [{"body": {"isSaveConfig": "1", "numLogsDay": 4, "nul\u0000": "x",
            "value": "a\u0000b\u001f<&\"'>\ttab", "key\nline": "v", "nonchar\uffff": "x", "ok\u00e9": "\u00e9"}}]})" });
    config.set("Backend.Url", backend.url());
    ASSERT_TRUE(config.getSettings());
    EXPECT_TRUE(logged("; Config; 0; Save config: ../config/App.config")) << log();
    EXPECT_TRUE(logged("; Config; 23; Setting refused: ")) << log();

    Config loaded;
    // The saved file must load again, which holds only because unstorable keys and values were
    // refused rather than written.
    ASSERT_TRUE(loaded.loadXMLFile()) << capture.text(loaded.getLog());
    Config::me1 = &config;
    EXPECT_EQ(loaded.get("numLogsDay"), "4");
    EXPECT_EQ(loaded.get("value"), config.get("value"));
    EXPECT_EQ(loaded.get("key\nline"), "v");
    EXPECT_EQ(loaded.get("ok\u00e9"), "\u00e9"); // the escape as the merge stores it
    // Both refused keys are missing after reloading.
    EXPECT_EQ(loaded.get(std::string("nul\0", 4)), "");
    EXPECT_EQ(loaded.get("nonchar\xEF\xBF\xBF"), "");
}

// How many times text occurs in the log.
size_t occurrences(const std::string& log, const std::string& text)
{
    // Searching again from at + 1 also counts overlapping occurrences.
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

// Every key the backend may not set is refused from an answer: the settings
// file's value stays, the answer's is never saved, and the refusal is said
// once for the key. The keys the backend may set are taken.
TEST_F(RemoteSettingsTest, KeysOfTheSettingsFileOnlyAreRefusedFromAnAnswer)
{
    ScratchDir models;
    const auto& certs = testCertificates();
    std::set<std::string> localOnly;
    json answer = json::object();
    std::vector<std::pair<std::string, std::string>> expected;
    // A LocalFile key gets 2048 locally and 4096 in the answer. Any other key gets a value of its
    // default's kind: "1" for on or off, "5" for all digits (an empty default too, since
    // find_first_not_of finds nothing), otherwise "text".
    for (const KnownKey* key = knownKeysBegin(); key != knownKeysEnd(); ++key) {
        const std::string name = key->name;
        const std::string text = key->defaultText;
        if (key->source == KeySource::LocalFile) {
            localOnly.insert(name);
            config.set(name, "2048"); // as the settings file gave it
            answer[name] = "4096";
            expected.emplace_back(name, "2048");
            continue;
        }
        std::string value = text == "on" || text == "off"               ? "1"
            : text.find_first_not_of("0123456789") == std::string::npos ? "5"
                                                                        : "text";
        // These keys are checked by the merge, so they get values that pass: an http address, an
        // existing folder and the test certificate files.
        if (name == "Backend.Url")
            value = "http://127.0.0.1:1";
        else if (name == "faceEngine.dataPath")
            value = models.path();
        else if (name == "Backend.ClientCertificatePath")
            value = certs.path("client.crt");
        else if (name == "Backend.ClientPrivateKeyPath")
            value = certs.path("client.key");
        answer[name] = value;
        expected.emplace_back(name, value);
    }
    // The keys of our own: test hooks and the limits that guard against the backend.
    EXPECT_EQ(localOnly,
        (std::set<std::string> { "Backend.ConnectTimeout", "Backend.RequestTimeout", "Backend.MaxAnswerSize",
            "Debug.FrameFiles" }));
    answer["isSaveConfig"] = "1";
    // The alias sets feedInterval to 6, overriding the "5" listed for it; the loop below expects 6
    // there.
    answer["feed_interval"] = "6"; // the alias of a key the backend may set
    config.SetInternalValues();

    // Each local-only key must keep 2048 and log its refusal exactly once, and no other key may
    // log one.
    ASSERT_TRUE(config.loadJSON(answer.dump()));
    const std::string text = log();
    for (const auto& kv : expected) {
        EXPECT_EQ(config.get(kv.first), kv.first == "feedInterval" ? "6" : kv.second) << kv.first;
        const std::string refusal = "; Config; 24; Setting '" + kv.first
            + "' is taken from the settings file only: ignored in the backend's answer.";
        EXPECT_EQ(occurrences(text, refusal), localOnly.count(kv.first)) << kv.first;
    }
    // The answer's isSaveConfig makes the merge save, and local-only keys must go to the file with
    // the settings file's 2048.
    const std::string saved = readFile("../config/App.config");
    for (const auto& key : localOnly) {
        EXPECT_NE(saved.find("<add key=\"" + key + "\" value=\"2048\" />"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("<add key=\"" + key + "\" value=\"4096\" />"), std::string::npos) << saved;
    }

    // Back to the defaults for the tests after this one.
    for (const auto& kv : expected)
        config.set(kv.first, "");
    config.SetInternalValues();
}

// faceEngine.dataPath and the client certificate's files, from the settings
// file or the backend: a path another user could change is refused with its
// reason, and the value in force stays.
TEST_F(RemoteSettingsTest, PathsRootReadsMustBeOutOfOtherUsersReach)
{
    ScratchDir root;
    // Set to 0755 so the parent folder is not the reason for any refusal below.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string models = root.file("models");
    const std::string planted = root.file("planted");
    const std::string openKey = root.file("open.key");
    ::mkdir(models.c_str(), 0755);
    ::mkdir(planted.c_str(), 0700);
    // Widened with chmod because the mode given to mkdir is narrowed by the umask.
    ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
    testsupport::writeFile(openKey, "key");
    ASSERT_EQ(::chmod(openKey.c_str(), 0644), 0);
    const auto& certs = testCertificates();

    // The settings file names a world-writable models folder, the test certificate and a
    // world-readable key.
    testsupport::writeFile("../config/App.config",
        "<appSettings>\n   <add key=\"faceEngine.dataPath\" value=\"" + planted
            + "\" />\n   <add key=\"Backend.ClientCertificatePath\" value=\"" + certs.path("client.crt")
            + "\" />\n   <add key=\"Backend.ClientPrivateKeyPath\" value=\"" + openKey
            + "\" />\n</appSettings>");
    {
        Config fresh;
        ASSERT_TRUE(fresh.loadXMLFile());
        Config::me1 = &config;
        const std::string text = capture.text(fresh.getLog());
        // The writable folder is refused with -32 and left empty. The readable key is taken, with
        // only the warning 25.
        EXPECT_EQ(fresh.get("faceEngine.dataPath"), "");
        EXPECT_NE(text.find("; Config; -32; Setting 'faceEngine.dataPath' refused: the folder '" + planted
                      + "' can be written by users other than its owner (mode 0777). Keeping ''."),
            std::string::npos)
            << text;
        EXPECT_EQ(fresh.get("Backend.ClientCertificatePath"), certs.path("client.crt"));
        EXPECT_EQ(fresh.get("Backend.ClientPrivateKeyPath"), openKey);
        EXPECT_NE(text.find("; Config; 25; Setting 'Backend.ClientPrivateKeyPath': the private key '"
                      + openKey + "' can be read by every user; it should have mode 0600 or 0400."),
            std::string::npos)
            << text;
    }

    config.set("faceEngine.dataPath", models);
    config.set("Backend.ClientCertificatePath", certs.path("client.crt"));
    config.set("Backend.ClientPrivateKeyPath", certs.path("client.key"));
    // Each entry gives a key, a value that must be refused, and part of the reason logged for it.
    const struct {
        const char* key;
        std::string value;
        std::string reason;
    } refused[] = {
        { "faceEngine.dataPath", planted,
            "the folder '" + planted + "' can be written by users other than its owner" },
        { "faceEngine.dataPath", root.file("missing"),
            "'" + root.file("missing") + "': No such file or directory" },
        { "faceEngine.dataPath", certs.path("client.crt"), "is not a folder" },
        { "Backend.ClientCertificatePath", root.path(), "is not a regular file" },
        { "Backend.ClientPrivateKeyPath", "/dev/null", "'/dev/null' is not a regular file" },
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.value);
        const std::string before = config.get(r.key);
        // The refused path comes with numLogsDay, which shows the refusal drops only its own key.
        ASSERT_TRUE(config.loadJSON(json({ { r.key, r.value }, { "numLogsDay", 6 } }).dump()));
        EXPECT_EQ(config.get(r.key), before);
        EXPECT_EQ(config.get("numLogsDay"), "6");
        EXPECT_TRUE(logged("; Config; -32; Setting '" + std::string(r.key) + "' refused: ")) << log();
        EXPECT_TRUE(logged(r.reason)) << log();
        EXPECT_TRUE(logged(". Keeping '" + before
            + "'. Root reads only files and folders that no other user can "
              "change."));
        // Emptied so the next round's check for 6 cannot pass on this round's value.
        config.set("numLogsDay", "");
    }
    // An empty value is no file at all: taken as it is.
    ASSERT_TRUE(config.loadJSON(R"({"faceEngine.dataPath": ""})"));
    EXPECT_EQ(config.get("faceEngine.dataPath"), "");
}

// An answer cannot grow the settings without bound: new keys stop at the key
// bound, values at the saved file's bound, with one warning for each answer
// that was cut; what does not grow the table is still taken.
TEST_F(RemoteSettingsTest, AnAnswerCannotGrowTheSettingsWithoutBound)
{
    // Saving is on, so the bound on App.config's size applies to each merge.
    config.set("isSaveConfig", "1");
    config.SetInternalValues();
    const std::string cut = "; Config; 26; Settings answer cut: ";
    for (int round = 0; round < 3; ++round) {
        json answer = json::object();
        // 250 values of 4096 characters, about 1 MB per answer, are far beyond the file bound, so
        // each answer is cut and logs one warning.
        for (int i = 0; i < 250; ++i)
            answer["x" + std::to_string(round) + "-" + std::to_string(i)] = std::string(4096, 'v');
        answer["numLogsDay"] = 4 + round; // a known key: taken whatever the bounds
        ASSERT_TRUE(config.loadJSON(answer.dump()));
        EXPECT_EQ(config.get("numLogsDay"), std::to_string(4 + round));
        EXPECT_EQ(occurrences(log(), cut), static_cast<size_t>(round + 1)) << log();
    }
    // 219 is the first answer's count: its 31 long values that were taken bring the file near
    // 131072 bytes. Later answers, of which nothing fits, report more.
    EXPECT_TRUE(logged(cut
        + "219 of its settings not taken: the settings hold at most 256 keys and App.config "
          "at most 131072 bytes."))
        << log();
    const std::string saved = readFile("../config/App.config");
    EXPECT_LE(saved.size(), 131072u);
    EXPECT_GT(saved.size(), 120000u);
    EXPECT_EQ(saved.find("x1-"), std::string::npos); // nothing of the later answers fitted
    EXPECT_NE(saved.find("x0-0"), std::string::npos);

    // Many small keys: bounded by their number.
    for (int round = 0; round < 2; ++round) {
        json answer = json::object();
        for (int i = 0; i < 300; ++i)
            answer["k" + std::to_string(round) + "-" + std::to_string(i)] = "1";
        // Emptying one earlier long value each round frees file space, so these 300 short keys are
        // stopped by the 256-key bound, not by size.
        config.set("x0-" + std::to_string(round), "");
        ASSERT_TRUE(config.loadJSON(answer.dump()));
    }
    Config loaded;
    // The file written under both bounds must still load.
    ASSERT_TRUE(loaded.loadXMLFile());
    Config::me1 = &config;
    EXPECT_LE(loaded.get("numLogsDay"), "6");
    // A key that is there already may take a shorter value.
    ASSERT_TRUE(config.loadJSON(R"({"x0-1": "short"})"));
    EXPECT_EQ(config.get("x0-1"), "short");
}

} // namespace
