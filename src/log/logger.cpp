// SPDX-License-Identifier: MIT
// Log lines, daily files and retention.
#include "logger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "logtext.h"

namespace fs = std::filesystem;

namespace {

// Several Logger objects append to the same day's file; one writer at a time
// keeps their flushes from interleaving.
std::mutex& fileMutex()
{
    static std::mutex m;
    return m;
}

std::mutex& dirMutex()
{
    static std::mutex m;
    return m;
}

std::string& primaryDirStorage()
{
    static std::string dir = "/var/log/biometryservice/";
    return dir;
}

std::string formatTime(std::time_t when, const char* pattern)
{
    std::tm tmLocal {};
    localtime_r(&when, &tmLocal);
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, pattern, &tmLocal);
    return std::string(buffer, n);
}

// The daemon's own daily files, log_YYYY-MM-DD.txt: the only files retention
// may delete (the log can fall back to a directory that holds other files).
bool isDailyLogName(const std::string& name)
{
    static const char pattern[] = "log_dddd-dd-dd.txt";
    if (name.size() != sizeof pattern - 1)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        if (pattern[i] == 'd' ? !digit : name[i] != pattern[i])
            return false;
    }
    return true;
}

// Standard output is the journal when JOURNAL_STREAM names its device and inode;
// a child that merely inherited the variable writes elsewhere.
bool stdoutIsJournal()
{
    static const bool journal = []() {
        const char* stream = std::getenv("JOURNAL_STREAM");
        unsigned long long device = 0;
        unsigned long long inode = 0;
        if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
            return false;
        struct stat st { };
        return ::fstat(STDOUT_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device
            && static_cast<unsigned long long>(st.st_ino) == inode;
    }();
    return journal;
}

// The syslog priority of a line from its code: negative codes are errors,
// positive ones warnings, 0 information.
const char* journalPrefix(int errorCod)
{
    return errorCod < 0 ? "<3>" : errorCod > 0 ? "<4>" : "<6>";
}

bool writeAllTo(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes one formatted line to standard output, with its syslog priority when that is the journal.
void echoLine(int errorCod, const std::string& text)
{
    // One write per line so that lines of different threads do not mix.
    static std::mutex stdoutMutex;
    std::lock_guard<std::mutex> lock(stdoutMutex);
    if (stdoutIsJournal())
        std::cout << journalPrefix(errorCod);
    std::cout << text << '\n';
    std::cout.flush();
}

std::string absoluteDir(const std::string& dir)
{
    std::error_code ec;
    std::string text = fs::absolute(dir, ec).lexically_normal().string();
    if (ec)
        return dir;
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Where the last flush could write, as last reported: a line when the log falls back to the
// working directory, or to no file at all, not one per flush.
enum class LogTarget { Primary, WorkingDirectory, Nowhere };
std::atomic<LogTarget> reportedTarget { LogTarget::Primary };

// Opens a day's file for appending, created 0600: verbose lines hold feed
// bodies with face descriptors. A file an older release made wider is narrowed.
int openDayFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st { };
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
        ::fchmod(fd, st.st_mode & 0700);
    return fd;
}

// Starts a buffered line that goes to the files only. Lines are escaped, so
// no other line starts with a control character.
constexpr char fileOnlyMark = '\x01';

// The buffer as it goes to a file: the marks removed, and the file-only lines
// kept or left out.
std::string withoutMarks(const std::string& buffered, bool withFileOnlyLines)
{
    if (buffered.find(fileOnlyMark) == std::string::npos)
        return buffered;
    std::string text;
    text.reserve(buffered.size());
    size_t start = 0;
    while (start < buffered.size()) {
        size_t end = buffered.find('\n', start);
        end = end == std::string::npos ? buffered.size() : end + 1;
        if (buffered[start] != fileOnlyMark)
            text.append(buffered, start, end - start);
        else if (withFileOnlyLines)
            text.append(buffered, start + 1, end - start - 1);
        start = end;
    }
    return text;
}

} // namespace

Logger::~Logger() = default;

std::string Logger::getLog() const
{
    return bufferText(true);
}

std::string Logger::getTitle() const
{
    return title;
}

std::string Logger::primaryLogDir()
{
    std::lock_guard<std::mutex> lock(dirMutex());
    return primaryDirStorage();
}

void Logger::setPrimaryLogDir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(dirMutex());
    primaryDirStorage() = dir;
}

void Logger::takePrimaryLogDirFromEnvironment()
{
    const char* logDir = std::getenv("BIOMETRYSERVICE_LOG_DIR");
    if (logDir == nullptr || *logDir == '\0')
        return;
    std::string dir = logDir;
    if (dir.back() != '/')
        dir += '/';
    setPrimaryLogDir(dir);
}

std::string Logger::currentLogPath() const
{
    std::lock_guard<std::mutex> lock(logMutex);
    return logPath;
}

void Logger::LogInfo(std::string LogMsg)
{
    if (Config::isDebugVerboseLog)
        LogPrint(title, 0, LogMsg);
}

void Logger::LogWarning(int errorCod, std::string LogMsg)
{
    LogPrint(title, errorCod, LogMsg);
}

void Logger::LogError(int errorCod, std::string LogMsg)
{
    LogPrint(title, errorCod, LogMsg);
    writeLog();
}

