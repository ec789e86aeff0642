// SPDX-License-Identifier: MIT
// The feed document's parts and the feed exchange against the real test backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "biometry.h"
#include "config.h"
#include "test_backend.h"
#include "test_support.h"
#include "urlrequest.h"

using nlohmann::json;
using testsupport::LogCapture;
using testsupport::TestBackend;

namespace {

// Each test gets a fresh Config and Biometry, so unique indices start again at 1. The static
// Config fields it changes are reset on both sides of every test.
class BiometryExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Config::lockstatus = 0;
        Config::isFirstPhoto = false;
        Config::isDebugVerboseLog = true;
    }
    void TearDown() override
    {
        Config::lockstatus = 0;
        Config::isDebugVerboseLog = false;
        // Points the shared Config::me1 back at configApp, so no test leaves it aimed at a
        // fixture's Config.
        Config::me1 = &configApp;
    }

    // The feed document as the exchange expects it. Each call takes the next unique index from the
    // fixture's Biometry, so the first call in a test gives 1.
    json document()
    {
        json doc = json::object();
        doc["needBiometryData"] = 0;
        doc["errors"] = json::array();
        biometry.assignUniqueIndex(&doc);
        return doc;
    }

    // Declared before biometry, so it is constructed first and its address is valid when biometry
    // receives it.
    Config config;
    Biometry biometry { &config };
};

