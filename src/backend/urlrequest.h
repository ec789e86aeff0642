// SPDX-License-Identifier: MIT
// One HTTP(S) exchange with the backend, and the process-wide status of the last send.
#pragma once

#include <atomic>
#include <string>

#include "logger.h"

namespace curlpp {
class Easy;
}

class UrlRequest : public Logger {
public:
    UrlRequest();
    ~UrlRequest() override;
    UrlRequest(const UrlRequest&) = delete;
    UrlRequest& operator=(const UrlRequest&) = delete;

    void provideClientCertificate(std::string clientCertificatePath, std::string clientPrivateKeyPath,
                                  std::string clientPrivateKeyPassword);
    bool request(const std::string& url);
    bool send(const std::string& url, bool putMethod, const std::string& body);
    bool post(const std::string& url, const std::string& body);
    bool put(const std::string& url, const std::string& body);
    std::string getResult() const;
    void setupClientCertificate(curlpp::Easy& r);

    // 0 after a completed POST/PUT (or while one runs), -12 or -13 after a failed one.
    static std::atomic<int> LastSendError;

private:
    // Settings in seconds, read when an exchange starts; a value that is not
    // a positive whole number gives the default, with a warning.
    int timeoutSetting(const char* key, int def);
    // "Backend.MaxAnswerSize" in bytes, within its bounds, else the default with a warning.
    long answerSizeSetting();
    void setupCommon(curlpp::Easy& r, const std::string& url);
    // Runs the transfer into result, keeping at most maxAnswer bytes; throws
    // AnswerTooLarge for a larger answer.
    void perform(curlpp::Easy& r, long maxAnswer);

public:
    static constexpr long defaultMaxAnswerSize = 1024 * 1024;
    static constexpr long minMaxAnswerSize = 1024;
    static constexpr long maxMaxAnswerSize = 64 * 1024 * 1024;

private:
    long answerLimit = defaultMaxAnswerSize;
    bool answerTooLarge = false;

    std::string result;
    std::string mClientCertificatePath;
    std::string mClientPrivateKeyPath;
    std::string mClientPrivateKeyPassword;
};
