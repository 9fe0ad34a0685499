// Single-precision complex type shared by the CPU stand-ins of cuFFT and cuBLAS.
#ifndef CPUDEVICE_CUCOMPLEX_H
#define CPUDEVICE_CUCOMPLEX_H

#include "cuda_runtime.h"

typedef float2 cuFloatComplex;
typedef cuFloatComplex cuComplex;

inline cuFloatComplex make_cuFloatComplex(float r, float i) { return float2{r, i}; }
inline cuComplex make_cuComplex(float r, float i) { return float2{r, i}; }

#endif
