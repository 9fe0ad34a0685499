// What both programs do to the files already in place: an output that is one of the inputs, or
// that cannot be written, is refused before any work; a write that fails ends in status 1 and
// leaves the final name as it was; an interrupted run leaves every final name either as it was
// or whole.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cube_pairs.h"
#include "gdal_raster.h"
#include "mat_reader.h"
#include "process.h"

namespace {

const char* const kFixedOutputs[] = {"image1_band4.pgm", "image2_band4.pgm", "image2reg_band4.pgm", "image2reg.mat"};

// Every file of a folder (not those of its subfolders) with its bytes.
std::map<std::string, std::string> folder_contents(const std::string& folder) {
    std::map<std::string, std::string> files;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = dir ? readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        struct stat info;
        if (name == "." || name == ".." || lstat((folder + "/" + name).c_str(), &info) != 0) continue;
        files[name] = S_ISREG(info.st_mode) ? read_file(folder + "/" + name) : std::string("(not a file)");
    }
    if (dir) closedir(dir);
    return files;
}

void write_text(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

// A float32 BSQ ENVI cube stem.hdr + stem.img.
void write_envi_cube(const std::string& stem, const Cube& cube) {
    write_text(stem + ".hdr", "ENVI\nsamples = " + std::to_string(cube.columns) + "\nlines = " +
                                  std::to_string(cube.rows) + "\nbands = " + std::to_string(cube.bands) +
                                  "\nheader offset = 0\ndata type = 4\ninterleave = bsq\nbyte order = 0\n");
    write_text(stem + ".img", std::string(reinterpret_cast<const char*>(cube.data.data()), cube.data.size() * 4));
}

// A folder with a 48 x 48 x 8 reference, a target turned by 20 degrees, the reference again as
// ENVI, and the files the tests protect.
class OutputSafety : public ::testing::Test {
protected:
    void SetUp() override {
        const Cube reference = texture_cube(48, 8, 3);
        write_cube(dir.file("ref.mat"), reference);
        write_cube(dir.file("tgt.mat"), warp(reference, 23.5, 23.5, 48, 48, 20.0, 1.0));
        write_envi_cube(dir.file("enviref"), reference);
    }

    ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
        return run_program(program, args, dir.path(), env);
    }

    TempDir dir;
};

TEST_F(OutputSafety, AnOutputThatIsAnInputIsRefusedBeforeAnyWork) {
    ASSERT_EQ(symlink("tgt.mat", dir.file("link.mat").c_str()), 0);
    ASSERT_EQ(link(dir.file("tgt.mat").c_str(), dir.file("hard.mat").c_str()), 0);
    mkdir(dir.file("sub").c_str(), 0777);
    // A MAT cube under names of the program's own outputs: an earlier run's registered cube, and a
    // cube whose name ends as an overlay's must.
    ASSERT_EQ(run("/bin/cp", {"tgt.mat", "image2reg.mat"}).status, 0);
    ASSERT_EQ(run("/bin/cp", {"tgt.mat", "cube.png"}).status, 0);
    ASSERT_EQ(run("/bin/cp", {"ref.mat", "warpgen_out.mat"}).status, 0);
    ASSERT_EQ(run("/bin/cp", {"ref.mat", "warpgen_out.json"}).status, 0);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string output, input;  // both named by the refusal
    };
    const Case cases[] = {
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "tgt.mat"}, "tgt.mat", "tgt.mat"},
        {ZOTAGPU_BIN, {"tgt.mat", "ref.mat", "--output", "tgt.mat"}, "tgt.mat", "tgt.mat"},
        {ZOTAGPU_BIN, {"enviref.hdr", "tgt.mat", "--output", "enviref.hdr"}, "enviref.hdr", "enviref.hdr"},
        {ZOTAGPU_BIN, {"enviref.hdr", "tgt.mat", "--output", "enviref.img"}, "enviref.hdr", "enviref.hdr"},
        {ZOTAGPU_BIN, {"ref.mat", "enviref.img", "--output", "sub/../enviref.hdr"}, "sub/../enviref.hdr", "enviref.hdr"},
        {ZOTAGPU_BIN, {"ref.mat", "link.mat", "--output", "tgt.mat"}, "tgt.mat", "link.mat"},
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "link.mat"}, "link.mat", "tgt.mat"},
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "hard.mat"}, "hard.mat", "tgt.mat"},
        {ZOTAGPU_BIN, {"ref.mat", "cube.png", "--overlay", "cube.png"}, "cube.png", "cube.png"},
        {ZOTAGPU_BIN, {"ref.mat", "image2reg.mat"}, "./image2reg.mat", "image2reg.mat"},
        {ZOTAGPU_BIN, {"image2reg.mat", "tgt.mat", "--subpixel"}, "./image2reg.mat", "image2reg.mat"},
        {WARPGEN_BIN, {"warpgen_out.mat", "1", "0"}, "./warpgen_out.mat", "warpgen_out.mat"},
        {WARPGEN_BIN, {"warpgen_out.json", "1", "0"}, "./warpgen_out.json", "warpgen_out.json"},
    };
    const std::map<std::string, std::string> before = folder_contents(dir.path());
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ProcessResult r = run(c.program, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "The output " + c.output + " is the input " + c.input + "; refusing to overwrite it.\n");
        EXPECT_TRUE(folder_contents(dir.path()) == before) << "a file was written or changed";
    }
}

