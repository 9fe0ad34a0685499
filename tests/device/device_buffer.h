// A device array allocated with cudaMalloc and filled or read back with cudaMemcpy, as the
// program moves its data; released on scope exit.
#ifndef TESTS_DEVICE_DEVICE_BUFFER_H
#define TESTS_DEVICE_DEVICE_BUFFER_H

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

template <class T>
struct DeviceBuffer {
    T* p = nullptr;
    size_t count = 0;

    explicit DeviceBuffer(size_t n) : count(n) {
        EXPECT_EQ(cudaMalloc(&p, (n ? n : 1) * sizeof(T)), cudaSuccess);
    }
    explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) { upload(host); }
    ~DeviceBuffer() { cudaFree(p); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    void upload(const std::vector<T>& host) {
        ASSERT_EQ(host.size(), count);
        EXPECT_EQ(cudaMemcpy(p, host.data(), count * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<T> download() const {
        std::vector<T> host(count);
        EXPECT_EQ(cudaMemcpy(host.data(), p, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
};

#endif
