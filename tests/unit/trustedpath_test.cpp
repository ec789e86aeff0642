// SPDX-License-Identifier: MIT
// Paths root reads: taken only when no other user can change what they lead to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "trustedpath.h"

using testsupport::ScratchDir;
using testsupport::writeFile;
using trustedpath::Kind;

namespace {

// Entries that are chowned to this uid stand for files another user could have planted. Giving
// them away needs root.
constexpr uid_t otherUser = 65534; // nobody

// A scratch tree under /tmp (sticky, root's) holding one of each kind of
// file and folder the check has to tell apart.
class TrustedPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scratch folder gets a fixed mode that only its owner can write, so each verdict
        // below turns on the entries inside it.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        file("good", 0644);
        file("private", 0600);
        file("groupWritable", 0664);
        file("othersWritable", 0646);
        folder("open", 0777);
        file("open/file", 0644);
        folder("sticky", 01777);
        file("sticky/mine", 0600);
        folder("models", 0755);
        file("models/fr_detect.onnx", 0644);
        file("models/fr_feature.onnx", 0644);
        folder("models/sub", 0755);
        folder("writableModels", 0775);
        file("writableModels/fr_detect.onnx", 0644);
        folder("fifoModels", 0755);
        // A FIFO stands where a model file would be, to test the refusal of entries that are
        // neither files nor folders.
        ASSERT_EQ(::mkfifo(path("fifoModels/fr_detect.onnx").c_str(), 0644), 0);
        link("linkToGood", "good");
        // The target climbs back out through "..", so a check that only looks at the text would
        // take the wrong file.
        link("linkUp", "models/../good");
        link("linkToOpen", "open/file");
        // These two links point at each other, so resolving either one never reaches a file.
        link("loopA", "loopB");
        link("loopB", "loopA");
        link("absoluteLink", path("private"));
        // Entries owned by other users are made only when running as root, since chown needs it.
        // The cases that use them are marked needsRoot and skipped otherwise.
        if (::geteuid() == 0) {
            file("theirs", 0600, otherUser);
            file("sticky/theirs", 0600, otherUser);
            folder("sticky/planted", 0755, otherUser);
            file("sticky/planted/fr_detect.onnx", 0644, otherUser);
            // lchown gives the link itself to the other user, while its target stays root's "good"
            // file. The refusal therefore has to come from the link's owner.
            link("sticky/theirLink", path("good"), otherUser);
            folder("plantedInModels", 0755);
            file("plantedInModels/fr_detect.onnx", 0644, otherUser);
            folder("subfolderTheirs", 0755);
            folder("subfolderTheirs/sub", 0755, otherUser);
            file("ownedBy1234", 0600, 1234);
        }
    }

    std::string path(const std::string& name) const { return dir.file(name); }
    void file(const std::string& name, mode_t mode, uid_t owner = 0)
    {
        writeFile(path(name), "x");
        ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
        // An owner of 0 leaves the entry with whoever created it, which is root when the root-only
        // entries exist.
        if (owner != 0) {
            ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0);
        }
    }
    void folder(const std::string& name, mode_t mode, uid_t owner = 0)
    {
        // The folder is created 0700 and then chmod sets the wanted mode. mkdir's mode is masked
        // by the umask and chmod's is not, which is how 01777 and 0777 come out exact.
        ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
        if (owner != 0) {
            ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0);
        }
    }
    void link(const std::string& name, const std::string& target, uid_t owner = 0)
    {
        ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0);
        if (owner != 0) {
            ASSERT_EQ(::lchown(path(name).c_str(), owner, owner), 0);
        }
    }

    ScratchDir dir;
};

// Each case holds one path, the kind it must be, and a fragment of the refusal that is matched
// with find rather than compared whole.
struct Case {
    std::string name; // below the scratch folder
    Kind kind;
    bool needsRoot; // to give a file to another user
    std::string refusal; // text of the reason; empty: trusted
};

