// SPDX-License-Identifier: MIT
// Shared fixtures for the unit tests: scratch directories and file helpers.
#pragma once

#include <string>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Changes the working directory for the life of the object.
class WorkingDir {
public:
    explicit WorkingDir(const std::string& path);
    ~WorkingDir();
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

private:
    std::string previous;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// The directory the tests' log files go to instead of /var/log.
std::string testLogDir();

// What reached the day's log file since construction, plus what a logger
// still holds in its buffer (errors flush at once, warnings wait).
class LogCapture {
public:
    LogCapture();
    std::string text(const std::string& pending = std::string()) const;

private:
    std::string path;
    size_t offset = 0;
};

} // namespace testsupport
