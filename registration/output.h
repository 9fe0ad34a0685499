// Registered output: snapshots of the middle band and the registered target cube.
#ifndef REGISTRATION_OUTPUT_H
#define REGISTRATION_OUTPUT_H

void write_registered_output(float* h_reference, float* h_target, int NH, double bestScale, double bestAngle,
                             int bestShiftX, int bestShiftY);

#endif
