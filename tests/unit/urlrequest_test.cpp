// SPDX-License-Identifier: MIT
// UrlRequest against the real test backend: verbs, headers, TLS, client certificates, timeouts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "config.h"
#include "test_backend.h"
#include "test_support.h"
#include "urlrequest.h"

using testsupport::TestBackend;
using testsupport::testCertificates;

namespace {

// Every test gets its own settings object as the one UrlRequest reads the
// timeouts from, and leaves the process-wide settings as it found them.
class UrlRequestTest : public ::testing::Test {
protected:
    // Config::me1 points at the fixture's own Config, so config.set in a test reaches the settings
    // UrlRequest reads. TearDown points it back at configApp before this object is destroyed.
    void SetUp() override
    {
        Config::me1 = &config;
        // isSslVerifyPeer is process-wide. Tests that turn it off rely on TearDown to turn it back
        // on.
        Config::isSslVerifyPeer = true;
        // Verbose logging is on so that the lines these tests search for are written.
        Config::isDebugVerboseLog = true;
        // LastSendError is static and shared by every request. It is zeroed so that a failure in
        // one test does not show up in the next.
        UrlRequest::LastSendError = 0;
    }
    void TearDown() override
    {
        Config::me1 = &configApp;
        Config::isSslVerifyPeer = true;
        Config::isDebugVerboseLog = false;
        UrlRequest::LastSendError = 0;
    }

    void useClientCertificate(UrlRequest& request, const std::string& passPhrase)
    {
        const auto& certs = testCertificates();
        request.provideClientCertificate(certs.path("client.crt"), certs.path("client.key"), passPhrase);
    }

    Config config;
    // Built with the fixture, before the test body runs, so its offset marks where the day's log
    // ended when the test started.
    testsupport::LogCapture capture;
};

TEST_F(UrlRequestTest, UnreachableHostFailsWith13)
{
    UrlRequest request;
    EXPECT_FALSE(
        request.post("http://127.0.0.1:" + std::to_string(testsupport::closedPort()) + "/x", "{\"a\":1}"));
    // A post to a port with nothing listening fails the send and leaves -13.
    EXPECT_EQ(UrlRequest::LastSendError, -13);
    EXPECT_EQ(request.getResult(), "");
    // request.getLog() supplies what the request's logger still holds, so lines that were flushed
    // and lines still buffered are both searched.
    const std::string log = capture.text(request.getLog());
    EXPECT_NE(
        log.find("; UrlRequest; -13; Error occurred while requesting (post) url. Error: "), std::string::npos)
        << log;
    // After a failed transfer, no "finished" line is logged.
    EXPECT_EQ(log.find("The post request is finished."), std::string::npos);
}

TEST_F(UrlRequestTest, ServerErrorStatusIsACompletedTransfer)
{
    TestBackend backend({ false, "server", false, R"({"/f": [{"status": 500, "body": "broken {"}]})" });
    // Status 500 still counts as a completed transfer. put returns true and resets LastSendError
    // to 0.
    UrlRequest::LastSendError = -13; // a failed send before; the next one resets it
    UrlRequest request;
    EXPECT_TRUE(request.put(backend.url() + "/f", "{}"));
    EXPECT_EQ(UrlRequest::LastSendError, 0);
    // The body comes back as it is, even though it is not valid JSON.
    EXPECT_EQ(request.getResult(), "broken {");
    const std::string log = capture.text(request.getLog());
    EXPECT_NE(log.find("; UrlRequest; 0; With response body: 'broken {'"), std::string::npos) << log;
    EXPECT_NE(log.find("; UrlRequest; 0; The put request is finished."), std::string::npos) << log;
}

TEST_F(UrlRequestTest, WireFormOfTheVerbs)
{
    TestBackend backend;
    // Cyrillic letters take two bytes each in UTF-8, so the expected Content-Length, body.size(),
    // counts bytes rather than characters.
    const std::string body = "{\"name\":\"Пётр\"}"; // more bytes than characters
    struct Case {
        bool put;
        std::string body;
        const char* method;
    };
    // A post with an empty body goes out as GET, while a put with an empty body stays PUT.
    const std::vector<Case> cases
        = { { true, body, "PUT" }, { false, body, "POST" }, { false, "", "GET" }, { true, "", "PUT" } };
    for (const auto& c : cases) {
        UrlRequest request;
        EXPECT_TRUE(
            c.put ? request.put(backend.url() + "/w", c.body) : request.post(backend.url() + "/w", c.body));
    }
    // The backend records the requests in the order they arrived, one record per case.
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].method + std::string(" with body '") + cases[i].body + "'");
        const auto& r = requests[i];
        EXPECT_EQ(r["method"], cases[i].method);
        EXPECT_EQ(r["path"], "/w");
        EXPECT_EQ(r["body"], cases[i].body);
        if (cases[i].body.empty()) {
            EXPECT_FALSE(r["headers"].contains("Content-Type"));
            // Without a body, no Content-Type is sent, and any Content-Length that is sent is 0.
            EXPECT_FALSE(r["headers"].contains("Content-Length") && r["headers"]["Content-Length"] != "0");
        } else {
            EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
            EXPECT_EQ(r["headers"]["Content-Length"], std::to_string(cases[i].body.size()));
        }
    }
}

