// SPDX-License-Identifier: MIT
// Per-component log buffer with daily log files and retention of old files.
#pragma once

#include <mutex>
#include <sstream>
#include <string>

#include "ilogger.h"

class Logger : public ILogger {
public:
    Logger() = default;
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    std::string getLog() const override;
    std::string getTitle() const;

    void LogInfo(std::string LogMsg);
    void LogWarning(int errorCod, std::string LogMsg);
    void LogError(int errorCod, std::string LogMsg);
    void LogPrint(std::string _title, int errorCod, std::string LogMsg);
    void writeLog();
    void keepLatestTxtFiles(int keepCount);
    // The absolute path of the file this object's last successful flush wrote; empty before one.
    std::string lastLogFile() const;

    // Directory tried first by writeLog; the working directory is the fallback.
    static std::string primaryLogDir();
    static void setPrimaryLogDir(const std::string& dir);
    // BIOMETRYSERVICE_LOG_DIR, when set, replaces the primary directory.
    static void takePrimaryLogDirFromEnvironment();

protected:
    // Appends text to the buffer as it stands, without the line fields.
    void appendRaw(const std::string& text);

    std::string LogSepar = "; ";
    std::string title;
    std::stringstream log;
    std::string logPath = "./";

private:
    std::string currentLogPath() const;
    // Formats one line (without its line feed) and echoes it to standard output.
    std::string formatLine(const std::string& lineTitle, int errorCod, const std::string& LogMsg) const;

    std::string writtenFile;

    // Guards log, logPath and writtenFile: the Config buffer is reached from many threads.
    mutable std::mutex logMutex;
};
