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
#include "logtext.h"
#include "notifyCommand.h"

namespace fuzzsupport {

namespace {

// Removes whatever sits at link first, ignoring the result, so an entry left by an earlier run
// does not make symlink fail; any failure to create the link aborts, because the fuzz set-up
// cannot go on without it.
void linkOrDie(const std::string& target, const std::string& link)
{
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        std::perror(link.c_str());
        std::abort();
    }
}

// A bare Logger with a title of its own; checkLineOf uses it only to format records into its log
// buffer, read back with getLog.
class Probe : public Logger {
public:
    Probe() { title = "Probe"; }
};

// ASCII digits only, whatever the process locale.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "YYYY-MM-DD HH:MM:SS+hhmm; "
bool startsWithTimeStamp(const std::string& line)
{
    // In the pattern 'd' stands for any digit and '+' for either sign of the zone offset; every
    // other character must match exactly.
    static const char pattern[] = "dddd-dd-dd dd:dd:dd+dddd; ";
    // sizeof counts the terminating NUL, so the stamp is 26 characters.
    const size_t length = sizeof pattern - 1;
    // A shorter line cannot hold the stamp, and this check also keeps the indexed reads below
    // within the line.
    if (line.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const bool ok = pattern[i] == 'd' ? isDigit(line[i])
            : pattern[i] == '+'           ? line[i] == '+' || line[i] == '-'
                                          : line[i] == pattern[i];
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// An empty buffer passes. An empty line, such as two line feeds in a row, fails the stamp check
// and aborts.
void checkRecords(const std::string& buffer)
{
    size_t start = 0;
    while (start < buffer.size()) {
        const size_t end = buffer.find('\n', start);
        if (end == std::string::npos) {
            std::fprintf(stderr, "fuzz: a log record without its line feed\n");
            std::abort();
        }
        // The line taken excludes its line feed, so isOneLine sees only the record's own text.
        const std::string line = buffer.substr(start, end - start);
        if (!startsWithTimeStamp(line) || !logtext::isOneLine(line)) {
            // The aborting line is printed through escapeControls so its control characters show
            // instead of acting on the terminal.
            std::fprintf(stderr, "fuzz: a log line that is not one record: %s\n",
                logtext::escapeControls(line).c_str());
            std::abort();
        }
        start = end + 1;
    }
}

// Stdout logging is off while the probe logs, so the records only collect in its buffer; the old
// setting is put back afterwards.
void checkLineOf(const std::string& text)
{
    const bool stdoutWas = Config::isLogStdout;
    Config::isLogStdout = false;
    Probe probe;
    probe.LogWarning(1, text);
    probe.LogPrint(text, -1, "message");
    checkRecords(probe.getLog());
    Config::isLogStdout = stdoutWas;
}

// The static flag makes every call after the first return at once.
void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR when it is set and not empty, else /tmp; mkdtemp replaces the XXXXXX in place, hence
    // the writable buffer from data().
    std::string pattern
        = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/biometry-fuzz-XXXXXX";
    const char* scratchDir = ::mkdtemp(pattern.data());
    if (scratchDir == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    const std::string scratch = scratchDir;
    // The result of mkdir is ignored; the directory was just created and holds none of these yet.
    for (const char* sub : { "/work", "/config", "/logs" })
        ::mkdir((scratch + sub).c_str(), 0700);
    if (::chdir((scratch + "/work").c_str()) != 0) {
        std::perror("chdir");
        std::abort();
    }

    // Millions of inputs would write gigabytes of log: today's and the next
    // days' files are /dev/null (a device, which the retention never counts).
    const std::time_t now = std::time(nullptr);
    // Today and the seven following days, so a run that passes midnight still logs to /dev/null;
    // each day is 86400 seconds later and named by its local date, as strftime's %F writes it.
    for (int day = 0; day < 8; ++day) {
        const std::time_t when = now + day * 86400;
        std::tm local {};
        localtime_r(&when, &local);
        char name[32];
        std::strftime(name, sizeof name, "log_%F.txt", &local);
        linkOrDie("/dev/null", scratch + "/logs/" + name);
    }
    // The directory is passed with its trailing slash.
    Logger::setPrimaryLogDir(scratch + "/logs/");
    // Only sudo is replaced; every other program keeps the value a default-constructed Programs
    // holds.
    notifyCommand::Programs standIns;
    standIns.sudo = "/bin/true";
    notifyCommand::setPrograms(standIns);
    std::fprintf(stderr, "fuzz: scratch directory %s\n", scratch.c_str());
}

// Each input starts from these values, whatever an earlier input changed.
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

// The bytes are copied unchanged, NULs included; a size of zero gives an empty string.
std::string text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace fuzzsupport
