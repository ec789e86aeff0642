// SPDX-License-Identifier: MIT
// One HTTP(S) exchange over curlpp.
#include "urlrequest.h"

#include <climits>
#include <list>

#include <curlpp/Easy.hpp>
#include <curlpp/Exception.hpp>
#include <curlpp/Options.hpp>
#include <curlpp/cURLpp.hpp>

#include "config.h"
#include "secretmask.h"
#include "utilities.h"

// Atomic because the settings thread and the feed threads send at the same time and all set it.
std::atomic<int> UrlRequest::LastSendError { 0 };

namespace {

// Both defaults are in seconds.
constexpr int defaultConnectTimeout = 15;
constexpr int defaultRequestTimeout = 60;

// libcurl's global state is set up once for the whole process and kept: the
// settings thread and the feed threads run exchanges at the same time, and a
// per-exchange set-up and tear-down would let one thread clean up under another.
void initialiseHttpLibrary()
{
    // A function-local static is constructed once, on the first exchange, and destroyed only at
    // process exit.
    static curlpp::Cleanup cleanup;
}

} // namespace

UrlRequest::UrlRequest()
{
    title = "UrlRequest";
}

UrlRequest::~UrlRequest() = default;

void UrlRequest::provideClientCertificate(
    std::string clientCertificatePath, std::string clientPrivateKeyPath, std::string clientPrivateKeyPassword)
{
    mClientCertificatePath = std::move(clientCertificatePath);
    mClientPrivateKeyPath = std::move(clientPrivateKeyPath);
    mClientPrivateKeyPassword = std::move(clientPrivateKeyPassword);
}

bool UrlRequest::post(const std::string& url, const std::string& body)
{
    return send(url, false, body);
}

bool UrlRequest::put(const std::string& url, const std::string& body)
{
    return send(url, true, body);
}

std::string UrlRequest::getResult() const
{
    return result;
}

// Does nothing without a certificate path; the paths are logged as they are, the password only
// masked.
void UrlRequest::setupClientCertificate(curlpp::Easy& r)
{
    if (mClientCertificatePath.empty())
        return;
    appendRaw("setupClientCertificate SslCert: '" + mClientCertificatePath + "'\n");
    appendRaw("setupClientCertificate SslKey : '" + mClientPrivateKeyPath + "'\n");
    appendRaw("setupClientCertificate SslKeyP: '" + secretmask::mask(mClientPrivateKeyPassword) + "'\n");
    r.setOpt(curlpp::options::SslCert(mClientCertificatePath));
    r.setOpt(curlpp::options::SslKey(mClientPrivateKeyPath));
    r.setOpt(curlpp::options::SslKeyPasswd(mClientPrivateKeyPassword));
}

// With no settings object or an empty value the default is returned silently; a value stoll cannot
// read, or outside minMaxAnswerSize to maxMaxAnswerSize, gives the default with warning 15. "512"
// is below 1024, so 1048576 is used; stoll reads only the leading digits, so "2048kB" gives 2048.
long UrlRequest::answerSizeSetting()
{
    static const char* const key = "Backend.MaxAnswerSize";
    Config* config = Config::me1;
    if (config == nullptr)
        return defaultMaxAnswerSize;
    std::string text;
    try {
        text = config->get(key);
        if (text.empty())
            return defaultMaxAnswerSize;
        const long long bytes = std::stoll(text);
        if (bytes >= minMaxAnswerSize && bytes <= maxMaxAnswerSize)
            return static_cast<long>(bytes);
    } catch (const std::exception&) {
    }
    LogWarning(15,
        std::string("Setting '") + key + "' is not a whole number of bytes from "
            + std::to_string(minMaxAnswerSize) + " to " + std::to_string(maxMaxAnswerSize) + ": '" + text
            + "'. Using " + std::to_string(defaultMaxAnswerSize) + ".");
    return defaultMaxAnswerSize;
}

// The text is read only for the warning; getInt does the conversion. A value of zero or less, or
// one that throws, gives def with warning 14.
int UrlRequest::timeoutSetting(const char* key, int def)
{
    Config* config = Config::me1;
    if (config == nullptr)
        return def;
    std::string text;
    try {
        text = config->get(key);
        const int seconds = config->getInt(key, def);
        if (seconds > 0)
            return seconds;
    } catch (const std::exception&) {
    }
    // Zero would mean "wait for ever" to libcurl: exactly what the bound is for.
    LogWarning(14,
        std::string("Setting '") + key + "' is not a positive whole number of seconds: '" + text + "'. Using "
            + std::to_string(def) + ".");
    return def;
}

