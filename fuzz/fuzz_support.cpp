// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "logger.h"

namespace fuzzsupport {

namespace {

void linkOrDie(const std::string& target, const std::string& link)
{
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        std::perror(link.c_str());
        std::abort();
    }
}

} // namespace

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern
        = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/biometry-fuzz-XXXXXX";
    const char* scratchDir = ::mkdtemp(pattern.data());
    if (scratchDir == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    const std::string scratch = scratchDir;
    for (const char* sub : { "/work", "/config", "/logs", "/bin" })
        ::mkdir((scratch + sub).c_str(), 0700);
    if (::chdir((scratch + "/work").c_str()) != 0) {
        std::perror("chdir");
        std::abort();
    }

    // Millions of inputs would write gigabytes of log: today's and the next
    // days' files are /dev/null (a device, which the retention never counts).
    const std::time_t now = std::time(nullptr);
    for (int day = 0; day < 8; ++day) {
        const std::time_t when = now + day * 86400;
        std::tm local {};
        localtime_r(&when, &local);
        char name[32];
        std::strftime(name, sizeof name, "log_%F.txt", &local);
        linkOrDie("/dev/null", scratch + "/logs/" + name);
    }
    Logger::setPrimaryLogDir(scratch + "/logs/");
    linkOrDie("/bin/true", scratch + "/bin/sudo");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (scratch + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    std::fprintf(stderr, "fuzz: scratch directory %s\n", scratch.c_str());
}

void resetSettings()
{
    Config::isLogStdout = false;
    Config::isDebugVerboseLog = true; // the information lines run their masking too
    Config::isSaveConfig = false;
    Config::isSslVerifyPeer = true;
    Config::errorCode = 0;
    Config::lockstatus = 0;
    Config::isFirstPhoto = false;
}

std::string text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace fuzzsupport