TEST_F(OutputSafety, AnOutputThatCannotBeWrittenIsRefusedBeforeTheRegistration) {
    mkdir(dir.file("folder.mat").c_str(), 0777);
    mkdir(dir.file("folder.tif").c_str(), 0777);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--output", "/nonexistent/dir/x.hdr"}, "Cannot write /nonexistent/dir/x.hdr: No such file or directory."},
        {{"--output", "missing/x.mat"}, "Cannot write missing/x.mat: No such file or directory."},
        {{"--output", "folder.mat"}, "Cannot write folder.mat: it is a folder."},
        {{"--output", "folder.tif"}, "Cannot write folder.tif: it is a folder."},
        {{"--overlay", "missing/o.png"}, "Cannot write missing/o.png: No such file or directory."},
        {{"--output", "ref.mat/x.mat"}, "Cannot write ref.mat/x.mat: Not a directory."},
    };
    const std::map<std::string, std::string> before = folder_contents(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"ref.mat", "tgt.mat"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run(ZOTAGPU_BIN, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.line + "\n");
        EXPECT_TRUE(folder_contents(dir.path()) == before) << "a file was written or changed";
    }
    // The fixed names too: a folder where warpgen's output or a snapshot would go.
    mkdir(dir.file("warpgen_out.mat").c_str(), 0777);
    ProcessResult r = run(WARPGEN_BIN, {"ref.mat", "0.9", "30"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot write ./warpgen_out.mat: it is a folder.\n");
    rmdir(dir.file("warpgen_out.mat").c_str());
    mkdir(dir.file("warpgen_out.json").c_str(), 0777);
    r = run(WARPGEN_BIN, {"ref.mat", "0.9", "30"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot write ./warpgen_out.json: it is a folder.\n");
    EXPECT_FALSE(file_exists(dir.file("warpgen_out.mat")));
    mkdir(dir.file("image2_band4.pgm").c_str(), 0777);
    r = run(ZOTAGPU_BIN, {"ref.mat", "tgt.mat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot write ./image2_band4.pgm: it is a folder.\n");
    EXPECT_FALSE(file_exists(dir.file("image1_band4.pgm")));
}

// --output-georef is refused before any work, with one line: for a MAT target (GDAL cannot read
// it), a reference without a georeference, and a VRT that is an input or cannot be written.
TEST_F(OutputSafety, AGeoreferencedTargetThatCannotBeWrittenIsRefusedBeforeAnyWork) {
    write_envi_cube(dir.file("georef"), texture_cube(48, 8, 3));
    write_text(dir.file("georef.hdr"), read_file(dir.file("georef.hdr")) +
                                           "map info = {UTM, 1, 1, 500000, 4500000, 30, 30, 30, North, WGS-84}\n");
    // An ENVI cube whose data file ends as a VRT's name must.
    write_envi_cube(dir.file("cube"), warp(texture_cube(48, 8, 3), 23.5, 23.5, 48, 48, 20.0, 1.0));
    ASSERT_EQ(rename(dir.file("cube.img").c_str(), dir.file("cube.vrt").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"georef.hdr", "tgt.mat", "--output-georef", "p.vrt"},
         "--output-georef p.vrt: the target tgt.mat is a MAT file, which GDAL cannot read; --output writes the "
         "registered cube with the reference's georeference instead."},
        {{"ref.mat", "enviref.hdr", "--output-georef", "p.vrt"},
         "--output-georef p.vrt: the reference ref.mat has no georeference to place the target with."},
        {{"enviref.hdr", "cube.vrt", "--output-georef", "p.vrt"},
         "--output-georef p.vrt: the reference enviref.hdr has no georeference to place the target with."},
        {{"georef.hdr", "cube.vrt", "--output-georef", "cube.vrt"},
         "The output cube.vrt is the input cube.vrt; refusing to overwrite it."},
        {{"georef.hdr", "cube.vrt", "--output-georef", "missing/p.vrt"},
         "Cannot write missing/p.vrt: No such file or directory."},
    };
    const std::map<std::string, std::string> before = folder_contents(dir.path());
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ProcessResult r = run(ZOTAGPU_BIN, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.line + "\n");
        EXPECT_TRUE(folder_contents(dir.path()) == before) << "a file was written or changed";
    }
}

// --snapshots DIR is checked as the current folder is: a folder that is missing or not a folder,
// or a file in it that is an input under an output's name, is refused before any work; so are
// --snapshots with --no-snapshots, and either with --batch.
TEST_F(OutputSafety, ASnapshotFolderThatCannotTakeTheFilesIsRefusedBeforeAnyWork) {
    mkdir(dir.file("in").c_str(), 0777);
    ASSERT_EQ(link(dir.file("tgt.mat").c_str(), dir.file("in/image2reg.mat").c_str()), 0);
    write_text(dir.file("pairs.csv"), "reference,target\nref.mat,tgt.mat\n");
    struct Case {
        std::vector<std::string> args;
        std::string line;  // the first line printed, the only one but for the usage text after a malformed line
    };
    const Case cases[] = {
        {{"ref.mat", "tgt.mat", "--snapshots", "missing"}, "Cannot write missing/image1_band4.pgm: No such file or directory."},
        {{"ref.mat", "tgt.mat", "--snapshots", "ref.mat"}, "Cannot write ref.mat/image1_band4.pgm: Not a directory."},
        {{"ref.mat", "tgt.mat", "--snapshots", "in"}, "The output in/image2reg.mat is the input tgt.mat; refusing to overwrite it."},
        {{"ref.mat", "in/image2reg.mat", "--snapshots", "in/"}, "The output in/image2reg.mat is the input in/image2reg.mat; refusing to overwrite it."},
        {{"ref.mat", "tgt.mat", "--snapshots", "in", "--no-snapshots"}, "--no-snapshots and --snapshots exclude each other."},
        {{"ref.mat", "tgt.mat", "--snapshots", ""}, "--snapshots: give the folder the snapshots and image2reg.mat go into."},
        {{"--batch", "pairs.csv", "--outdir", "out", "--no-snapshots"},
         "--no-snapshots and --snapshots do not apply to --batch, which writes each pair's four files into DIR/NAME."},
        {{"--batch", "pairs.csv", "--outdir", "out", "--snapshots", "in"},
         "--no-snapshots and --snapshots do not apply to --batch, which writes each pair's four files into DIR/NAME."},
    };
    const std::map<std::string, std::string> before = folder_contents(dir.path());
    const std::map<std::string, std::string> beforeIn = folder_contents(dir.file("in"));
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ProcessResult r = run(ZOTAGPU_BIN, c.args);
        EXPECT_EQ(r.status, 1);
        const bool malformed = c.line[0] == '-';
        EXPECT_EQ(malformed ? r.out.substr(0, c.line.size() + 1) : r.out, c.line + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(folder_contents(dir.path()) == before) << "a file was written or changed";
        EXPECT_TRUE(folder_contents(dir.file("in")) == beforeIn) << "a file was written or changed in in/";
    }
}

// Hidden files a run left: its temporaries.
std::vector<std::string> hidden_files(const std::string& folder) {
    std::vector<std::string> hidden;
    for (const auto& file : folder_contents(folder))
        if (file.first[0] == '.') hidden.push_back(file.first);
    return hidden;
}

TEST_F(OutputSafety, AFailedWriteEndsInStatusOneAndLeavesTheFinalNameAsItWas) {
    const bool gdal = !run("/bin/sh", {"-c", "ldconfig -p | grep -q 'libgdal\\.so'"}).status;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string failing;  // the file whose writes fail
        std::string message;  // what the program says (standard output, or standard error for PGMs)
        bool needsGdal;
    };
    const Case cases[] = {
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat"}, "image2reg.mat", "Error creating variable Tessaline in MAT file.\n"},
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat"}, "image2reg_band4.pgm", "No puedo grabar fichero ./image2reg_band4.pgm\n"},
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "out.mat"}, "out.mat", "Error creating variable Tessaline in MAT file.\n"},
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "out.hdr"}, "out.img", "Cannot write the ENVI cube out.hdr.\n"},
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "out.hdr"}, "out.hdr", "Cannot write the ENVI cube out.hdr.\n"},
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--output", "out.tif"}, "out.tif", "Cannot write the GeoTIFF out.tif", true},
        {ZOTAGPU_BIN, {"ref.mat", "tgt.mat", "--overlay", "o.png"}, "o.png", "Cannot write the overlay picture o.png.\n"},
        {WARPGEN_BIN, {"ref.mat", "0.9", "30"}, "warpgen_out.mat", "Error creating variable Tessaline in MAT file.\n"},
        {WARPGEN_BIN, {"ref.mat", "0.9", "30"}, "warpgen_out.json", "Cannot write ./warpgen_out.json: No space left on device.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + ", failing " + c.failing);
        if (c.needsGdal && !gdal) continue;
        // An earlier run's file under the name stays as it was.
        write_text(dir.file(c.failing), "an earlier file\n");
        const ProcessResult r = run(c.program, c.args, {{"LD_PRELOAD", WRITE_FAULT_LIB}, {"WRITE_FAULT_NAME", c.failing}});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ(read_file(dir.file(c.failing)), "an earlier file\n");
        EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>());
        for (const std::string& name : {std::string("out.img"), std::string("out.hdr"), c.failing}) unlink(dir.file(name).c_str());
    }
}