TEST_F(UrlRequestTest, GetNeverTouchesLastSendError)
{
    TestBackend backend({ false, "server", false, R"({"/g": [{"body": "got"}]})" });
    UrlRequest::LastSendError = -12;
    UrlRequest request;
    EXPECT_TRUE(request.request(backend.url() + "/g"));
    EXPECT_EQ(request.getResult(), "got");
    // This failing GET logs -11 but leaves LastSendError at the -12 set above, because only put
    // and post change it.
    EXPECT_FALSE(request.request("http://127.0.0.1:" + std::to_string(testsupport::closedPort())));
    EXPECT_EQ(UrlRequest::LastSendError, -12);
    EXPECT_NE(capture.text(request.getLog())
                  .find("; UrlRequest; -11; Error occurred while requesting url. Error: "),
        std::string::npos);
    // Only the successful GET reached the backend.
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0]["method"], "GET");
}

TEST_F(UrlRequestTest, PeerVerificationDecidesOnASelfSignedServer)
{
    TestBackend backend({ true, "selfsigned", false, "" });
    struct Case {
        bool verify;
        bool accepted;
    };
    // With verification on, the self-signed certificate is refused before any request is recorded.
    // With it off, the post goes through, which is why the backend holds exactly one request.
    for (const Case c : { Case { true, false }, Case { false, true } }) {
        SCOPED_TRACE(c.verify ? "verification on" : "verification off");
        Config::isSslVerifyPeer = c.verify;
        UrlRequest request;
        EXPECT_EQ(request.post(backend.url() + "/biometric-auth/settings", "{}"), c.accepted);
        EXPECT_EQ(UrlRequest::LastSendError, c.accepted ? 0 : -13);
    }
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(UrlRequestTest, ClientCertificateWithEncryptedKey)
{
    TestBackend backend({ true, "server", true, "" });
    // Peer verification is off, so only the client certificate decides whether the exchange
    // succeeds.
    Config::isSslVerifyPeer = false;
    const std::string pass = testCertificates().passPhrase;
    const auto& certs = testCertificates();
    struct Case {
        const char* name;
        std::string cert, key, pass;
        bool accepted;
    };
    // Only the last case is accepted. Each of the others is refused without a request being
    // recorded, so the backend ends with one request.
    const std::vector<Case> cases = {
        { "no certificate", "", "", "", false },
        { "key path without certificate path", "", certs.path("client.key"), pass, false },
        { "wrong pass phrase", certs.path("client.crt"), certs.path("client.key"), "not-the-pass-phrase",
            false },
        { "certificate of an untrusted CA", certs.path("other-client.crt"), certs.path("other-client.key"),
            "", false },
        { "certificate and encrypted key", certs.path("client.crt"), certs.path("client.key"), pass, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate capture per case means find looks only at this case's lines.
        testsupport::LogCapture caseLog;
        UrlRequest request;
        request.provideClientCertificate(c.cert, c.key, c.pass);
        EXPECT_EQ(
            request.put(backend.url() + "/biometric-auth/feed_data", "{\"uniqueindex\":1}"), c.accepted);
        EXPECT_EQ(UrlRequest::LastSendError, c.accepted ? 0 : -13);
        const std::string log = caseLog.text(request.getLog());
        // The setupClientCertificate lines appear only when a certificate path is given. A key
        // path alone logs none of them.
        EXPECT_EQ(log.find("setupClientCertificate") != std::string::npos, !c.cert.empty()) << log;
        if (!c.cert.empty()) {
            EXPECT_NE(log.find("setupClientCertificate SslCert: '" + c.cert + "'\n"), std::string::npos)
                << log;
            // A pass phrase that is set is logged as "***", and an empty one as an empty quote.
            EXPECT_NE(log.find(std::string("setupClientCertificate SslKeyP: '")
                          + (c.pass.empty() ? "" : "***") + "'\n"),
                std::string::npos)
                << log;
        }
        if (!c.pass.empty()) {
            // The pass phrase itself must never reach the log.
            EXPECT_EQ(log.find(c.pass), std::string::npos) << log;
        }
    }
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The one accepted request carried a client certificate whose subject is "biometry-client".
    EXPECT_TRUE(requests[0]["client_cert"]);
    EXPECT_EQ(requests[0]["client_subject"], "biometry-client");
}

TEST_F(UrlRequestTest, AnswerThatNeverComesEndsAtTheRequestTimeout)
{
    TestBackend backend({ false, "server", false, R"({"/h": [{"hang": true}]})" });
    // With a two-second request timeout, the put has to give up on a backend that never answers.
    config.set("Backend.RequestTimeout", "2");
    UrlRequest request;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(request.put(backend.url() + "/h", "{}"));
    // Generous bound: the point is that the call returns at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    EXPECT_EQ(UrlRequest::LastSendError, -13);
    EXPECT_EQ(request.getResult(), "");
    // The request was still recorded, even though no answer came.
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(UrlRequestTest, UnusableTimeoutSettingFallsBackWithAWarning)
{
    TestBackend backend;
    // Each of "0", "abc" and "-5" is rejected with a warning under code 14, the value 15 is used
    // instead, and the post still succeeds.
    for (const char* value : { "0", "abc", "-5" }) {
        SCOPED_TRACE(value);
        config.set("Backend.ConnectTimeout", value);
        UrlRequest request;
        EXPECT_TRUE(request.post(backend.url() + "/biometric-auth/settings", "{}"));
        EXPECT_NE(capture.text(request.getLog())
                      .find(std::string(
                                "; UrlRequest; 14; Setting 'Backend.ConnectTimeout' is not a positive whole "
                                "number of seconds: '")
                          + value + "'. Using 15."),
            std::string::npos);
    }
}

TEST_F(UrlRequestTest, ConcurrentExchangesOnSeveralThreads)
{
    // Four threads each make five TLS exchanges with a client certificate, each exchange through
    // its own UrlRequest.
    TestBackend backend({ true, "server", true, R"({"/c": [{"body": {"needBiometryData": 1}}]})" });
    Config::isSslVerifyPeer = false;
    Config::isDebugVerboseLog = false;
    constexpr int threads = 4;
    constexpr int perThread = 5;
    std::atomic<int> completed { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&]() {
            for (int i = 0; i < perThread; ++i) {
                UrlRequest request;
                useClientCertificate(request, testCertificates().passPhrase);
                // The expected text is the route's JSON body in compact form, without spaces.
                if (request.put(backend.url() + "/c", "{}")
                    && request.getResult() == "{\"needBiometryData\":1}")
                    ++completed;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    // All 20 exchanges must succeed with the right answer, and the shared LastSendError must end
    // at 0.
    EXPECT_EQ(completed, threads * perThread);
    EXPECT_EQ(UrlRequest::LastSendError, 0);
}

} // namespace

namespace {

// Answers above "Backend.MaxAnswerSize" are a failed transfer with their own
// text, whether their size is announced or only found while reading.
TEST_F(UrlRequestTest, AnswerLargerThanTheLimitIsAFailedTransfer)
{
    // Body "x" plus a pad of 5000 gives 5001 bytes, which is over the 4096 limit. A pad of 4095
    // gives exactly 4096. Each size comes once with its length announced and once unframed.
    TestBackend backend({ false, "server", false,
        R"({"/announced": [{"body": "x", "pad": 5000}], "/unframed": [{"body": "x", "pad": 5000, "unframed": true}],
            "/fits": [{"body": "x", "pad": 4095}], "/fits-unframed": [{"body": "x", "pad": 4095, "unframed": true}]})" });
    config.set("Backend.MaxAnswerSize", "4096");
    for (const char* path : { "/announced", "/unframed" }) {
        SCOPED_TRACE(path);
        UrlRequest request;
        EXPECT_FALSE(request.put(backend.url() + path, "{}"));
        EXPECT_EQ(UrlRequest::LastSendError, -13);
        EXPECT_EQ(request.getResult(), "");
        EXPECT_NE(
            capture.text(request.getLog())
                .find("; UrlRequest; -13; Error occurred while requesting (put) url. Error: the answer is "
                      "larger than Backend.MaxAnswerSize (4096 bytes)"),
            std::string::npos)
            << capture.text(request.getLog());
        // The GET path applies the same limit but reports it under -11.
        UrlRequest get;
        EXPECT_FALSE(get.request(backend.url() + path));
        EXPECT_NE(capture.text(get.getLog())
                      .find("; UrlRequest; -11; Error occurred while requesting url. Error: "
                            "the answer is larger than Backend.MaxAnswerSize (4096 bytes)"),
            std::string::npos);
    }
    for (const char* path : { "/fits", "/fits-unframed" }) {
        SCOPED_TRACE(path);
        UrlRequest request;
        EXPECT_TRUE(request.put(backend.url() + path, "{}"));
        // An answer of exactly 4096 bytes fits, so the limit includes its own value.
        EXPECT_EQ(request.getResult().size(), 4096u);
    }
    // "0" and "1023" are below 1024, "67108865" is one above 67108864, and "lots" is not a number.
    // Each falls back to 1048576, under which the 5001-byte answer fits and the put succeeds.
    for (const char* value : { "0", "1023", "67108865", "lots" }) {
        SCOPED_TRACE(value);
        config.set("Backend.MaxAnswerSize", value);
        UrlRequest request;
        EXPECT_TRUE(request.put(backend.url() + "/announced", "{}"));
        EXPECT_NE(capture.text(request.getLog())
                      .find(std::string(
                                "; UrlRequest; 15; Setting 'Backend.MaxAnswerSize' is not a whole number of "
                                "bytes from 1024 to 67108864: '")
                          + value + "'. Using 1048576."),
            std::string::npos);
    }
    config.set("Backend.MaxAnswerSize", "");
}

} // namespace
