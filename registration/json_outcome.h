// --json on one pair: one JSON line on standard output however the run ends, so that a script
// reads the same kind of answer whether the pair registered or not. What the run prints on
// standard output is held in a memory file until the process exits; then, with status 0, it goes
// out as it was printed (and so with the status of a doubtful result, which is no failure), and
// with any other status as {"error": "...", "status": N}, the error being the lines it held (a
// result line printed before a later failure left out) joined by spaces. Standard error is left
// as it is. A process ended by a signal prints nothing held.
#ifndef REGISTRATION_JSON_OUTCOME_H
#define REGISTRATION_JSON_OUTCOME_H

#include "options.h"
#include "report.h"

// Holds standard output until the exit when the command line asks for --json and not for
// --batch (a line that is not even understood then ends in a JSON line too). Called first in
// main; without a memory file the output is not held.
void hold_output_for_json(int argc, char** argv);

// Lets go of what is held, as it was printed, when the options, parsed whole, turn out to be no
// --json run of one pair (a "--json" that was an option's value): from then on standard output is
// as without holding.
void release_held_output(const RunOptions& options);

// print_result on standard output, flushed; while output is held, the line is marked as the
// result, which a failure after it does not count among the messages.
void print_run_result(const RunResult& result, bool json);

#endif
