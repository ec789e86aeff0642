// SPDX-License-Identifier: MIT
// The Python test backend as a child process of a unit test, with its certificates.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace testsupport {

// Certificates made once per test process by tests/backend/make_certs.sh.
struct TestCertificates {
    std::string dir;
    std::string passPhrase;
    std::string path(const std::string& name) const { return dir + "/" + name; }
};
const TestCertificates& testCertificates();

// One running backend; the destructor stops it (SIGTERM, then SIGKILL after a
// bounded wait) and reaps it.
class TestBackend {
public:
    struct Options {
        bool tls = false;
        std::string serverCert = "server"; // base name of the .crt/.key pair
        bool requireClientCert = false;
        std::string script; // JSON text of the scripted answers, may be empty
    };

    explicit TestBackend(const Options& options);
    TestBackend()
        : TestBackend(Options())
    {
    }
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    int port() const { return portNumber; }
    std::string url() const;
    // Replaces the scripted answers while the backend runs.
    void setScript(const std::string& json);
    // Every request recorded so far ("kind" "request" only).
    std::vector<nlohmann::json> requests() const;
    std::string output() const;

private:
    ScratchDir scratch;
    bool tls;
    pid_t pid = -1;
    int portNumber = 0;
};

// A local port on which nothing listens (bound once, then released).
int closedPort();

} // namespace testsupport
