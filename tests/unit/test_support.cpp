// SPDX-License-Identifier: MIT
// Shared fixtures for the unit tests.
#include "test_support.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the six trailing X's in place and creates the folder with mode 0700, so the
    // pattern has to be a writable array, and the folder's name is read back from it.
    char pattern[] = "/tmp/biometry-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
}

WorkingDir::WorkingDir(const std::string& path)
{
    // The old working directory is saved before the change so the destructor can go back to it. If
    // the change throws, the object is never built and no destructor runs.
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

WorkingDir::~WorkingDir()
{
    std::error_code ec;
    std::filesystem::current_path(previous, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string testLogDir()
{
    // A function-local static is created on the first call and shared by every later call. It
    // gives one log folder for the whole test binary, which is removed at exit.
    static ScratchDir logs;
    return logs.path() + "/";
}

LogCapture::LogCapture()
{
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm tmLocal {};
    localtime_r(&now, &tmLocal);
    // "%F" gives the local date as year-month-day, which names the day's log file.
    std::strftime(date, sizeof date, "%F", &tmLocal);
    path = testLogDir() + "log_" + date + ".txt";
    // This is the size of what the day's file already holds. A missing file reads as empty, so the
    // offset is then 0.
    offset = readFile(path).size();
}

std::string LogCapture::text(const std::string& pending) const
{
    const std::string all = readFile(path);
    // If the file is now no longer than the offset, for example because it was replaced, only the
    // pending text is returned.
    return (all.size() > offset ? all.substr(offset) : std::string()) + pending;
}

} // namespace testsupport
