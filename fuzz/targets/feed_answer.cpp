// SPDX-License-Identifier: MIT
// The feed answer handling on arbitrary answer bodies: the feed exchange runs
// as in a cycle, against a loopback HTTP server that answers every request
// with the input.
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "biometry.h"
#include "config.h"
#include "fuzz_support.h"

namespace {

// Guards answer: the fuzz thread writes it for each input, and the server thread reads it for each
// request.
std::mutex answerMutex;
std::string answer;

// send may write fewer bytes than asked, so it loops; MSG_NOSIGNAL turns a peer that closed early
// into an error return instead of a SIGPIPE. False on any error or zero-byte send.
bool sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the request's head and its Content-Length body, then answers.
void serve(int client)
{
    // Reads until the whole request is in, so the answer does not go out while the client is still
    // sending.
    std::string request;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    for (;;) {
        // Done once the head, its four-byte blank line and the announced body are all in; a head
        // ending at offset 100 with Content-Length 20 needs 124 bytes.
        if (headEnd != std::string::npos && request.size() >= headEnd + 4 + wanted)
            break;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // The client closed or failed: no answer is sent.
        if (n <= 0)
            return;
        request.append(buffer, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
            // The head may arrive in pieces, so the search is repeated after each read until the
            // blank line is found.
            headEnd = request.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                // The header is matched by exact spelling and case, and only before the head's
                // end; 16 is the length of "Content-Length: ". Without it no body is awaited.
                const size_t length = request.find("Content-Length: ");
                if (length != std::string::npos && length < headEnd)
                    wanted = std::strtoul(request.c_str() + length + 16, nullptr, 10);
            }
        }
    }
    // The answer is copied under the lock and sent outside it, so a slow client does not hold up
    // the next input.
    std::string body;
    {
        std::lock_guard<std::mutex> lock(answerMutex);
        body = answer;
    }
    // The exact length and Connection: close let the client take the whole input as the body; a
    // failed send is ignored.
    sendAll(client,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The zeroed address asks for port 0, so the kernel picks a free loopback port, which getsockname
// reads back; SOCK_CLOEXEC keeps the socket from processes the code starts.
int startServer()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("fuzz: loopback server");
        std::abort();
    }
    // The detached thread serves one client at a time for the life of the process.
    std::thread([listener] {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is retried.
            if (client < 0)
                continue;
            serve(client);
            ::close(client);
        }
    }).detach();
    return ntohs(address.sin_port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::setUp();
    // A function-local static, so the server starts only on the first input.
    static const int port = startServer();
    fuzzsupport::resetSettings();
    {
        std::lock_guard<std::mutex> lock(answerMutex);
        // The answer is in place before any request of this input can reach the server.
        answer = fuzzsupport::text(data, size);
    }
    Config config;
    config.set("Backend.Url", "http://127.0.0.1:" + std::to_string(port));
    // Ten seconds bound each exchange of this input.
    config.set("Backend.RequestTimeout", "10");
    Biometry biometry(&config);
    nlohmann::json feed = { { "needBiometryData", 0 }, { "errors", nlohmann::json::array() } };
    // The index is assigned before the request is sent.
    biometry.assignUniqueIndex(&feed);
    biometry.sendBiometryDataRequest(&feed);
    return 0;
}