void UrlRequest::setupCommon(curlpp::Easy& r, const std::string& url)
{
    // The URL is set before the protocol lists, which libcurl checks when the transfer starts.
    r.setOpt(curlpp::options::Url(url));
    // Requests and redirects reach the backend over HTTP(S) only, whatever the URL says.
    curl_easy_setopt(r.getHandle(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(r.getHandle(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Timeouts must not be delivered by SIGALRM in a threaded process.
    r.setOpt(curlpp::options::NoSignal(true));
    r.setOpt(
        curlpp::options::ConnectTimeout(timeoutSetting("Backend.ConnectTimeout", defaultConnectTimeout)));
    r.setOpt(curlpp::options::Timeout(timeoutSetting("Backend.RequestTimeout", defaultRequestTimeout)));
    // Peer verification is only ever turned off here; otherwise libcurl's default stays.
    if (!Config::isSslVerifyPeer)
        r.setOpt(curlpp::options::SslVerifyPeer(false));
    setupClientCertificate(r);
}

namespace {

// A URL that is not http(s): refused before any transfer.
class SchemeRefused : public curlpp::RuntimeError {
public:
    SchemeRefused()
        : curlpp::RuntimeError("only http and https URLs are allowed")
    {
    }
};

class AnswerTooLarge : public curlpp::RuntimeError {
public:
    explicit AnswerTooLarge(long limit)
        : curlpp::RuntimeError(
            "the answer is larger than Backend.MaxAnswerSize (" + std::to_string(limit) + " bytes)")
    {
    }
};

} // namespace

// The limit and the flag are reset for each transfer because the write function reads them through
// this.
void UrlRequest::perform(curlpp::Easy& r, long maxAnswer)
{
    answerLimit = maxAnswer;
    answerTooLarge = false;
    // An announced length above the limit ends the transfer before the body.
    r.setOpt(curlpp::options::MaxFileSizeLarge(static_cast<curl_off_t>(maxAnswer)));
    // The write function also covers answers sent without a length, or longer than announced.
    r.setOpt(curlpp::options::WriteFunction([this](char* data, size_t size, size_t count) -> size_t {
        const size_t bytes = size * count;
        // result never grows past answerLimit, since each chunk is checked before it is appended,
        // so the subtraction cannot wrap. With a limit of 1024 and 1000 bytes kept, a 30-byte
        // chunk exceeds the 24 left and is refused whole.
        if (bytes > static_cast<size_t>(answerLimit) - result.size()) {
            answerTooLarge = true;
            return 0; // libcurl ends the transfer with a write error
        }
        result.append(data, bytes);
        return bytes;
    }));
    try {
        r.perform();
    } catch (const curlpp::LibcurlRuntimeError& e) {
        // A refused chunk or an announced length over the limit both become AnswerTooLarge; other
        // libcurl errors are rethrown unchanged.
        if (answerTooLarge || e.whatCode() == CURLE_FILESIZE_EXCEEDED)
            throw AnswerTooLarge(maxAnswer);
        throw;
    }
}

// No method or body is set, so libcurl makes its default GET.
bool UrlRequest::request(const std::string& url)
{
    LogInfo("Starting request to url: '" + url + "'");
    result.clear();
    try {
        // The scheme is checked before libcurl is touched; SchemeRefused is a RuntimeError, so it
        // ends as error -11.
        if (!utilities::isHttpUrl(url))
            throw SchemeRefused();
        initialiseHttpLibrary();
        {
            // The handle lives in its own block and is destroyed before the answer is logged.
            curlpp::Easy r;
            setupCommon(r, url);
            perform(r, answerSizeSetting());
        }
        LogInfo("With response body: '" + secretmask::forLog(result) + "'");
    } catch (const curlpp::LogicError& e) {
        // On failure result is emptied, so getResult never returns a partial answer.
        result.clear();
        LogError(-10, std::string("Error occurred while requesting url. Error: ") + e.what());
        return false;
    } catch (const curlpp::RuntimeError& e) {
        result.clear();
        LogError(-11, std::string("Error occurred while requesting url. Error: ") + e.what());
        return false;
    }
    LogInfo("Request is finished.");
    // writeLog is reached only on success; the error paths return before it.
    writeLog();
    return true;
}

bool UrlRequest::send(const std::string& url, bool putMethod, const std::string& body)
{
    // Reset first, so the value reads 0 while this send runs.
    LastSendError = 0;
    const std::string method = putMethod ? "put" : "post";
    const bool bodyEmpty = body.empty();
    LogInfo("Starting " + method + " request to url: " + url);
    // The body goes to the log file only, masked.
    if (!bodyEmpty)
        LogInfoFileOnly("With body: " + secretmask::forLog(body)); // feed bodies carry face descriptors
    result.clear();
    try {
        if (!utilities::isHttpUrl(url))
            throw SchemeRefused();
        initialiseHttpLibrary();
        {
            curlpp::Easy r;
            setupCommon(r, url);
            if (!bodyEmpty) {
                // The JSON header and the body are set only for a non-empty body.
                r.setOpt(
                    curlpp::options::HttpHeader(std::list<std::string> { "Content-Type: application/json" }));
                r.setOpt(curlpp::options::PostFields(body));
                // The explicit size sends the whole string, even past a NUL byte inside it.
                r.setOpt(curlpp::options::PostFieldSize(static_cast<long>(body.size())));
            }
            // CustomRequest changes only the verb; the body still goes out through PostFields.
            if (putMethod)
                r.setOpt(curlpp::options::CustomRequest("PUT"));
            perform(r, answerSizeSetting());
        }
        LogInfo("With response body: '" + secretmask::forLog(result) + "'");
    } catch (const curlpp::LogicError& e) {
        result.clear();
        // The code is stored for other threads before the error is logged.
        LastSendError = -12;
        LogError(-12, "Error occurred while requesting (" + method + ") url. Error: " + e.what());
        return false;
    } catch (const curlpp::RuntimeError& e) {
        result.clear();
        LastSendError = -13;
        LogError(-13, "Error occurred while requesting (" + method + ") url. Error: " + e.what());
        return false;
    }
    LogInfo("The " + method + " request is finished.");
    writeLog();
    return true;
}
