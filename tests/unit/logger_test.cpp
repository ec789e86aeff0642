// SPDX-License-Identifier: MIT
// Log lines, daily files and the retention of old files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include "config.h"
#include "logger.h"
#include "test_support.h"

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

class TestLogger : public Logger {
public:
    explicit TestLogger(const std::string& name) { title = name; }
    std::string path() const { return logPath; }
    using Logger::appendRaw;
};

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::string today()
{
    char buffer[32];
    const std::time_t now = std::time(nullptr);
    std::tm tmLocal {};
    localtime_r(&now, &tmLocal);
    std::strftime(buffer, sizeof buffer, "%F", &tmLocal);
    return buffer;
}

// Points the logger at a scratch directory for one test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = Logger::primaryLogDir();
        Logger::setPrimaryLogDir(dir.path() + "/");
        Config::isDebugVerboseLog = false;
    }
    void TearDown() override { Logger::setPrimaryLogDir(previous); }
    std::string dayFile() const { return dir.file("log_" + today() + ".txt"); }

    ScratchDir dir;
    std::string previous;
};

TEST_F(LoggerTest, LineFormatAndLevels)
{
    setenv("TZ", "Asia/Kolkata", 1); // a fixed zone with a half-hour offset
    tzset();
    TestLogger logger("Camera");
    logger.LogInfo("hidden");
    logger.LogWarning(150, "warned");
    Config::isDebugVerboseLog = true;
    logger.LogInfo("shown\nsecond line");
    Config::isDebugVerboseLog = false;
    unsetenv("TZ");
    tzset();

    const std::string text = logger.getLog();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    const std::regex lines(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\+0530; Camera; 150; warned
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\+0530; Camera; 0; shown\\nsecond line
)");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

// A record is one line wherever it goes: text from outside (a backend's
// message, a URL, a key name) cannot start a record of its own, nor a
// "<0>" priority that the journal would take from the start of a line.
TEST_F(LoggerTest, ControlCharactersAreEscapedInBufferFileAndStandardOutput)
{
    struct Case {
        const char* name;
        std::string title, message;
        std::string shownTitle, shownMessage;
    };
    const std::vector<Case> cases = {
        { "forged record and priority", "Biometry",
            "ok\n<0>emergency\r\n2026-01-01 00:00:00+0000; Config; 100; x", "Biometry",
            "ok\\n<0>emergency\\r\\n2026-01-01 00:00:00+0000; Config; 100; x" },
        { "terminal escape, tab, bell, DEL", "Config", std::string("\x1b[2J\t\a\x7f\x01") + '\0' + "end",
            "Config", "\\x1b[2J\\t\\x07\\x7f\\x01\\x00end" },
        { "control characters in the title", "D-Bus\n<0>", "m", "D-Bus\\n<0>", "m" },
        { "backslashes, UTF-8 and C1 bytes stay", "Capture", "a\\nb Ж \xc2\x85", "Capture",
            "a\\nb Ж \xc2\x85" },
    };
    const bool stdoutWas = Config::isLogStdout;
    Config::isLogStdout = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dayFile().c_str());
        TestLogger logger("Camera");
        testing::internal::CaptureStdout();
        logger.LogPrint(c.title, 7, c.message);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string buffered = logger.getLog();
        logger.writeLog();
        const std::string expected = "; " + c.shownTitle + "; 7; " + c.shownMessage + "\n";
        for (const std::string& text : { buffered, readFile(dayFile()), out }) {
            EXPECT_EQ(countOf(text, "\n"), 1u) << text;
            ASSERT_GE(text.size(), expected.size());
            EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
        }
    }
    Config::isLogStdout = stdoutWas;
}

