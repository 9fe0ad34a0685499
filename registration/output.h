// Registered output: snapshots of the middle band and the registered target cube.
#ifndef REGISTRATION_OUTPUT_H
#define REGISTRATION_OUTPUT_H

// Band of the target shown before registration when the cubes differ in size: the reference's
// middle band BANDS/2, or the target's last band when the target has no such band.
inline int target_snapshot_band(int bands, int bands2) { return bands / 2 < bands2 ? bands / 2 : bands2 - 1; }

void write_registered_output(float* h_reference, float* h_target, int NH, double bestScale, double bestAngle,
                             double shiftX, double shiftY);

#endif
