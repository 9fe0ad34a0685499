// Zoomed (fractional) 2-D Fourier transform by the chirp method, and the high-pass table.
#ifndef REGISTRATION_FRFT_H
#define REGISTRATION_FRFT_H

#include <cufft.h>

#include "context.h"

constexpr int kZoomLayers = 4;      // fractional-transform layers of each log-polar spectrum
extern const double a[kZoomLayers];  // zoom factor of each layer
extern double* etaNeta;    // NH x NH high-pass table
extern cufftComplex* dexp;
extern cufftComplex* dexp2;
extern cufftComplex* dout;
extern cufftComplex* d_frftPad;  // the (2 Nx) x (2 Ny) padded frame of FRFT2D_GPU

// Stage 5: allocates and fills etaNeta; destroy_highpass_table releases it.
void fill_highpass_table(int NH);
void destroy_highpass_table();
__global__ void calcEtaNetaX(double stepX, double stepY, double* table, int N);

// Chirp tables of the kZoomLayers layers for N x N frames, and the padded frame d_frftPad;
// destroy_frft_tables frees them.
void initFRFTexps(int N);
void destroy_frft_tables();
__global__ void def_dexp(cufftComplex* E, cufftComplex* G, int N, double alpha);

// Zoomed transform of an N x N frame at the zoom of the layer into result (which may be image).
void FRFT2D_GPU(const cufftComplex* image, cufftComplex* result, int N, int layer);
// The same transform's moduli, imaginary parts 0, as modulo2DGPU gives them.
void FRFT2D_modulus_GPU(const cufftComplex* image, cufftComplex* result, int N, int layer);
// The chirp-method kernels run on square grids of tile blocks, x over columns and y over rows.
// The padded frame: image in the top-left corner, zeros elsewhere, times the conjugate chirp.
__global__ void padFRFT(cufftComplex* padded, const cufftComplex* image, const cufftComplex* chirp, int Nx);
__global__ void prod_dexp(cufftComplex* buffer, const cufftComplex* chirp, int rowLength, int unused);
// The top-left corner of the padded frame times the conjugate chirp, over (2 Nx)^2; with Modulus,
// its moduli.
template <bool Modulus>
__global__ void unpadFRFT(cufftComplex* image, const cufftComplex* padded, const cufftComplex* chirp, int Nx);

#endif
