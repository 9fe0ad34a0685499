// Batch mode: the pairs of a CSV table registered one after another, each in a child process of
// the batch (a failing pair ends only its child), each into its own folder under the output folder,
// with one results table. A pair's folder gets its four files and its record (result.csv and
// result.json), or, when it failed, its record and what it printed (log.txt); the output folder
// gets the results tables and the lock every run takes (.zotagpu-batch.lock).
#ifndef REGISTRATION_BATCH_H
#define REGISTRATION_BATCH_H

#include <string>
#include <vector>

#include "options.h"
#include "report.h"

// A whole registration of options.reference onto options.target into the current folder: the
// result lines, the four files, every resource released. Failures end the process.
using PairRegistration = void (*)(const RunOptions& options, RunResult* result);

struct BatchPair {
    std::string reference;  // as resolved: relative paths against the table's folder
    std::string target;
    std::string name;  // the pair's folder under the output folder
    int line = 0;      // line of the table it came from
};

// Reads the pairs table `text` (a header line `reference,target[,name]`, then one pair a line;
// blank lines skipped; fields may be quoted, "" standing for a quote inside one). Relative paths
// are joined to `folder`. A missing name is the target's file name without its extension; names
// are reduced to letters, digits and ._+- and may not begin with a dot. False, with a message naming
// the line, for anything else, duplicate names included.
bool parse_pairs_table(const std::string& text, const std::string& folder, std::vector<BatchPair>* pairs,
                       std::string* error);

// A CSV field: as it is, or quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& value);

// Runs the batch the options describe (--batch, --outdir, --task, --gather, --json, --pair-timeout,
// --min-confidence) and returns the exit status: 1 when a pair it covers failed or the batch could
// not run, else kDoubtfulStatus when one is doubtful (registered, its confidence below
// --min-confidence: recorded "doubtful", its files kept), else 0. An interruption
// (SIGINT, SIGTERM, SIGHUP, where their action is the default) is passed on to the running pair's
// processes, and once they have ended the process ends by it.
int run_batch(const RunOptions& options, PairRegistration registerPair);

#endif
