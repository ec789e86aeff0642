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
    // An information line for the 0600 log files only, never standard output
    // (the journal under systemd, readable by more than root): for lines that
    // carry biometric data, such as feed bodies with face descriptors.
    void LogInfoFileOnly(std::string LogMsg);
    void LogWarning(int errorCod, std::string LogMsg);
    void LogError(int errorCod, std::string LogMsg);
    void LogPrint(std::string _title, int errorCod, std::string LogMsg);
    void writeLog();
    // The buffer without its file-only lines: for quoting this object's log
    // in a line of another object, which may reach standard output.
    std::string getLogWithoutFileOnlyLines() const;
    void keepLatestTxtFiles(int keepCount);
    // The absolute path of the file this object's last successful flush wrote; empty before one.
    std::string lastLogFile() const;

    // Directory tried first by writeLog; the working directory is the fallback.
    static std::string primaryLogDir();
    static void setPrimaryLogDir(const std::string& dir);
    // BIOMETRYSERVICE_LOG_DIR, when set, replaces the primary directory.
    static void takePrimaryLogDirFromEnvironment();

protected:
    // Appends text to the buffer without the line fields, as one record:
    // a final line feed ends it; other control characters are escaped.
    void appendRaw(const std::string& text);

    std::string LogSepar = "; ";
    std::string title;
    std::stringstream log;
    std::string logPath = "./";

private:
    std::string currentLogPath() const;
    void print(const std::string& _title, int errorCod, const std::string& LogMsg, bool fileOnly);
    // The buffer with file-only lines kept or left out; markers removed.
    std::string bufferText(bool withFileOnlyLines) const;
    // Formats one line (without its line feed) and echoes it to standard output unless it is file-only.
    std::string formatLine(
        const std::string& lineTitle, int errorCod, const std::string& LogMsg, bool fileOnly) const;

    std::string writtenFile;

    // Guards log, logPath and writtenFile: the Config buffer is reached from many threads.
    mutable std::mutex logMutex;
};
