// Device choice, launch sizes and NPP status names of the run's context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "context.h"
#include "cube_dimensions.h"

namespace {

TEST(Context, IDivUpIsTheCeilingDivision) {
    const int cases[][3] = {{0, 16, 0}, {1, 16, 1}, {16, 16, 1}, {17, 16, 2}, {100, 16, 7}, {128, 16, 8}};
    for (const auto& c : cases) EXPECT_EQ(iDivUp(c[0], c[1]), c[2]) << c[0] << " / " << c[1];
}

TEST(Context, NppStatusNames) {
    EXPECT_STREQ(_cudaGetErrorEnum(NPP_SUCCESS), "NPP_SUCCESS");
    EXPECT_STREQ(_cudaGetErrorEnum(static_cast<NppStatus>(-9)), "NPP_MEMORY_ALLOCATION_ERROR");
    EXPECT_STREQ(_cudaGetErrorEnum(static_cast<NppStatus>(10000)), "NPP_MISALIGNED_DST_ROI_WARNING");
    EXPECT_STREQ(_cudaGetErrorEnum(static_cast<NppStatus>(-9999)), "NPP_NOT_SUPPORTED_MODE_ERROR");
    EXPECT_STREQ(_cudaGetErrorEnum(static_cast<NppStatus>(29)), "NPP_WRONG_INTERSECTION_ROI_WARNING");
    for (int unknown : {-100, 2, -1001, 9999})
        EXPECT_STREQ(_cudaGetErrorEnum(static_cast<NppStatus>(unknown)), "<unknown>") << unknown;
    // Every value from -9999 to 10000 has a distinct name or none: 63 names in all.
    int named = 0;
    for (int v = -9999; v <= 10000; ++v)
        if (std::string(_cudaGetErrorEnum(static_cast<NppStatus>(v))) != "<unknown>") ++named;
    EXPECT_EQ(named, 63);
}

// The layer presents virtual devices with the multiprocessor counts of CPUDEVICE_DEVICES.
TEST(Context, DeviceWithTheMostMultiprocessorsIsChosenTiesToTheFirst) {
    struct Case {
        const char* devices;
        int chosen;
    };
    const Case cases[] = {{"20,28", 1}, {"28,28", 0}, {"8,30,30,12", 1}, {"4", 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(setenv("CPUDEVICE_DEVICES", c.devices, 1), 0);
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        inicia_cuda();
        int device = -1;
        EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
        EXPECT_EQ(device, c.chosen) << c.devices;
    }
    unsetenv("CPUDEVICE_DEVICES");
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

TEST(Context, EqualSizeRunNeedsAllThreeDimensions) {
    ROWS = 10, COLUMNS = 12, BANDS = 10;
    ROWS2 = 10, COLUMNS2 = 12, BANDS2 = 10;
    EXPECT_TRUE(equal_size_run());
    BANDS2 = 8;
    EXPECT_FALSE(equal_size_run());
    BANDS2 = 10, COLUMNS2 = 13;
    EXPECT_FALSE(equal_size_run());
}

}  // namespace
