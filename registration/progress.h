// Stage names on standard error for long runs, when standard error is a terminal.
#ifndef REGISTRATION_PROGRESS_H
#define REGISTRATION_PROGRESS_H

// Marks the start of the run (the clock the 2-second threshold counts from).
void progress_start();
// --quiet: no stage names from now on.
void progress_silence();
// A stage begins: its name is shown once the run has lasted about 2 s, and only on a terminal.
void progress_stage(const char* name);

#endif
