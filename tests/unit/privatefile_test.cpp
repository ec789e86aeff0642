// SPDX-License-Identifier: MIT
// Files the daemon and its tools create for themselves: 0600, never through a planted link or into another
// file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "privatefile.h"
#include "test_support.h"

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// Returns the whole st_mode from lstat, so a symbolic link reports its own mode and not its
// target's. It returns 0 when nothing is at the path, so comparing before and after also catches a
// name that appeared or vanished.
mode_t modeOf(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Writes the text in one call and closes the descriptor whatever the write did. It is true only
// when every byte went out and the close succeeded; a -1 descriptor makes both calls fail.
bool writeThrough(int fd, const std::string& text)
{
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

TEST(PrivateFile, NewAndOwnFilesAreWrittenAtOwnerOnlyMode)
{
    ScratchDir dir;
    // With umask 0 nothing narrows creation modes, so a 0600 result must come from the opener
    // itself.
    const mode_t umaskWas = ::umask(0);
    // New: created, 0600 even with an open umask.
    const std::string fresh = dir.file("new.txt");
    EXPECT_TRUE(writeThrough(privatefile::openForWriting(fresh.c_str()), "one"));
    EXPECT_EQ(readFile(fresh), "one");
    EXPECT_EQ(modeOf(fresh) & 0777, 0600u);
    // Our own earlier file, wider and longer: emptied and narrowed.
    const std::string old = dir.file("old.txt");
    writeFile(old, "a much longer earlier text");
    // Widened first so the later check shows the opener narrows an existing file's mode instead of
    // just keeping it.
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    EXPECT_TRUE(writeThrough(privatefile::openForWriting(old.c_str()), "two"));
    // Getting back exactly "two" from a file that held a longer text shows it was truncated, not
    // overwritten in place.
    EXPECT_EQ(readFile(old), "two");
    EXPECT_EQ(modeOf(old) & 0777, 0600u);
    ::umask(umaskWas);
}

// Whatever someone planted at the name is left as it is, and so is what it leads to.
TEST(PrivateFile, PlantedNamesAreRefused)
{
    // In each case, plant makes something at the target name, possibly tied to the victim, and
    // errnoValue is the errno the refused open must leave.
    struct Case {
        const char* name;
        std::function<void(const std::string& at, const std::string& victim)> plant;
        int errnoValue;
    };
    const std::vector<Case> cases = {
        { "symbolic link to a file",
            [](const std::string& at, const std::string& victim) {
                ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
            },
            ELOOP },
        { "dangling symbolic link",
            [](const std::string& at, const std::string& victim) {
                ASSERT_EQ(::symlink((victim + ".absent").c_str(), at.c_str()), 0);
            },
            ELOOP },
        { "second name of another file",
            [](const std::string& at, const std::string& victim) {
                ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0);
            },
            EPERM },
        { "FIFO (an open would block)",
            [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
            EPERM },
        { "directory",
            [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); },
            EPERM },
        { "another user's file",
            [](const std::string& at, const std::string&) {
                writeFile(at, "theirs");
                if (::geteuid() == 0) {
                    // Only root can hand a file to another uid; otherwise the loop skips this
                    // case.
                    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                }
            },
            EPERM },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's file" && ::geteuid() != 0)
            continue; // only root can give a file away
        ScratchDir dir;
        const std::string victim = dir.file("victim");
        // Fixing the victim's text and mode before planting lets any write, truncation or chmod
        // through the planted name show up below.
        writeFile(victim, "root's secret");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const std::string at = dir.file("log__SIGSEGV.txt");
        c.plant(at, victim);
        const mode_t planted = modeOf(at);
        // Cleared so the errno checked comes from this open alone.
        errno = 0;
        const int fd = privatefile::openForWriting(at.c_str());
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.errnoValue) << std::strerror(errno);
        // Closed only if the open wrongly succeeded, so later cases do not inherit a stray
        // descriptor.
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(readFile(victim), "root's secret");
        EXPECT_EQ(modeOf(victim) & 0777, 0600u);
        EXPECT_EQ(modeOf(at), planted);
        // For the dangling link, following it would have created this name; in the other cases it
        // never existed.
        EXPECT_FALSE(::access((victim + ".absent").c_str(), F_OK) == 0);
    }
}

} // namespace