// image2reg.mat is compressed and written while the bands are still being registered: a write
// that fails midway (after its first pieces, bands larger than a piece, a band count that is no
// multiple of the bands in flight) ends in status 1, leaves the earlier file and no temporary.
TEST_F(OutputSafety, AWriteFailingMidwayThroughTheRegisteredCubeLeavesNoFile) {
    const Cube reference = texture_cube(380, 5, 7);
    write_cube(dir.file("bigref.mat"), reference);
    write_cube(dir.file("bigtgt.mat"), warp(reference, 189.5, 189.5, 380, 380, 20.0, 1.0));
    ASSERT_EQ(run(ZOTAGPU_BIN, {"bigref.mat", "bigtgt.mat"}).status, 0);
    ASSERT_GT(read_file(dir.file("image2reg.mat")).size(), 1500000u) << "every failure is midway";
    for (const char* after : {"200", "400000", "1200000"}) {
        SCOPED_TRACE(std::string("failing after ") + after + " bytes");
        write_text(dir.file("image2reg.mat"), "an earlier file\n");
        const ProcessResult r = run(ZOTAGPU_BIN, {"bigref.mat", "bigtgt.mat"},
                                    {{"LD_PRELOAD", WRITE_FAULT_LIB}, {"WRITE_FAULT_NAME", "image2reg.mat"},
                                     {"WRITE_FAULT_AFTER", after}});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Error creating variable Tessaline in MAT file.\n"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(read_file(dir.file("image2reg.mat")), "an earlier file\n");
        EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>());
    }
}

