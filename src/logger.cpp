// SPDX-License-Identifier: MIT
// Log lines, daily files and retention.
#include "logger.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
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

// Guards primaryDirStorage, which the static getter and setter share across all Logger objects.
std::mutex& dirMutex()
{
    static std::mutex m;
    return m;
}

std::string& primaryDirStorage()
{
    // The trailing slash matters: writeLog joins this directory and the file name with no
    // separator, and setPrimaryLogDir adds none.
    static std::string dir = "/var/log/biometryservice/";
    return dir;
}

std::string formatTime(std::time_t when, const char* pattern)
{
    std::tm tmLocal{};
    localtime_r(&when, &tmLocal);
    char buffer[64];
    // strftime returns 0 when the result does not fit in 64 bytes, which yields an empty string;
    // the patterns used here stay far below that.
    const size_t n = std::strftime(buffer, sizeof buffer, pattern, &tmLocal);
    return std::string(buffer, n);
}

} // namespace

Logger::~Logger() = default;

std::string Logger::getLog() const
{
    std::lock_guard<std::mutex> lock(logMutex);
    return log.str();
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
    // dir is not empty here, because an empty value returned above, so back() is valid.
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
    // Each error flushes the whole buffer, with every earlier line, to the day's file at once;
    // warnings and info lines wait for the next flush.
    writeLog();
}

void Logger::LogPrint(std::string _title, int errorCod, std::string LogMsg)
{
    std::ostringstream line;
    // The message goes through forLine (masked, escaped, cut), but the title is written as it is.
    line << formatTime(std::time(nullptr), "%F %T%z") << LogSepar << _title << LogSepar << errorCod
         << LogSepar << logtext::forLine(LogMsg);
    const std::string text = line.str();
    {
        std::lock_guard<std::mutex> lock(logMutex);
        log << text << '\n';
    }
    // The stdout echo happens after logMutex is released, so a slow standard output never blocks
    // the buffer.
    if (Config::isLogStdout) {
        // One write per line so that lines of different threads do not mix.
        static std::mutex stdoutMutex;
        std::lock_guard<std::mutex> lock(stdoutMutex);
        std::cout << text << '\n';
        std::cout.flush();
    }
}

void Logger::appendRaw(const std::string& text)
{
    // The whole text is masked, escaped and cut like a message, and no line feed is added here.
    const std::string shown = logtext::forLine(text);
    std::lock_guard<std::mutex> lock(logMutex);
    log << shown;
}

void Logger::writeLog()
{
    const std::string date = formatTime(std::time(nullptr), "%F");
    // The lock order is fileMutex, then logMutex, then dirMutex (inside primaryLogDir); any other
    // path that takes more than one must keep it.
    std::lock_guard<std::mutex> fileLock(fileMutex());
    std::lock_guard<std::mutex> lock(logMutex);

    // logPath is reset to the primary directory on each flush, so the primary is tried again after
    // an earlier fallback.
    logPath = primaryLogDir();
    std::ofstream file(logPath + "log_" + date + ".txt", std::ios::app | std::ios::binary);
    if (!file.is_open()) {
        logPath = "./";
        file.open(logPath + "log_" + date + ".txt", std::ios::app | std::ios::binary);
        // If both directories fail, the buffer is kept and keeps growing until a flush succeeds.
        if (!file.is_open())
            return;
    }
    file << log.str();
    file.close();
    if (file.fail())
        return; // keep the buffer: it goes out with the next successful flush
    // str() empties the buffer, and clear() resets any stream error flags.
    log.str(std::string());
    log.clear();
}

void Logger::keepLatestTxtFiles(int keepCount)
{
    if (keepCount < 1)
        return;
    LogWarning(150, "Try keep LatestTxtFiles");
    // The flush comes first, so dir is the directory actually written, which may be "./" after a
    // fallback.
    writeLog();
    const std::string dir = currentLogPath();
    try {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            // Any regular .txt file in that directory counts, not only the daily log files.
            if (entry.is_regular_file() && entry.path().extension() == ".txt")
                files.push_back(entry.path());
        }
        if (files.size() <= static_cast<size_t>(keepCount)) {
            LogInfo("In: '" + dir + "' Found: " + std::to_string(files.size()) + " .txt files (<= " +
                    std::to_string(keepCount) + "), nothing to delete.");
            return;
        }
        std::vector<std::pair<fs::file_time_type, fs::path>> byTime;
        byTime.reserve(files.size());
        for (const auto& path : files)
            byTime.emplace_back(fs::last_write_time(path), path);
        // Newest first: with keepCount 3 and 5 files, indices 3 and 4, the two oldest, are
        // removed.
        std::sort(byTime.begin(), byTime.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t i = static_cast<size_t>(keepCount); i < byTime.size(); ++i) {
            const std::string path = byTime[i].second.string();
            std::error_code ec;
            // remove returns false without an error code when the file is already gone, which is
            // reported as missing.
            if (fs::remove(byTime[i].second, ec) && !ec)
                LogInfo("Deleted: " + path);
            else
                LogError(-201, "Error deleting " + path + ": " +
                                   (ec ? ec.message() : std::string("No such file or directory")));
        }
    } catch (const fs::filesystem_error& e) {
        // directory_iterator and last_write_time throw filesystem_error; LogError then flushes,
        // which works because no lock is held here.
        LogError(-202, std::string("Filesystem error: ") + e.what());
    } catch (const std::exception& e) {
        LogError(-203, std::string("Error: ") + e.what());
    }
}
