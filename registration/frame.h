// Dimensions of the two cubes of a run, set by the loader.
#ifndef REGISTRATION_FRAME_H
#define REGISTRATION_FRAME_H

extern int ROWS, COLUMNS, BANDS;     // reference
extern int ROWS2, COLUMNS2, BANDS2;  // target

// Both cubes agree in rows, columns and bands.
bool equal_size_run();

#endif