TEST_F(TrustedPathTest, OnlyWhatNoOtherUserCanChangeIsTrusted)
{
    // Fragments that begin with a slash, such as "/good' is not a folder", match the end of the
    // full path that the reason quotes. Fragments such as "the folder '" only check which kind of
    // entry was blamed.
    const std::vector<Case> cases = {
        { "good", Kind::File, false, "" },
        { "private", Kind::File, false, "" },
        { "models", Kind::Directory, false, "" },
        { "models/", Kind::Directory, false, "" },
        { "models/.", Kind::Directory, false, "" },
        { "sticky/mine", Kind::File, false, "" }, // others may add files beside it, not replace it
        { "linkToGood", Kind::File, false, "" },
        { "linkUp", Kind::File, false, "" },
        { "absoluteLink", Kind::File, false, "" },
        { "missing", Kind::File, false, "No such file or directory" },
        { "good/x", Kind::File, false, "/good' is not a folder" },
        { "models", Kind::File, false, "/models' is not a regular file" },
        { "good", Kind::Directory, false, "/good' is not a folder" },
        { "groupWritable", Kind::File, false, "can be written by users other than its owner (mode 0664)" },
        { "othersWritable", Kind::File, false, "can be written by users other than its owner (mode 0646)" },
        { "open/file", Kind::File, false, "the folder '" },
        { "linkToOpen", Kind::File, false,
            "/open' can be written by users other than its owner (mode 0777)" },
        { "sticky", Kind::Directory, false, "can be written by users other than its owner (mode 1777)" },
        { "writableModels", Kind::Directory, false, "(mode 0775)" },
        { "fifoModels", Kind::Directory, false,
            "/fifoModels/fr_detect.onnx' is neither a regular file nor a folder" },
        { "loopA", Kind::File, false, "too many symbolic links" },
        { "theirs", Kind::File, true, "the file '" },
        { "sticky/theirs", Kind::File, true, "/sticky/theirs' is owned by uid 65534, not by root" },
        { "sticky/planted", Kind::Directory, true, "the folder '" },
        { "sticky/theirLink", Kind::File, true, "the link '" },
        { "plantedInModels", Kind::Directory, true,
            "/plantedInModels/fr_detect.onnx' is owned by uid 65534" },
        { "subfolderTheirs", Kind::Directory, true, "/subfolderTheirs/sub' is owned by uid 65534" },
        { "ownedBy1234", Kind::File, true, "is owned by uid 1234, not by root" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files for root-only cases were never created without root, so these cases are
        // skipped rather than failed.
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        const trustedpath::Verdict verdict = trustedpath::check(path(c.name), c.kind);
        EXPECT_EQ(verdict.trusted, c.refusal.empty()) << verdict.reason;
        if (!c.refusal.empty()) {
            EXPECT_NE(verdict.reason.find(c.refusal), std::string::npos) << verdict.reason;
        }
    }
    // An empty path is never trusted.
    EXPECT_FALSE(trustedpath::check("", Kind::File).trusted);
}

TEST_F(TrustedPathTest, ReadableByOthersIsReportedForFiles)
{
    // Mode 0644 has the read bit for others and 0600 does not.
    EXPECT_TRUE(trustedpath::check(path("good"), Kind::File).readableByOthers);
    EXPECT_FALSE(trustedpath::check(path("private"), Kind::File).readableByOthers);
}

// A daemon run by another user trusts its own files (and root's on the way).
TEST_F(TrustedPathTest, TheDaemonsOwnUserIsTrustedToo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    // The third argument names the daemon's own uid. A file owned by 1234 is then trusted, while
    // one owned by 65534 still is not.
    EXPECT_TRUE(trustedpath::check(path("ownedBy1234"), Kind::File, 1234).trusted);
    EXPECT_FALSE(trustedpath::check(path("theirs"), Kind::File, 1234).trusted);
}

TEST_F(TrustedPathTest, RelativePathsStartAtTheWorkingDirectory)
{
    // The old working directory comes back when cwd leaves scope at the end of the test.
    testsupport::WorkingDir cwd(dir.path());
    EXPECT_TRUE(trustedpath::check("good", Kind::File).trusted);
    // "." and ".." are resolved from the working directory, so this reaches the 0600 file
    // "private".
    EXPECT_TRUE(trustedpath::check("./models/../private", Kind::File).trusted);
    const trustedpath::Verdict open = trustedpath::check("open/file", Kind::File);
    EXPECT_FALSE(open.trusted);
    // The reason names the open folder by its full path, built from the working directory, not by
    // the relative text that was passed in.
    EXPECT_NE(open.reason.find(dir.path() + "/open'"), std::string::npos) << open.reason;
}

} // namespace