// A device error in the middle of the registration's pass, while image2reg.mat is being
// compressed and written from it (the stand-in fails the n-th copy of one band's plane), ends in
// the error's line and status 1 with neither the file nor its temporary left, the writer's
// thread stopped: no hang, no crash at exit. The registered snapshot of the middle band, written
// as that band passes, shows that the error came after it.
TEST_F(OutputSafety, ADeviceErrorMidwayThroughTheRegistrationLeavesNoRegisteredCube) {
    const Cube reference = texture_cube(380, 5, 7);
    write_cube(dir.file("bigref.mat"), reference);
    write_cube(dir.file("bigtgt.mat"), warp(reference, 189.5, 189.5, 380, 380, 20.0, 1.0));
    write_cube(dir.file("smalltgt.mat"), warp(reference, 149.5, 149.5, 300, 300, 20.0, 1.0));
    // Each band is copied to the device and back: copy 2b + 1 is band b's way in.
    const size_t ownPlane = 380 * 380 * sizeof(float), framePlane = 512 * 512 * sizeof(float);
    struct Case {
        const char* what;
        const char* target;
        size_t planeBytes;
        const char* threads;
    };
    const Case cases[] = {
        {"the target's own grid, the writer's thread", "bigtgt.mat", ownPlane, "4"},
        {"the target's own grid, one thread", "bigtgt.mat", ownPlane, "1"},
        {"the frames of a smaller target, the writer's thread", "smalltgt.mat", framePlane, "4"},
    };
    const int failingBand = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : {"image2reg.mat", "image2reg_band2.pgm"}) unlink(dir.file(name).c_str());
        const std::string doomed = std::to_string(c.planeBytes) + ":" + std::to_string(2 * failingBand + 1);
        const ProcessResult r = run("/usr/bin/timeout", {"60", ZOTAGPU_BIN, "bigref.mat", c.target},
                                    {{"CPUDEVICE_FAIL_COPY", doomed}, {"OMP_NUM_THREADS", c.threads}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("Error unspecified launch failure at line ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" in file resample.cu\n"), std::string::npos) << r.err;
        EXPECT_TRUE(file_exists(dir.file("image2reg_band2.pgm")));
        EXPECT_FALSE(file_exists(dir.file("image2reg.mat")));
        EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>());
    }
}