void Logger::LogPrint(std::string _title, int errorCod, std::string LogMsg)
{
    print(_title, errorCod, LogMsg, false);
}

void Logger::LogInfoFileOnly(std::string LogMsg)
{
    if (Config::isDebugVerboseLog)
        print(title, 0, LogMsg, true);
}

std::string Logger::formatLine(
    const std::string& lineTitle, int errorCod, const std::string& LogMsg, bool fileOnly) const
{
    std::ostringstream line;
    line << formatTime(std::time(nullptr), "%F %T%z") << LogSepar << logtext::escapeControls(lineTitle)
         << LogSepar << errorCod << LogSepar << logtext::forLine(LogMsg);
    const std::string text = line.str();
    if (!fileOnly && Config::isLogStdout)
        echoLine(errorCod, text);
    return text;
}

void Logger::print(const std::string& _title, int errorCod, const std::string& LogMsg, bool fileOnly)
{
    const std::string text = formatLine(_title, errorCod, LogMsg, fileOnly);
    std::lock_guard<std::mutex> lock(logMutex);
    if (fileOnly)
        log << fileOnlyMark;
    log << text << '\n';
}

void Logger::appendRaw(const std::string& text)
{
    // One record: a final line feed ends it, any other is escaped.
    const bool lineEnd = !text.empty() && text.back() == '\n';
    std::string shown = logtext::forLine(lineEnd ? text.substr(0, text.size() - 1) : text);
    if (lineEnd)
        shown += '\n';
    std::lock_guard<std::mutex> lock(logMutex);
    log << shown;
}

std::string Logger::bufferText(bool withFileOnlyLines) const
{
    std::lock_guard<std::mutex> lock(logMutex);
    return withoutMarks(log.str(), withFileOnlyLines);
}

std::string Logger::getLogWithoutFileOnlyLines() const
{
    return bufferText(false);
}

void Logger::writeLog()
{
    const std::string date = formatTime(std::time(nullptr), "%F");
    std::lock_guard<std::mutex> fileLock(fileMutex());
    std::lock_guard<std::mutex> lock(logMutex);

    const std::string name = "log_" + date + ".txt";
    logPath = primaryLogDir();
    int fd = openDayFile(logPath + name);
    if (fd >= 0) {
        reportedTarget = LogTarget::Primary;
    } else {
        const std::string primaryError = std::strerror(errno);
        const std::string primary = absoluteDir(logPath);
        logPath = "./";
        fd = openDayFile(logPath + name);
        const std::string fallbackError = fd < 0 ? std::strerror(errno) : "";
        // The administrator learns where the log went, or that no file holds it.
        const LogTarget target = fd >= 0 ? LogTarget::WorkingDirectory : LogTarget::Nowhere;
        if (reportedTarget.exchange(target) != target) {
            const std::string workDir = absoluteDir(logPath);
            std::string message = "Log directory '" + primary + "' cannot be written (" + primaryError + ")";
            if (fd >= 0)
                message += ": the log goes to '" + workDir + "/" + name + "' in the working directory.";
            else
                message += ", nor the working directory '" + workDir + "' (" + fallbackError
                    + "): the log is on standard output only.";
            log << formatLine(title, 151, message, false) << '\n';
        }
        if (fd < 0)
            return;
    }
    const bool written = writeAllTo(fd, withoutMarks(log.str(), true));
    if (::close(fd) != 0 || !written)
        return; // keep the buffer: it goes out with the next successful flush
    writtenFile = absoluteDir(logPath) + "/" + name;
    log.str(std::string());
    log.clear();
}

std::string Logger::lastLogFile() const
{
    std::lock_guard<std::mutex> lock(logMutex);
    return writtenFile;
}

void Logger::keepLatestTxtFiles(int keepCount)
{
    if (keepCount < 1)
        return;
    LogWarning(150, "Try keep LatestTxtFiles");
    writeLog();
    const std::string dir = currentLogPath();
    try {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && isDailyLogName(entry.path().filename().string()))
                files.push_back(entry.path());
        }
        if (files.size() <= static_cast<size_t>(keepCount)) {
            LogInfo("In: '" + dir + "' Found: " + std::to_string(files.size())
                + " .txt files (<= " + std::to_string(keepCount) + "), nothing to delete.");
            return;
        }
        std::vector<std::pair<fs::file_time_type, fs::path>> byTime;
        byTime.reserve(files.size());
        for (const auto& path : files)
            byTime.emplace_back(fs::last_write_time(path), path);
        std::sort(
            byTime.begin(), byTime.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t i = static_cast<size_t>(keepCount); i < byTime.size(); ++i) {
            const std::string path = byTime[i].second.string();
            std::error_code ec;
            if (fs::remove(byTime[i].second, ec) && !ec)
                LogInfo("Deleted: " + path);
            else
                LogError(-201,
                    "Error deleting " + path + ": "
                        + (ec ? ec.message() : std::string("No such file or directory")));
        }
    } catch (const fs::filesystem_error& e) {
        LogError(-202, std::string("Filesystem error: ") + e.what());
    } catch (const std::exception& e) {
        LogError(-203, std::string("Error: ") + e.what());
    }
}
