// One answer whatever the machine's parallelism: the ZOTAGPU binary prints the same lines and
// writes the same snapshots and registered cubes (also --output's on the reference's grid), byte for byte, with 1, 2, 3, 8 and all threads
// and either OpenMP wait policy. The pairs are scaled, turned and cropped so that the summed
// rotation-scale surface has near-ties at the candidate cut: any summation order that followed
// the thread count would change the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cube_pairs.h"
#include "process.h"

namespace {

// The MAT header begins with 116 bytes of text that carry the file's creation time.
constexpr size_t kMatHeaderText = 116;

struct Run {
    ProcessResult result;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents; sorted by name
};

// Runs the binary on reference.mat and target.mat in a fresh copy of `inputs` and collects
// everything it wrote besides them.
Run run_with(const TempDir& inputs, const std::string& threads, const std::string& policy,
             const std::vector<std::string>& options) {
    TempDir dir;
    for (const char* name : {"reference.mat", "target.mat"})
        std::filesystem::copy_file(inputs.file(name), dir.file(name));
    Run run;
    std::vector<std::string> args = {"reference.mat", "target.mat"};
    args.insert(args.end(), options.begin(), options.end());
    run.result = run_program(ZOTAGPU_BIN, args, dir.path(), {{"OMP_NUM_THREADS", threads}, {"OMP_WAIT_POLICY", policy}});
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name == "reference.mat" || name == "target.mat") continue;
        std::string contents = read_file(entry.path().string());
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mat") == 0)
            contents.erase(0, std::min(contents.size(), kMatHeaderText));
        run.files.emplace_back(name, std::move(contents));
    }
    std::sort(run.files.begin(), run.files.end());
    return run;
}

// `options` add files of their own to the four every run writes (`outputs` of them).
void expect_same_everywhere(const Cube& reference, const Cube& target, const std::vector<std::string>& options = {},
                            size_t outputs = 0) {
    TempDir inputs;
    write_cube(inputs.file("reference.mat"), reference);
    write_cube(inputs.file("target.mat"), target);
    const std::string all = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    // Every thread count, and both wait policies. Threads that busy-wait on a loaded machine
    // (tests run side by side) starve the ones at work, so only small teams wait actively.
    const std::pair<std::string, std::string> settings[] = {
        {"1", "passive"}, {"2", "active"}, {"3", "passive"}, {"3", "active"}, {"8", "passive"}, {all, "passive"}};
    const Run first = run_with(inputs, settings[0].first, settings[0].second, options);
    ASSERT_EQ(first.result.status, 0) << first.result.out << first.result.err;
    ASSERT_NE(first.result.out.find("Scale: "), std::string::npos) << first.result.out;
    ASSERT_EQ(first.files.size(), 4u + outputs) << "three snapshots, the registered cube and the options' files";
    for (size_t s = 1; s < std::size(settings); ++s) {
        SCOPED_TRACE(settings[s].first + " threads, " + settings[s].second + " waiting");
        const Run run = run_with(inputs, settings[s].first, settings[s].second, options);
        EXPECT_EQ(run.result.status, first.result.status);
        EXPECT_EQ(run.result.out, first.result.out);
        EXPECT_EQ(run.result.err, first.result.err);
        ASSERT_EQ(run.files.size(), first.files.size());
        for (size_t f = 0; f < first.files.size(); ++f) {
            EXPECT_EQ(run.files[f].first, first.files[f].first);
            EXPECT_TRUE(run.files[f].second == first.files[f].second) << run.files[f].first << " differs";
        }
    }
}

// The target: the scene magnified by `scale`, turned by `angle` about its centre and cut to
// the central `fraction` of the scene's side.
Cube warped_crop(const Cube& scene, double angle, double scale, double fraction) {
    const int side = static_cast<int>(std::min(scene.rows, scene.columns) * fraction);
    return warp(scene, (scene.rows - 1) / 2.0, (scene.columns - 1) / 2.0, side, side, angle, scale);
}

// Four smooth fields over 188 bands: beyond the fifth component only the rounding to whole
// numbers remains, so the trailing components are as ill-conditioned as they can be.
TEST(ThreadIndependence, SyntheticSceneScaledTurnedAndCropped) {
    const Cube scene = texture_cube(128, 188, 1);
    expect_same_everywhere(scene, warped_crop(scene, 60.0, 1.1, 0.7), {"--output", "registered.hdr"}, 2);
}

TEST(ThreadIndependence, RealSceneScaledTurnedAndCropped) {
    const std::string path = data_file("abu-mosaic-300.mat");
    if (path.empty()) GTEST_SKIP() << "abu-mosaic-300.mat is not in the data folder";
    const Cube scene = crop(load_cube(path, 188), 0, 0, 150, 150);
    expect_same_everywhere(scene, warped_crop(scene, 60.0, 1.1, 0.7));
}

// `count` bands spread evenly over the scene's.
Cube spread_bands(const Cube& scene, int count) {
    std::vector<int> bands;
    for (int k = 0; k < count; ++k) bands.push_back(k * scene.bands / count);
    return select_bands(scene, bands);
}

// --robust past its first answer: on a frame of 64 no answer reaches the trusted confidence, so
// every try runs: the near-ties (this pair's surface declines flatly at the cut both ways), the
// reference registered onto the target, the windows.
TEST(ThreadIndependence, RobustTriesEverything) {
    const Cube scene = spread_bands(texture_cube(300, 24, 3), 4);
    expect_same_everywhere(crop(scene, 120, 120, 40, 40), warp(scene, 145.0, 136.0, 20, 20, 40.0, 0.9),
                           {"--robust"});
}

}  // namespace
