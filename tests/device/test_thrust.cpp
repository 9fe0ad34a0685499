// Thrust on the stand-in's device system over buffers from cudaMalloc: sequence, stable sort by
// key with a user comparator on float2 keys, device vectors copied back to the host.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <thrust/copy.h>
#include <thrust/device_ptr.h>
#include <thrust/device_vector.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "device_launch.h"

namespace {

// Orders complex values by real part only; equal real parts keep their order under a stable sort.
struct RealPartLess {
    __host__ __device__ bool operator()(const float2& a, const float2& b) const { return a.x < b.x; }
};

TEST(Thrust, StableSortByKeyOnCudaMallocBuffers) {
    const int n = 50000;  // large enough for many merge passes
    std::vector<float2> keys(n);
    for (int i = 0; i < n; ++i) keys[i] = float2{static_cast<float>((i * 7919) % 613) * 0.5f, static_cast<float>(-i)};
    float2* dKeys = nullptr;
    int* dValues = nullptr;
    ASSERT_EQ(cudaMalloc(&dKeys, n * sizeof(float2)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dValues, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dKeys, keys.data(), n * sizeof(float2), cudaMemcpyHostToDevice), cudaSuccess);

    {
        HOST_DEVICE_WORK_SCOPE(0);
        thrust::device_ptr<float2> k = thrust::device_pointer_cast(dKeys);
        thrust::device_ptr<int> v = thrust::device_pointer_cast(dValues);
        thrust::sequence(v, v + n);
        thrust::stable_sort_by_key(k, k + n, v, RealPartLess());
    }

    // Reference: a stable sort of the positions by real part.
    std::vector<int> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return keys[a].x < keys[b].x; });
    std::vector<int> values(n);
    std::vector<float2> sorted(n);
    ASSERT_EQ(cudaMemcpy(values.data(), dValues, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(sorted.data(), dKeys, n * sizeof(float2), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(values, expected);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(sorted[i].x, keys[expected[i]].x) << i;
        ASSERT_EQ(sorted[i].y, keys[expected[i]].y) << i;  // the imaginary part travels with its key
    }
    EXPECT_EQ(cudaFree(dKeys), cudaSuccess);
    EXPECT_EQ(cudaFree(dValues), cudaSuccess);
}

TEST(Thrust, DeviceVectorSequenceCopiedToTheHost) {
    const int n = 1000;
    thrust::device_vector<int> d(n);
    thrust::sequence(d.begin(), d.end());
    std::vector<int> host(n, 0);
    thrust::copy(d.begin(), d.end(), host.begin());
    std::vector<int> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(host, expected);
}

}  // namespace
