// Device arrays allocated with cudaMalloc and filled or read back with cudaMemcpy, as the
// program moves its data: a buffer released on scope exit, and plain copies for tests that hand
// raw device pointers to the program's functions.
#ifndef TESTS_SUPPORT_DEVICE_BUFFER_H
#define TESTS_SUPPORT_DEVICE_BUFFER_H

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

// A new device copy of the host array, for the caller to cudaFree.
template <class T>
T* upload(const std::vector<T>& host) {
    T* d = nullptr;
    EXPECT_EQ(cudaMalloc(&d, host.size() * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    return d;
}

// The first n elements of a device array.
template <class T>
std::vector<T> download(const T* d, size_t n) {
    std::vector<T> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

#endif
