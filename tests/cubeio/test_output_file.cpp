// Files written through a temporary: what replaces the final name, with which permissions, and
// what a failed write leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "output_file.h"
#include "process.h"

namespace {

TEST(OutputFile, ReplacesTheFinalNameWithTheWholeFileUnderTheUmask) {
    TempDir dir;
    const std::string path = dir.file("table.csv");
    std::string error;
    ASSERT_TRUE(write_whole_file(path, "old\n", 4, &error)) << error;
    // A private temporary must not make the output private: a new file's permissions apply.
    const mode_t mask = umask(027);
    ASSERT_TRUE(write_whole_file(path, "a,b\n1,2\n", 8, &error)) << error;
    umask(mask);
    EXPECT_EQ(read_file(path), "a,b\n1,2\n");
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(OutputFile, AnAbandonedOutputLeavesTheFinalNameAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("cube.mat");
    std::string error;
    ASSERT_TRUE(write_whole_file(path, "kept", 4, &error));
    PendingOutput pending;
    ASSERT_TRUE(begin_output(path, &pending, &error)) << error;
    EXPECT_EQ(pending.temporary.rfind(dir.file(".cube.mat."), 0), 0u) << pending.temporary;
    EXPECT_TRUE(file_exists(pending.temporary));
    abandon_output(&pending);
    EXPECT_FALSE(file_exists(pending.temporary));
    EXPECT_EQ(read_file(path), "kept");
    // Nowhere to write: the reason, and nothing created.
    EXPECT_FALSE(write_whole_file(dir.file("missing/x.csv"), "x", 1, &error));
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(output_refusal(dir.path()), "Cannot write " + dir.path() + ": it is a folder.");
}

// An interruption on one thread removes the temporary while another thread still writes it: the
// writer's later open, even one that creates, must not bring the temporary's name back.
TEST(OutputFile, AWriterOpeningARemovedTemporaryDoesNotMakeItAgain) {
    TempDir dir;
    const std::string path = dir.file("image2reg.mat");
    std::string error;
    PendingOutput pending;
    ASSERT_TRUE(begin_output(path, &pending, &error)) << error;
    ASSERT_EQ(unlink(pending.temporary.c_str()), 0);
    FILE* file = fopen(pending.writePath.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_GE(fputs("late samples", file), 0);
    fclose(file);
    EXPECT_FALSE(file_exists(pending.temporary));
    EXPECT_FALSE(commit_output(&pending, &error));
    EXPECT_FALSE(file_exists(path));
}

}  // namespace
