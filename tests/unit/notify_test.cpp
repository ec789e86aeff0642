// SPDX-License-Identifier: MIT
// Desktop notifications: the command's argument vector, its time bound, and a real notify-send on a private
// bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "dbus_peers.h"
#include "notifyCommand.h"
#include "test_support.h"
#include "userDbus.h"

using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool validUtf8(const std::string& text)
{
    return dbus_validate_utf8(text.c_str(), nullptr);
}

using Argv = std::vector<std::string>;

// Each case checks both forms that compose returns: the log line names bare programs and quotes
// values, while argv carries absolute program paths, puts "--" before title and text so they are
// never read as options, and inserts DBUS_SESSION_BUS_ADDRESS only when a bus path is given; the
// text is markup-escaped in both forms.
TEST(NotifyCommand, ArgumentsAndLogForm)
{
    struct Case {
        const char* name;
        std::string user, bus, title, text;
        std::string line;
        Argv argv;
    };
    const std::vector<Case> cases = {
        { "no session bus socket: the plain command", "alice", "", "Biometry", "Hello",
            R"(sudo -u "alice" DISPLAY=:0 notify-send -t 10000 "Biometry" "Hello")",
            { "/usr/bin/sudo", "-u", "alice", "DISPLAY=:0", "/usr/bin/notify-send", "-t", "10000", "--",
                "Biometry", "Hello" } },
        { "session bus socket: its address after DISPLAY", "alice", "/run/user/1000/bus", "Biometry", "Hello",
            R"(sudo -u "alice" DISPLAY=:0 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus notify-send -t 10000 "Biometry" "Hello")",
            { "/usr/bin/sudo", "-u", "alice", "DISPLAY=:0",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "/usr/bin/notify-send", "-t",
                "10000", "--", "Biometry", "Hello" } },
        { "shell characters stay single arguments", "a\"b", "", "t\"$(id)", "`id` $HOME ; \\ '",
            "sudo -u \"a\"b\" DISPLAY=:0 notify-send -t 10000 \"t\"$(id)\" \"`id` $HOME ; \\ &#39;\"",
            { "/usr/bin/sudo", "-u", "a\"b", "DISPLAY=:0", "/usr/bin/notify-send", "-t", "10000", "--",
                "t\"$(id)", "`id` $HOME ; \\ &#39;" } },
        // The body is markup to the server: the text is escaped, the title (plain text) is not.
        { "markup in the text is escaped", "alice", "", "<b>T</b>", "<b>bold</b> & <a href='x'>\"y\"</a>",
            R"(sudo -u "alice" DISPLAY=:0 notify-send -t 10000 "<b>T</b>" "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&#39;x&#39;&gt;&quot;y&quot;&lt;/a&gt;")",
            { "/usr/bin/sudo", "-u", "alice", "DISPLAY=:0", "/usr/bin/notify-send", "-t", "10000", "--",
                "<b>T</b>",
                "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&#39;x&#39;&gt;&quot;y&quot;&lt;/a&gt;" } },
        { "entities are escaped again", "alice", "", "Biometry", "&amp; &lt;",
            R"(sudo -u "alice" DISPLAY=:0 notify-send -t 10000 "Biometry" "&amp;amp; &amp;lt;")",
            { "/usr/bin/sudo", "-u", "alice", "DISPLAY=:0", "/usr/bin/notify-send", "-t", "10000", "--",
                "Biometry", "&amp;amp; &amp;lt;" } },
        { "empty user", "", "", "Biometry", "", R"(sudo -u "" DISPLAY=:0 notify-send -t 10000 "Biometry" "")",
            { "/usr/bin/sudo", "-u", "", "DISPLAY=:0", "/usr/bin/notify-send", "-t", "10000", "--",
                "Biometry", "" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Arguments are user, bus socket path, title and text; an empty bus path gives the command
        // without a bus address.
        const notifyCommand::Command command = notifyCommand::compose(c.user, c.bus, c.title, c.text);
        EXPECT_EQ(command.line, c.line);
        EXPECT_EQ(command.argv, c.argv);
    }
}

// The log line and the command's arguments are cut together, at a whole UTF-8 character, so that
// the line fits maxLineLength.
TEST(NotifyCommand, LongTextsAreCutWhereTheLogLineEnds)
{
    // The fixed start of the line for user alice with no bus, up to the title's opening quote.
    const std::string prefix = R"(sudo -u "alice" DISPLAY=:0 notify-send -t 10000 ")";
    std::string cyrillic;
    for (int i = 0; i < 700; ++i)
        cyrillic += "ж"; // two bytes each

    struct Case {
        const char* name;
        std::string title, text;
    };
    const std::vector<Case> cases = {
        { "long text", "Biometry", std::string(2000, 'x') },
        { "long two-byte text, odd budget", "Biometryy", cyrillic },
        { "long two-byte text, even budget", "Biometry", cyrillic },
        { "very long title", std::string(1100, 't'), "text" },
        { "title that leaves no room for the text", std::string(1023 - prefix.size() - 2, 't'), "text" },
    };
    // Each case compares the command with its plain text: no markup in them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const notifyCommand::Command command = notifyCommand::compose("alice", "", c.title, c.text);
        // With no bus, argv is sudo, -u, user, DISPLAY, notify-send, -t, 10000 and "--" at indexes
        // 0 to 7, so 8 is the title and 9 the text.
        const std::string& title = command.argv.at(8);
        const std::string& text = command.argv.at(9);
        EXPECT_LE(command.line.size(), notifyCommand::maxLineLength);
        // One byte short is allowed because a two-byte character that would end past the limit is
        // dropped whole.
        EXPECT_GE(command.line.size(), notifyCommand::maxLineLength - 1); // a character is not split
        EXPECT_TRUE(validUtf8(title) && validUtf8(text));
        // Each sent value must be a leading part of what was asked for; with no markup characters
        // in these texts, escaping changes nothing.
        EXPECT_EQ(c.title.compare(0, title.size(), title), 0);
        EXPECT_EQ(c.text.compare(0, text.size(), text), 0);
        // The log shows exactly what the command receives.
        const std::string full = prefix + c.title + "\" \"" + c.text + "\"";
        // utf8Prefix cuts the full uncut line at the limit without splitting a character; the real
        // line must equal it byte for byte.
        EXPECT_EQ(command.line, notifyCommand::utf8Prefix(full, notifyCommand::maxLineLength));
        // Only when the title went whole and at least one text byte follows the separator can the
        // line be rebuilt from the parts; a cut line has no closing quote.
        if (title.size() == c.title.size() && command.line.size() > prefix.size() + title.size() + 3) {
            EXPECT_EQ(command.line, prefix + title + "\" \"" + text);
        }
    }
}