TEST(BiometryTest, NullSettingsStoreIsRefused)
{
    try {
        Biometry biometry(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Received null pointer of Config object");
    }
}

// Only status 1 counts as unblocked; 0 and 2 both give blocked. assignUniqueIndex counts up per
// Biometry and overwrites the "uniqueindex" key in place.
TEST(BiometryTest, StatusRecordAndUniqueIndex)
{
    Config config;
    Biometry biometry(&config);
    EXPECT_EQ(biometry.prepareBiometryStatus(1).dump(), R"({"blocked":false})");
    EXPECT_EQ(biometry.prepareBiometryStatus(0).dump(), R"({"blocked":true})");
    EXPECT_EQ(biometry.prepareBiometryStatus(2).dump(), R"({"blocked":true})");
    json doc = json::object();
    biometry.assignUniqueIndex(&doc);
    EXPECT_EQ(doc["uniqueindex"], 1);
    biometry.assignUniqueIndex(&doc);
    EXPECT_EQ(doc.dump(), R"({"uniqueindex":2})");
}

// One scripted feed exchange and what it must leave behind.
struct ExchangeCase {
    const char* name;
    std::string script; // answers of the feed service
    int result;
    // Config::lockstatus after the call. The test sets it to 7 first, so an expected 7 means the
    // answer did not change it.
    int lockstatus;
    bool firstPhoto;
    // A value of 3 where the script has one answer shows that an unusable answer is retried up to
    // three times. The backend repeats its last scripted answer.
    size_t puts; // requests the backend sees
    std::vector<const char*> logged;
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExchangeCaseTest : public BiometryExchangeTest, public ::testing::WithParamInterface<ExchangeCase> { };

TEST_P(ExchangeCaseTest, AnswerHandling)
{
    const ExchangeCase& c = GetParam();
    TestBackend::Options options;
    // The backend answers PUTs to this path from the script's list, in order.
    options.script = R"({"/biometric-auth/feed_data": )" + c.script + "}";
    TestBackend backend(options);
    // The trailing '/' checks that concatPath leaves a single slash before the service path.
    config.set("Backend.Url", backend.url() + "/");
    Config::lockstatus = 7;

    LogCapture capture;
    json doc = document();
    EXPECT_EQ(biometry.sendBiometryDataRequest(&doc), c.result);
    EXPECT_EQ(Config::lockstatus, c.lockstatus);
    EXPECT_EQ(Config::isFirstPhoto, c.firstPhoto);

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), c.puts);
    for (const auto& r : requests) {
        EXPECT_EQ(r["method"], "PUT");
        EXPECT_EQ(r["path"], "/biometric-auth/feed_data"); // one slash after a base ending in "/"
        // Every attempt carries doc.dump() of the document as it stands after the call, so a retry
        // resends the same text.
        EXPECT_EQ(r["body"], doc.dump()); // the same text on every attempt
    }
    const std::string log = capture.text(biometry.getLog());
    for (const char* line : c.logged)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The cases show the following. Only a string lockstatus is parsed: " -1x" reads as -1, a number
// leaves 7, and "abc" fails that attempt. needBiometryData 2.9 gives 2. A status of 500 with a
// readable body still counts. A body nested deeper than 64 levels is refused and retried.
INSTANTIATE_TEST_SUITE_P(Cases, ExchangeCaseTest,
    ::testing::Values(ExchangeCase { "NeedOnly", R"([{"body": {"needBiometryData": 1}}])", 1, 7, false, 1,
                          { "Ok send Biometry Request. Unique Index: 1, steps: 1, Url:'" } },
        ExchangeCase { "LockString",
            R"([{"body": {"needBiometryData": 0, "lockstatus": "1", "firstPhoto": 1}}])", 0, 1, true, 1, {} },
        ExchangeCase { "UnlockWithSpaces", R"([{"body": {"needBiometryData": 2.9, "lockstatus": " -1x"}}])",
            2, -1, false, 1, {} },
        ExchangeCase { "NumericLockIgnored", R"([{"body": {"lockstatus": 1, "needBiometryData": 1}}])", 1, 7,
            false, 1, {} },
        ExchangeCase { "MessageOnly", R"([{"body": {"message": "m"}}])", -1, 7, false, 3,
            { "; Biometry; -57; Error Send Biometry Request. Unique Index: '1', steps: 3, Url:'",
                "', Error mesage: 'm'",
                "; Biometry; -60; Error in Biometry Request. No 'needBiometryData'. Unique Index: '1', "
                "steps: 3" } },
        ExchangeCase { "EmptyBody", R"([{"body": ""}])", -1, 7, false, 1,
            { "; Biometry; -59; Error. Resive empty Request, Url:'" } },
        ExchangeCase { "NotJson", R"([{"body": "<html>"}])", -1, 7, false, 3,
            { "; Biometry; -56; Error Send Biometry Request. Unique Index: '1', steps: 3" } },
        ExchangeCase { "NotAnObject", R"([{"body": [1, 2]}])", -1, 7, false, 3, { "; Biometry; -56; " } },
        ExchangeCase { "BadLockText",
            R"([{"body": {"lockstatus": "abc", "needBiometryData": 1}}, {"body": {"needBiometryData": 1}}])",
            1, 7, false, 2, { "; Biometry; -56; Error Send Biometry Request. Unique Index: '1', steps: 1" } },
        ExchangeCase { "ServerErrorStatusStillAnswers",
            R"([{"status": 500, "body": {"needBiometryData": 0}}])", 0, 7, false, 1, {} },
        ExchangeCase { "TooDeep",
            "[{\"body\": \"" + std::string(100000, '[') + std::string(100000, ']') + "\"}]", -1, 7, false, 3,
            { "; Biometry; -56; Error Send Biometry Request. Unique Index: '1', steps: 3, Url:'",
                "', Error mesage: 'the JSON document is nested deeper than 64 levels'" } }),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

// The request goes to a port that refuses connections, so each of the three attempts fails at
// sending and is logged with its step number.
TEST_F(BiometryExchangeTest, BackendDownThreeAttempts)
{
    config.set("Backend.Url", "http://127.0.0.1:" + std::to_string(testsupport::closedPort()));
    LogCapture capture;
    json doc = document();
    EXPECT_EQ(biometry.sendBiometryDataRequest(&doc), -1);
    EXPECT_EQ(UrlRequest::LastSendError, -13);
    const std::string log = capture.text(biometry.getLog());
    for (const char* step : { "steps: 1", "steps: 2", "steps: 3" })
        EXPECT_NE(
            log.find(std::string("; Biometry; -54; Error Send Biometry Request. Unique Index: '1', ") + step),
            std::string::npos)
            << log;
    // LastSendError is static, so it is cleared here to keep the -13 from reaching later tests.
    UrlRequest::LastSendError = 0;
}

} // namespace
