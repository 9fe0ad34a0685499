// The makescene binary's command line: help, and what it does not take refused before anything
// is written (an option used to become the name of the cube written).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

// A refusal must print exactly this on standard output, while help need only begin with it and may
// say more.
const char kUsage[] = "Use: ./makescene <out.mat> [rows] [columns] [bands] [seed]\n";

// Runs in `dir`, so a relative name among the arguments would be created there, where the tests
// look for it.
ProcessResult makescene(const TempDir& dir, const std::vector<std::string>& args) {
    return run_program(MAKESCENE_BIN, args, dir.path());
}

}  // namespace

TEST(Makescene, HelpPrintsTheUsageAndWritesNothing) {
    TempDir dir;
    for (const char* help : {"--help", "-h"}) {
        const ProcessResult r = makescene(dir, {help});
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
        // Had the option been taken as the output name, a file called "--help" or "-h" would be
        // here.
        EXPECT_FALSE(file_exists(dir.file(help))) << help;
    }
    // Help wins even after arguments that would otherwise write a scene.
    const ProcessResult r = makescene(dir, {"scene.mat", "8", "8", "2", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(file_exists(dir.file("scene.mat")));
}

TEST(Makescene, ArgumentsNotUnderstoodAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // Each case has one fault: "-8" counts as an option, not a negative number, and an empty bands
    // argument is refused, not treated as omitted.
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"scene.mat", "8", "-8"}, "unknown option '-8'"},
        {{"scene.mat", "8x", "8"}, "the rows '8x' is not a whole number"},
        {{"scene.mat", "8", "8", ""}, "the bands '' is not a whole number"},
        {{"scene.mat", "8", "8", "2", "1.5"}, "the seed '1.5' is not a whole number"},
        {{"scene.mat", "8", "8", "2", "1", "extra"}, "unexpected argument 'extra'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const ProcessResult r = makescene(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "makescene: " + c.said + "; try '" + MAKESCENE_BIN + " --help'\n");
        EXPECT_FALSE(file_exists(dir.file("scene.mat")));
        // Matters for "--bogus", where the first argument is not scene.mat.
        EXPECT_FALSE(file_exists(dir.file(c.args[0])));
    }
    // The sizes a scene may have, as before.
    const ProcessResult r = makescene(dir, {"scene.mat", "1", "8"});
    // One row is a whole number, so it passes parsing and fails the range check, whose message
    // comes without the usage.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Rows and columns must lie in 2..8192 and bands in 1..1024.\n");
    // Success in the same folder shows that the earlier absences of scene.mat came from the
    // refusals.
    ASSERT_EQ(makescene(dir, {"scene.mat", "8", "8", "2"}).status, 0);
    EXPECT_TRUE(file_exists(dir.file("scene.mat")));
}