// A cut of the escaped text drops an entity whole, wherever the line ends.
TEST(NotifyCommand, CutNeverSplitsAnEntity)
{
    const std::string prefix = R"(sudo -u "alice" DISPLAY=:0 notify-send -t 10000 "Biometry" ")";
    // Each pad value moves the cut one byte further into the run of escaped ampersands.
    for (std::size_t pad = 0; pad < 6; ++pad) {
        SCOPED_TRACE(pad);
        // The x's end 3 + pad bytes before the 1023rd byte, so the room left for the text's tail
        // runs from 3 to 8 bytes, crossing every offset inside a five-byte "&amp;".
        const std::string text = std::string(1023 - prefix.size() - 3 - pad, 'x') + "&&&&";
        const notifyCommand::Command command = notifyCommand::compose("alice", "", "Biometry", text);
        const std::string& sent = command.argv.at(9);
        EXPECT_LE(command.line.size(), notifyCommand::maxLineLength);
        // The text is cut, so the line ends with the sent text and no closing quote.
        EXPECT_EQ(command.line, prefix + sent);
        const std::size_t xs = text.size() - 4;
        ASSERT_GE(sent.size(), xs);
        // Whatever follows the x's in the sent text must be whole "&amp;" entities only, none or
        // more.
        const std::string entities = sent.substr(xs);
        EXPECT_EQ(entities.size() % 5, 0u) << entities;
        for (std::size_t i = 0; i < entities.size(); i += 5)
            EXPECT_EQ(entities.compare(i, 5, "&amp;"), 0) << entities;
    }
}

// The socket path is runtime dir, then uid, then "bus", returned only when that path exists; an
// empty regular file passes the check.
TEST(NotifyCommand, UserBusSocketOnlyWhenItExists)
{
    ScratchDir runtime;
    EXPECT_EQ(notifyCommand::userBusSocket(1234, runtime.path()), "");
    mkdir(runtime.file("1234").c_str(), 0700);
    writeFile(runtime.file("1234/bus"), "");
    EXPECT_EQ(notifyCommand::userBusSocket(1234, runtime.path()), runtime.file("1234/bus"));
    mkdir(runtime.file("0").c_str(), 0700);
    writeFile(runtime.file("0/bus"), "");
    // The same layout under uid 0 still gives an empty path.
    EXPECT_EQ(notifyCommand::userBusSocket(0, runtime.path()), ""); // uid 0: no user was found
}