// A file grown past the process's file size limit fails in the kernel (the signal it raises is
// ignored, as a full disk would not raise it): the cube is refused there, the snapshots fit.
TEST_F(OutputSafety, AWriteRefusedByTheKernelEndsInStatusOne) {
    const std::string script = std::string("ulimit -f 24; trap '' XFSZ; exec ") + ZOTAGPU_BIN + " ref.mat tgt.mat";
    const ProcessResult r = run("/bin/bash", {"-c", script});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error creating variable Tessaline in MAT file.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(file_exists(dir.file("image2reg_band4.pgm")));
    EXPECT_FALSE(file_exists(dir.file("image2reg.mat")));
    EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>());
}

// Whether `path` holds a whole output of its kind: a PGM with its full raster, or a MAT cube that
// reads back.
bool whole_output(const std::string& path) {
    const std::string bytes = read_file(path);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".pgm") == 0) {
        int width = 0, height = 0, consumed = 0;
        if (sscanf(bytes.c_str(), "P5\n#CREADOR Brudel\n%d %d\n255\n%n", &width, &height, &consumed) != 2 || consumed == 0)
            return false;
        return bytes.size() == static_cast<size_t>(consumed) + static_cast<size_t>(width) * height;
    }
    float* cube = nullptr;
    int rows = 0, columns = 0, bands = 0;
    CubeRefusal refusal;
    const bool read = load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal);
    free(cube);
    return read;
}

// Starts the program in `folder` with its output discarded.
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
    const pid_t pid = fork();
    if (pid == 0) {
        // A test run in the background of a shell without job control inherits SIGINT ignored.
        for (const int interruption : {SIGINT, SIGTERM, SIGHUP}) signal(interruption, SIG_DFL);
        if (chdir(folder.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs the program over earlier files under all its output names, stops it with `signal` as soon
// as one of them starts to change (a temporary beside it, or the name itself changed), and checks
// that each name holds the earlier file or a whole new one. Returns whether the signal caught the
// program before it ended.
bool interrupted_while_writing(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& outputs, int signal_number) {
    const std::string earlier = "an earlier file\n";
    for (const std::string& name : outputs) write_text(dir.file(name), earlier);
    const pid_t pid = start(program, args, dir.path());
    bool caught = false;
    int status = 0;
    while (!caught && waitpid(pid, &status, WNOHANG) == 0) {
        DIR* folder = opendir(dir.path().c_str());
        while (const dirent* entry = folder ? readdir(folder) : nullptr)
            for (const std::string& name : outputs)
                caught = caught || std::string(entry->d_name).rfind("." + name + ".", 0) == 0;
        if (folder) closedir(folder);
        for (const std::string& name : outputs) caught = caught || read_file(dir.file(name)) != earlier;
        if (caught) {
            kill(pid, signal_number);
            waitpid(pid, &status, 0);
        }
    }
    for (const std::string& name : outputs) {
        const std::string now = read_file(dir.file(name));
        EXPECT_TRUE(now == earlier || whole_output(dir.file(name))) << name << " is neither the earlier file nor whole";
    }
    // An interruption the program sees removes its temporaries; SIGKILL leaves them beside the names.
    if (signal_number != SIGKILL) EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>());
    for (const std::string& name : hidden_files(dir.path())) unlink(dir.file(name).c_str());
    return caught && WIFSIGNALED(status);
}

TEST(OutputSafetyInterrupted, AnInterruptedRunLeavesEveryFinalNameAsItWasOrWhole) {
    TempDir dir;
    const Cube reference = texture_cube(320, 24, 5);
    write_cube(dir.file("ref.mat"), reference);
    const std::vector<std::string> outputs(std::begin(kFixedOutputs), std::end(kFixedOutputs));
    int caught = 0;
    for (const int signal_number : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        caught += interrupted_while_writing(dir, ZOTAGPU_BIN, {"ref.mat", "ref.mat"}, outputs, signal_number);
        caught += interrupted_while_writing(dir, WARPGEN_BIN, {"ref.mat", "1", "0"}, {"warpgen_out.mat"}, signal_number);
    }
    // The runs are long enough for the interruption to land while they write.
    EXPECT_GE(caught, 4);
}

}  // namespace
