// SPDX-License-Identifier: MIT
// Starts and stops the Python test backend for the unit tests.
#include "test_backend.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so each child inherits the test process's environment.
extern char** environ;

namespace testsupport {

namespace {

constexpr const char* python = "/usr/bin/python3";

std::string backendDir()
{
    return std::string(TEST_SOURCE_DIR) + "/tests/backend";
}

// Waits for the child to end, at most timeout; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A waitpid error other than EINTR, such as ECHILD when there is no such child, also
        // counts as reaped, so the caller does not wait out the timeout for nothing.
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// argv[0] is used as the program path, with no PATH search, so args[0] must be a full path. The
// output file is opened on stdout before stderr is duplicated onto it, so both streams end up in
// one file. Throws when posix_spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& outputPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

} // namespace

const TestCertificates& testCertificates()
{
    // Function-local statics: the scratch directory and certificates are made once per process, on
    // the first call, and the directory lives until the process exits.
    static ScratchDir dir;
    static const TestCertificates certificates = [] {
        TestCertificates c { dir.path() + "/certs", "test-pass-phrase" };
        const pid_t pid = spawn({ "/bin/bash", backendDir() + "/make_certs.sh", c.dir, c.passPhrase },
            dir.path() + "/make_certs.out");
        int status = 0;
        // Success is judged by whether client.key is readable, not by the script's exit status; a
        // timeout or a missing key throws with the script's output.
        if (!reap(pid, std::chrono::seconds(60)) || ::access((c.dir + "/client.key").c_str(), R_OK) != 0)
            throw std::runtime_error("make_certs.sh failed: " + readFile(dir.path() + "/make_certs.out"));
        (void)status;
        return c;
    }();
    return certificates;
}

TestBackend::TestBackend(const Options& options)
    : tls(options.tls)
{
    std::vector<std::string> args
        = { python, backendDir() + "/backend.py", "--port-file", scratch.file("port"), "--record",
              scratch.file("record.jsonl"), "--script", scratch.file("script.json") };
    // serverCert names the pair by base name, e.g. "server" gives server.crt and server.key. The
    // client CA is passed only when requireClientCert is set.
    if (options.tls) {
        const TestCertificates& certs = testCertificates();
        args.insert(args.end(),
            { "--tls", "--cert", certs.path(options.serverCert + ".crt"), "--key",
                certs.path(options.serverCert + ".key") });
        if (options.requireClientCert)
            args.insert(args.end(), { "--client-ca", certs.path("ca.crt") });
    }
    // Written before the start so the backend has the script when it launches; with an empty
    // script no file is written, though the path is still passed.
    if (!options.script.empty())
        writeFile(scratch.file("script.json"), options.script);
    pid = spawn(args, scratch.file("output.txt"));

    // Bounded wait for the port file the backend writes once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 50 ms for up to 30 s. If the child exits first, pid becomes -1 so that it is not
    // signalled below.
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = readFile(scratch.file("port"));
        if (!text.empty()) {
            // atoi gives 0 for text that does not start with a number.
            portNumber = std::atoi(text.c_str());
            return;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The output is read before the kill. Because the constructor throws, the destructor never
    // runs, so the child must be killed and reaped here.
    const std::string out = output();
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(10));
    }
    throw std::runtime_error("the test backend did not start: " + out);
}

TestBackend::~TestBackend()
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (!reap(pid, std::chrono::seconds(10))) {
        ::kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(10));
    }
}

std::string TestBackend::url() const
{
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(portNumber);
}

void TestBackend::setScript(const std::string& json)
{
    // Renamed over the old file, so the backend never reads half a script.
    writeFile(scratch.file("script.json.new"), json);
    std::rename(scratch.file("script.json.new").c_str(), scratch.file("script.json").c_str());
}

std::vector<nlohmann::json> TestBackend::requests() const
{
    std::vector<nlohmann::json> result;
    std::istringstream lines(readFile(scratch.file("record.jsonl")));
    std::string line;
    while (std::getline(lines, line)) {
        // Parsing without exceptions turns a malformed or half-written line into a discarded
        // value, which the is_object check skips; a missing "kind" counts as "".
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("kind", "") == "request")
            result.push_back(entry);
    }
    return result;
}

std::string TestBackend::output() const
{
    return readFile(scratch.file("output.txt"));
}

int closedPort()
{
    // sin_port is left at 0, so bind lets the kernel pick a free loopback port, and getsockname
    // reads it back. listen is never called, and the socket is closed before returning.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    // The port is converted from network to host byte order.
    return ntohs(address.sin_port);
}

} // namespace testsupport