// True when /proc has nothing for the pid or its state is Z, that is, exited but not yet reaped.
bool processGone(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows ") " after the command name; rfind finds the last parenthesis, so a
    // name holding ")" cannot mislead it.
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// runBounded reports Ended whatever the exit status, NotStarted for a missing program or an empty
// argv, and Killed when the time limit ends the run.
TEST(NotifyCommand, RunEndsOrIsStopped)
{
    using notifyCommand::RunResult;
    const std::chrono::milliseconds generous(60000);
    EXPECT_EQ(notifyCommand::runBounded({ "true" }, generous), RunResult::Ended);
    EXPECT_EQ(notifyCommand::runBounded({ "false" }, generous), RunResult::Ended);
    EXPECT_EQ(notifyCommand::runBounded({ "no-such-command-here" }, generous), RunResult::NotStarted);
    EXPECT_EQ(notifyCommand::runBounded({}, generous), RunResult::NotStarted);

    // A command that hangs, ignores SIGTERM and leaves a child behind: the
    // whole process group goes.
    ScratchDir dir;
    const std::string script = dir.file("hang.sh");
    // The script ignores SIGTERM, starts a background sleep, records its pid, then waits on it, so
    // only a kill of the whole group ends both.
    writeFile(script, "#!/bin/sh\ntrap '' TERM\nsleep 120 &\necho $! > " + dir.file("child") + "\nwait\n");
    chmod(script.c_str(), 0755);
    // A 5 s limit with a 500 ms second duration; the script outlives them, so the result must be
    // Killed.
    EXPECT_EQ(notifyCommand::runBounded(
                  { script }, std::chrono::milliseconds(5000), std::chrono::milliseconds(500)),
        RunResult::Killed);
    const std::string child = readFile(dir.file("child"));
    ASSERT_FALSE(child.empty());
    // SIGKILL is sent; the exit itself may take a moment on a loaded machine.
    const pid_t pid = static_cast<pid_t>(std::stol(child));
    // Polls every 50 ms for up to 30 s before the final check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!processGone(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(processGone(pid));
}

// Puts a directory first... or alone on PATH for one test.
class PathOverride {
public:
    // The old PATH is saved first, an unset PATH being saved as an empty string, and is put back
    // when the object goes out of scope.
    explicit PathOverride(const std::string& path)
        : previous(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
    {
        setenv("PATH", path.c_str(), 1);
    }
    ~PathOverride() { setenv("PATH", previous.c_str(), 1); }

private:
    std::string previous;
};

// Another sudo for one test.
class ProgramsOverride {
public:
    // Copies the current program set, swaps only sudo, and puts the saved set back in the
    // destructor, so the change lasts only for the object's scope.
    explicit ProgramsOverride(const std::string& sudo)
        : previous(notifyCommand::programs())
    {
        notifyCommand::Programs replacement = previous;
        replacement.sudo = sudo;
        notifyCommand::setPrograms(replacement);
    }
    ~ProgramsOverride() { notifyCommand::setPrograms(previous); }

private:
    notifyCommand::Programs previous;
};

// Sets the global verbose-log flag before each test and clears it after, so it does not stay set
// for other tests.
class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override { Config::isDebugVerboseLog = true; }
    void TearDown() override { Config::isDebugVerboseLog = false; }
};

TEST_F(NotifyTest, CommandThatFailsOrCannotStart)
{
    {
        // No ordinary user logged in: the command runs with an empty user
        // name, sudo refuses, and only the two information lines appear.
        testsupport::LoginManagerPeers peers;
        peers.addSession("c1", 120, "gdm");
        // The only session belongs to uid 120, "gdm", so no user is found and the call reports 0.
        ASSERT_EQ(UDBS_getUserLogin(), 0);
        LogCapture log;
        UDBS_sendNotify("Biometry", "text");
        const std::string text = log.text();
        EXPECT_TRUE(contains(text,
            "; D-Bus; 0; Start  notifiy: 'sudo -u \"\" DISPLAY=:0 notify-send -t 10000 \"Biometry\" "
            "\"text\"'\n"))
            << text;
        EXPECT_TRUE(contains(text, "; D-Bus; 0; Send notifiy\n")) << text;
        // No "; D-Bus; -" line: a sudo that refuses still counts as a command that ran.
        EXPECT_FALSE(contains(text, "; D-Bus; -")) << text;
    }
    {
        ScratchDir empty;
        // The sudo path names a file that does not exist in an empty directory, so the command
        // cannot start; the log has code -101 and no send line.
        ProgramsOverride programs(empty.file("sudo"));
        LogCapture log;
        UDBS_sendNotify("Biometry", "text");
        EXPECT_TRUE(contains(log.text(), "; D-Bus; -101; Error send notifie.\n")) << log.text();
        EXPECT_FALSE(contains(log.text(), "Send notifiy")) << log.text();
    }
}

TEST_F(NotifyTest, ProgramsOnThePathAreNotRun)
{
    ScratchDir bin;
    const std::string marker = bin.file("ran");
    // Both fake programs create the marker if anything runs them through the PATH lookup.
    for (const char* name : { "sudo", "notify-send" }) {
        writeFile(bin.file(name), "#!/bin/sh\ntouch " + marker + "\n");
        chmod(bin.file(name).c_str(), 0755);
    }
    PathOverride path(bin.path() + ":/usr/bin:/bin");
    UDBS_sendNotify("Biometry", "text");
    // No marker: the command runs its programs from absolute paths, not from the PATH.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(NotifyTest, HungCommandIsStoppedAfterTheLimit)
{
    ScratchDir bin;
    writeFile(bin.file("sudo"), "#!/bin/sh\nexec sleep 120\n");
    chmod(bin.file("sudo").c_str(), 0755);
    ProgramsOverride programs(bin.file("sudo"));
    LogCapture log;
    UDBS_sendNotify("Biometry", "text");
    EXPECT_TRUE(contains(log.text(), "; D-Bus; -102; ")) << log.text();
    EXPECT_FALSE(contains(log.text(), "Send notifiy")) << log.text();
}

TEST_F(NotifyTest, TextArrivesLiterallyAtTheUsersNotificationServer)
{
    // A real account, its session bus at /run/user/<uid>/bus, the real sudo
    // and notify-send: what the desktop user would see.
    testsupport::TestUser user;
    testsupport::NotificationPeers notifications(user);
    testsupport::LoginManagerPeers peers;
    peers.addSession("c1", user.uid(), user.name());
    // A session for the real account's uid makes the lookup succeed and report 1.
    ASSERT_EQ(UDBS_getUserLogin(), 1);

    ScratchDir dir;
    const std::string marker = dir.file("started");
    // No backslash: notify-send itself reads backslash escapes in the body.
    const std::string body = "Посмотрите в камеру \"сюда\" $(id) `id` $(touch " + marker + ") $HOME ; 'x' &";
    LogCapture log;
    UDBS_sendNotify("Biometry", body.c_str());

    const auto shown = notifications.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].appName, "notify-send");
    EXPECT_EQ(shown[0].summary, "Biometry");
    // Escaped for markup: a server that renders markup shows the text as it stands.
    const std::string sent = notifyCommand::escapeMarkup(body);
    EXPECT_EQ(shown[0].body, sent);
    EXPECT_EQ(shown[0].timeout, 10000);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The socket exists for this account, so the line carries DBUS_SESSION_BUS_ADDRESS after
    // DISPLAY and the escaped body, as argv does.
    const std::string expectedLine = "; D-Bus; 0; Start  notifiy: 'sudo -u \"" + user.name()
        + "\" DISPLAY=:0 DBUS_SESSION_BUS_ADDRESS=unix:path=" + user.busSocket()
        + " notify-send -t 10000 \"Biometry\" \"" + sent + "\"'\n";
    EXPECT_TRUE(contains(log.text(), expectedLine)) << log.text();
    EXPECT_TRUE(contains(log.text(), "; D-Bus; 0; Send notifiy\n")) << log.text();
}

} // namespace

