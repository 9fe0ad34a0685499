// Files written through a temporary: what replaces the final name, with which permissions, and
// what a failed write or an exit leaves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// What the writers' stop sees at exit: the temporary, and where it tells whether it still was.
struct WriterStop {
    int report;
    std::string temporary;
};

void stop_writers(void* context) {
    const WriterStop* stop = static_cast<const WriterStop*>(context);
    const char seen = file_exists(stop->temporary) ? 's' : 'x';
    if (write(stop->report, &seen, 1) != 1) _exit(2);
}

// A process that exits with an output unfinished stops its writers, the temporary still in place,
// then removes the temporary; a child forked from it that exits leaves the temporary to it. The
// child's steps come back as letters: 'k' the temporary kept through the grandchild's exit, 's'
// the stop run with the temporary there.
TEST(OutputFile, AnExitStopsTheWritersOfAnUnfinishedOutputThenRemovesItsTemporary) {
    TempDir dir;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        PendingOutput pending;
        std::string error;
        if (!begin_output(dir.file("image2reg.mat"), &pending, &error)) _exit(2);
        // On the heap, as a writer's state is: a static would be gone before the stop runs.
        WriterStop* stop = new WriterStop{report[1], pending.temporary};
        stop_writers_at_exit(&pending, stop_writers, stop);
        const pid_t grandchild = fork();
        if (grandchild == 0) exit(0);
        waitpid(grandchild, nullptr, 0);
        if (file_exists(pending.temporary) && write(report[1], "k", 1) != 1) _exit(2);
        exit(1);
    }
    close(report[1]);
    std::string steps;
    char letter = 0;
    while (read(report[0], &letter, 1) == 1) steps += letter;
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(steps, "ks");
    DIR* folder = opendir(dir.path().c_str());
    ASSERT_NE(folder, nullptr);
    std::string left;
    while (const dirent* entry = readdir(folder))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") left += entry->d_name;
    closedir(folder);
    EXPECT_EQ(left, "");
}

}  // namespace