// Lines with biometric data (feed bodies, descriptors) go to the 0600 files
// only: standard output is the journal, which more than root may read.
TEST_F(LoggerTest, FileOnlyLinesNeverReachStandardOutput)
{
    const bool stdoutWas = Config::isLogStdout;
    Config::isLogStdout = true;
    TestLogger logger("UrlRequest");
    Config::isDebugVerboseLog = true;
    testing::internal::CaptureStdout();
    logger.LogInfo("Starting put request");
    logger.LogInfoFileOnly("With body: {\"descriptors\":[\"AAEC\"]}");
    logger.LogWarning(3, "after");
    Config::isDebugVerboseLog = false;
    logger.LogInfoFileOnly("not verbose: nowhere");
    const std::string out = testing::internal::GetCapturedStdout();
    Config::isLogStdout = stdoutWas;

    EXPECT_NE(out.find("; UrlRequest; 0; Starting put request\n"), std::string::npos) << out;
    EXPECT_NE(out.find("; UrlRequest; 3; after\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("descriptors"), std::string::npos) << out;
    // Quoted in another object's line, which may reach standard output: left out.
    const std::string quotable = logger.getLogWithoutFileOnlyLines();
    EXPECT_EQ(quotable.find("descriptors"), std::string::npos) << quotable;
    EXPECT_EQ(countOf(quotable, "\n"), 2u) << quotable;
    // The buffer and the file hold all three lines, in order, as plain lines.
    const std::regex lines(R"(\S+ \S+; UrlRequest; 0; Starting put request
\S+ \S+; UrlRequest; 0; With body: \{"descriptors":\["AAEC"\]\}
\S+ \S+; UrlRequest; 3; after
)");
    EXPECT_TRUE(std::regex_match(logger.getLog(), lines)) << logger.getLog();
    logger.writeLog();
    EXPECT_TRUE(std::regex_match(readFile(dayFile()), lines)) << readFile(dayFile());
    EXPECT_EQ(readFile(dayFile()).find("nowhere"), std::string::npos);
}

// Text added without the line fields is one record too: its own final line
// feed ends it, any other is escaped.
TEST_F(LoggerTest, RawTextIsOneRecord)
{
    TestLogger logger("Biometry");
    logger.appendRaw("Engine failed:\n  <0>reason\n");
    logger.appendRaw("no line end\r");
    EXPECT_EQ(logger.getLog(), "Engine failed:\\n  <0>reason\nno line end\\r");
}

TEST_F(LoggerTest, ErrorFlushesAtOnceWithMinusSign)
{
    TestLogger logger("UrlRequest");
    logger.LogError(-201, "failed");
    EXPECT_EQ(logger.getLog(), "");
    EXPECT_NE(readFile(dayFile()).find("; UrlRequest; -201; failed\n"), std::string::npos);
}

TEST_F(LoggerTest, EmptyFlushCreatesDayFile)
{
    TestLogger logger("Config");
    logger.writeLog();
    EXPECT_TRUE(std::filesystem::exists(dayFile()));
    EXPECT_EQ(readFile(dayFile()), "");
}

// Verbose lines hold feed bodies with face descriptors: the files are the owner's
// alone, including one a release that created them wider left behind.
TEST_F(LoggerTest, DayFileIsOwnerOnly)
{
    TestLogger logger("Config");
    logger.writeLog();
    struct stat st { };
    ASSERT_EQ(::stat(dayFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(::chmod(dayFile().c_str(), 0644), 0);
    logger.LogWarning(1, "again");
    logger.writeLog();
    ASSERT_EQ(::stat(dayFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, FallsBackToWorkingDirectory)
{
    Logger::setPrimaryLogDir(dir.path() + "/missing/");
    testsupport::WorkingDir cwd(dir.path());
    TestLogger logger("Config");
    logger.LogWarning(1, "here");
    logger.writeLog();
    EXPECT_EQ(logger.path(), "./");
    EXPECT_NE(readFile(dayFile()).find("; Config; 1; here"), std::string::npos);
}

// Warning 151 names the directory that failed and the file written instead (or that none is), once
// per change of where the log goes;
// lastLogFile() is the absolute path of what the last flush wrote.
TEST_F(LoggerTest, FallbackIsReportedOncePerChange)
{
    const std::string missing = dir.path() + "/missing";
    const std::string line = "; Config; 151; Log directory '" + missing
        + "' cannot be written (No such file or directory): the log goes to '" + dayFile()
        + "' in the working directory.";
    testsupport::WorkingDir cwd(dir.path());
    TestLogger logger("Config");
    logger.writeLog(); // the primary directory works: no outage in force
    EXPECT_EQ(logger.lastLogFile(), dayFile());

    Logger::setPrimaryLogDir(missing + "/");
    for (int flush = 0; flush < 3; ++flush)
        logger.writeLog();
    std::string text = readFile(dayFile());
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(logger.lastLogFile(), dayFile());

    // The directory comes back, then goes again: a second outage, a second line.
    ASSERT_EQ(::mkdir(missing.c_str(), 0700), 0);
    logger.writeLog();
    EXPECT_EQ(logger.lastLogFile(), missing + "/log_" + today() + ".txt");
    std::filesystem::remove_all(missing);
    logger.writeLog();
    text = readFile(dayFile());
    EXPECT_NE(text.find(line), text.rfind(line)) << "reported again after the directory had worked";

    // Neither directory: the line says so, and the buffer waits for a later flush.
    Logger::setPrimaryLogDir(dir.path() + "/missing-too/");
    const std::string gone = dir.path() + "/gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    {
        testsupport::WorkingDir inGone(gone);
        ASSERT_EQ(::rmdir(gone.c_str()), 0);
        logger.LogWarning(1, "kept");
        logger.writeLog();
    }
    EXPECT_NE(logger.getLog().find("; Config; 151; Log directory '" + dir.path()
                  + "/missing-too' cannot be written (No such file or directory), nor the working directory"),
        std::string::npos)
        << logger.getLog();
    EXPECT_NE(logger.getLog().find("the log is on standard output only."), std::string::npos);
    EXPECT_NE(logger.getLog().find("; Config; 1; kept"), std::string::npos);
    EXPECT_EQ(logger.lastLogFile(), dayFile()) << "unchanged by a flush that wrote nothing";
}

TEST_F(LoggerTest, ConcurrentLinesArriveWholeAndOnce)
{
    TestLogger logger("Config");
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&logger, t]() {
            for (int i = 0; i < perThread; ++i) {
                logger.LogWarning(t, "line " + std::to_string(i) + " of " + std::to_string(t));
                if (i % 50 == 0)
                    logger.writeLog();
            }
        });
    }
    for (auto& w : workers)
        w.join();
    logger.writeLog();
    const std::string text = readFile(dayFile());
    const std::regex line(R"(^\S+ \S+; Config; \d; line \d+ of \d$)");
    size_t count = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string one = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, static_cast<size_t>(threads * perThread));
}

void touch(const std::string& path, std::time_t when)
{
    writeFile(path, "x");
    struct utimbuf times {
        when, when
    };
    utime(path.c_str(), &times);
}

TEST_F(LoggerTest, RetentionKeepsNewestDailyFilesAndNothingElse)
{
    const std::time_t base = std::time(nullptr) - 100000;
    // The day's file is written by the routine itself and is the newest.
    for (int i = 1; i <= 8; ++i)
        touch(dir.file("log_2020-01-0" + std::to_string(i) + ".txt"), base + i * 100);
    // Older than every daily file, yet none of them is the daemon's: a tool run
    // in someone's directory falls back to it for its log.
    const char* unrelated[] = { "notes.txt", "notes_2020-01-01.txt", "log__SIGSEGV.txt",
        "log_2020-01-01.txt.txt", "log_20-01-01.txt", "xlog_2020-01-01.txt", "a.TXT", "b.log" };
    for (const char* name : unrelated)
        touch(dir.file(name), base - 1000);
    std::filesystem::create_directory(dir.file("log_2019-12-31.txt"));

    TestLogger logger("Config");
    Config::isDebugVerboseLog = true;
    logger.keepLatestTxtFiles(7); // nine daily files with the day's one
    Config::isDebugVerboseLog = false;

    for (const char* gone : { "log_2020-01-01.txt", "log_2020-01-02.txt" })
        EXPECT_FALSE(std::filesystem::exists(dir.file(gone))) << gone;
    for (int i = 3; i <= 8; ++i)
        EXPECT_TRUE(std::filesystem::exists(dir.file("log_2020-01-0" + std::to_string(i) + ".txt")));
    for (const char* kept : unrelated)
        EXPECT_TRUE(std::filesystem::exists(dir.file(kept))) << kept;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("log_2019-12-31.txt")));
    const std::string log = readFile(dayFile()) + logger.getLog();
    EXPECT_NE(log.find("; Config; 150; Try keep LatestTxtFiles"), std::string::npos);
    EXPECT_NE(logger.getLog().find("Deleted: " + dir.path() + "/log_2020-01-01.txt"), std::string::npos);
}

TEST_F(LoggerTest, RetentionBoundaries)
{
    TestLogger logger("Config");
    logger.keepLatestTxtFiles(0);
    logger.keepLatestTxtFiles(-3);
    EXPECT_EQ(logger.getLog(), "");
    EXPECT_FALSE(std::filesystem::exists(dayFile()));

    touch(dir.file("log_2020-01-01.txt"), std::time(nullptr) - 10);
    Config::isDebugVerboseLog = true;
    logger.keepLatestTxtFiles(2); // the day's file and one more: exactly two
    Config::isDebugVerboseLog = false;
    EXPECT_NE(
        logger.getLog().find("In: '" + dir.path() + "/' Found: 2 .txt files (<= 2), nothing to delete."),
        std::string::npos)
        << logger.getLog();
    EXPECT_TRUE(std::filesystem::exists(dir.file("log_2020-01-01.txt")));
}

} // namespace