namespace {

TEST_F(NotifyTest, OptionLikeTextsAreShownNotObeyed)
{
    // Title and text that notify-send would otherwise take as options:
    // --help prints usage and shows nothing, -w waits for the notification
    // to close (the command would be killed at the limit), -a renames the
    // sender.
    testsupport::TestUser user;
    testsupport::NotificationPeers notifications(user);
    testsupport::LoginManagerPeers peers;
    peers.addSession("c1", user.uid(), user.name());
    ASSERT_EQ(UDBS_getUserLogin(), 1);

    // None of these contains markup characters, so title and body must reach the server unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "--help", "--version" },
        { "-w", "-w" },
        { "Biometry", "-a evil" },
        { "-u", "critical" },
    };
    for (const auto& c : cases) {
        LogCapture log;
        UDBS_sendNotify(c.first.c_str(), c.second.c_str());
        EXPECT_TRUE(contains(log.text(), "; D-Bus; 0; Send notifiy\n")) << log.text();
        // No -102 shows that "-w" did not make the command wait until it was killed.
        EXPECT_FALSE(contains(log.text(), "; D-Bus; -102; ")) << log.text();
    }
    // One notification per call, in call order, each from notify-send with the case's title and
    // text.
    const auto shown = notifications.notifications();
    ASSERT_EQ(shown.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first + " / " + cases[i].second);
        EXPECT_EQ(shown[i].appName, "notify-send");
        EXPECT_EQ(shown[i].summary, cases[i].first);
        EXPECT_EQ(shown[i].body, cases[i].second);
    }
}

} // namespace
