// Dimensions of the generator tool's cube: V rows, H columns, B bands.
#ifndef CUBEIO_GENERATOR_DIMS_H
#define CUBEIO_GENERATOR_DIMS_H

extern int V, H, B;

#endif
