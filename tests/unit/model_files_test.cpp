// SPDX-License-Identifier: MIT
// The face models' default directories, the check of their SHA-256, and the file hash under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "BuiltIn.h"
#include "ModelFiles.h"
#include "Networks.h"
#include "face_fixture.h"
#include "filehash.h"
#include "test_support.h"

namespace {

// FileHashTest: filehash::sha256 returns an empty string on success and writes the digest as hex
// into its second argument. On failure it returns the error text and leaves that argument empty.
TEST(FileHashTest, KnownDigestsAndUnreadableFiles)
{
    testsupport::ScratchDir scratch;
    struct Case {
        std::string name, bytes, sha256;
    };
    // The million-byte case needs many reads, so the digest must carry state across blocks and
    // handle a short final block.
    for (const Case& c : std::vector<Case> {
             { "empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
             { "abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
             // Many read blocks, the last one partial.
             { "million", std::string(1000000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
         }) {
        testsupport::writeFile(scratch.file(c.name), c.bytes);
        // Presetting "stale" shows that the output is overwritten on success, not appended to or
        // left alone.
        std::string hex = "stale";
        EXPECT_EQ(filehash::sha256(scratch.file(c.name), hex), "") << c.name;
        EXPECT_EQ(hex, c.sha256) << c.name;
    }
    std::string hex = "stale";
    // A missing file gives the system's error text for a nonexistent path, and the "stale" output
    // is cleared rather than kept.
    EXPECT_EQ(filehash::sha256(scratch.file("missing"), hex), "No such file or directory");
    EXPECT_EQ(hex, "");
    // A directory gets its own message instead of an errno text, so the type check runs before any
    // read.
    EXPECT_EQ(filehash::sha256(scratch.path(), hex), "not a regular file");
    EXPECT_EQ(hex, "");
}

TEST(ModelFilesTest, DefaultDirectoriesAndTheSetting)
{
    // The build's models directory comes first and the setup directory last.
    const std::vector<std::string> dirs = fsdk::defaultModelDirectories();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.front(), BuiltIn::ModelsDir) << "the build's own directory comes first";
    EXPECT_EQ(dirs.back(), BuiltIn::SetupModelsDir);
    // When both constants name the same path, the list has one entry, not a duplicate.
    EXPECT_EQ(dirs.size(), std::string(BuiltIn::ModelsDir) == BuiltIn::SetupModelsDir ? 1u : 2u);

    // A non-empty setting is returned as given, even though this path holds no models.
    EXPECT_EQ(fsdk::modelDirectory("/somewhere/else"), "/somewhere/else") << "the setting wins";
    // With an empty setting, one of the default directories is chosen.
    const std::string chosen = fsdk::modelDirectory("");
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), chosen), dirs.end());
    // If no default directory holds the models, the first one is returned, so the error names the
    // build's directory.
    if (!fsdk::holdsModels(chosen)) {
        EXPECT_EQ(chosen, dirs.front()) << "with no models anywhere, the error names the build's directory";
    }
    // Every directory before the chosen one must lack the models, so the chosen one is the first
    // that holds them.
    for (const std::string& dir : dirs) {
        if (dir == chosen)
            break;
        EXPECT_FALSE(fsdk::holdsModels(dir)) << dir << " holds the models but was passed over";
    }
}

TEST(ModelFilesTest, HoldsModelsOnlyWithEveryFile)
{
    testsupport::ScratchDir scratch;
    // A one-byte placeholder is enough for each model, because holdsModels looks only at presence
    // and file type, not content.
    for (int m = 0; m < fsdk::Networks::ModelCount; ++m)
        testsupport::writeFile(
            scratch.file(fsdk::Networks::fileName(static_cast<fsdk::Networks::Model>(m))), "x");
    EXPECT_TRUE(fsdk::holdsModels(scratch.path()));
    EXPECT_EQ(fsdk::modelDirectory(scratch.path()), scratch.path());

    const std::string landmark = scratch.file(fsdk::Networks::fileName(fsdk::Networks::Landmark));
    // Removing any one model's file makes the whole directory unusable.
    ASSERT_EQ(::remove(landmark.c_str()), 0);
    EXPECT_FALSE(fsdk::holdsModels(scratch.path()));
    // A directory with the model file's name does not count as that file.
    ASSERT_EQ(::mkdir(landmark.c_str(), 0700), 0);
    EXPECT_FALSE(fsdk::holdsModels(scratch.path())) << "a directory in a model file's place";
}

TEST(ModelFilesTest, EachFileComparedWithThisBuildsHash)
{
    testsupport::ScratchDir scratch;
    // One real model, one replaced by other bytes, the others missing.
    const std::string real = fsdk::Networks::fileName(fsdk::Networks::Landmark);
    const std::string replaced = fsdk::Networks::fileName(fsdk::Networks::Detect);
    // A byte-for-byte copy of the fixture's model, so its digest should equal the one built in.
    testsupport::writeFile(scratch.file(real), testsupport::readFile(facetest::modelsDir() + "/" + real));
    testsupport::writeFile(scratch.file(replaced), "not a network");

    // checkModelFiles returns one entry per model, each holding the expected digest, the file's
    // actual digest and any read error.
    const std::vector<fsdk::ModelFileCheck> checks = fsdk::checkModelFiles(scratch.path());
    // The built-in digest table and the model enumeration must have the same length.
    ASSERT_EQ(checks.size(), BuiltIn::ModelFileCount);
    ASSERT_EQ(checks.size(), static_cast<size_t>(fsdk::Networks::ModelCount));
    for (const fsdk::ModelFileCheck& check : checks) {
        EXPECT_EQ(check.expectedSha256.size(), 64u) << check.name;
        if (check.name == real) {
            EXPECT_TRUE(check.matches()) << check.sha256;
        } else if (check.name == replaced) {
            EXPECT_FALSE(check.matches());
            // The replaced file reads without error; only its digest differs from the expected
            // one.
            EXPECT_EQ(check.readError, "");
            EXPECT_EQ(check.sha256, "0e668baeb36bdc26f2e1d0ef18231cf9691164e23adc211315ded82fd710e114");
        } else {
            EXPECT_FALSE(check.matches());
            // A missing file records the read error and an empty digest, and never counts as a
            // match.
            EXPECT_EQ(check.readError, "No such file or directory") << check.name;
            EXPECT_EQ(check.sha256, "");
        }
    }
}

} // namespace
