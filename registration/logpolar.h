// Log-polar magnitude spectrum sampled from four zoomed spectra.
#ifndef REGISTRATION_LOGPOLAR_H
#define REGISTRATION_LOGPOLAR_H

#include <cufft.h>

#include "context.h"

extern double* d_rholX;
extern double* d_rholY;
extern cudaArray_t coeffArray;
extern cudaTextureObject_t coeffs;

// Stage 6: fills d_rholX, d_rholY and returns the host radius table h_rho (h doubles, the
// caller's to free); destroy_logpolar_tables releases the two device tables.
double* build_logpolar_tables(int NH);
void destroy_logpolar_tables();
__global__ void calcRhol(double* rho, double* X, double* Y, double w, double angleStep, double centreX,
                         double centreY, int columns, int rows, double L);

void logPolar_frftGPU(const cufftComplex* image, cufftComplex* out, int nx, int ny, int rows, int columns,
                      cufftComplex* work, cufftComplex* backup);
// Copies the frame into coeffArray. The array and the texture coeffs bound to it are made on
// first use, or again for another extent, and kept for later frames; destroy_logpolar_array
// releases both.
void initTexture(cufftComplex* frame, int width, int height);
void destroy_logpolar_array();
__global__ void highpassGPU(cufftComplex* frame, int rowLength, int unused, const double* table);
__global__ void logpolarGPU(cufftComplex* frame, cufftComplex* out, const double* X, const double* Y,
                            double alpha, double nx, double ny, double zoomCentreX, double zoomCentreY,
                            int rowLength, cudaTextureObject_t texture);

#endif
