// What the batch writes and removes in the output folder, and how it knows its own. A pair is
// registered into a hidden working folder "." NAME ".XXXXXX", renamed into the pair's place once
// finished. Every folder the batch makes holds a stamp, .zotagpu-batch, written before anything
// else: a marker line, the identity of the pair's inputs and the settings it is registered with,
// and, once the pair is finished, the files the batch wrote there. A folder without it is never
// touched (but for an empty one in the working folders' form, which rmdir alone removes); the files
// it lists are the only ones removed.
#ifndef REGISTRATION_BATCH_FOLDERS_H
#define REGISTRATION_BATCH_FOLDERS_H

#include <string>
#include <vector>

#include "batch.h"

// Reads a regular file only: a pipe or a device named like one of the batch's files would block.
bool read_text(const std::string& path, std::string* text);

// The names in `folder` but "." and ".."; none when it cannot be opened.
std::vector<std::string> folder_entries(const std::string& folder);

// What a pair's result is computed from: a line for each file its cubes are read from (an ENVI
// cube's header and data file), with the file's size, modification time and checksums.
std::string inputs_identity(const BatchPair& pair);

// The stamp's lines after its marker, or false when `folder` is not a folder a batch made (not a
// folder, a link to one, or without the stamp).
bool read_stamp(const std::string& folder, std::string* lines);

// The identity lines of the stamp's `lines`: those inputs_identity makes, and the line of the
// run's settings ("settings" and the options that change a pair's answer).
std::string stamp_identity(const std::string& lines);

// "" when the pair's folder may be written: it is absent, or a folder of the batch's that holds
// only files the batch wrote, unchanged since. Otherwise why not; the folder is then left as it is.
std::string folder_refusal(const std::string& folder);

// Removes a folder the batch made: the files its stamp lists as written (every file, while it is a
// working folder that lists none yet), then the stamp and the folder. False when the folder is not
// the batch's or something else stays in it.
bool remove_batch_folder(const std::string& folder);

// Working folders of the pair left by a run that was killed: "." NAME "." and mkdtemp's six
// characters, a form no other pair's folders take. A run still at work holds its stamp's lock.
void remove_stale_working_folders(const std::string& outdir, const std::string& name);

// A fresh working folder for the pair, stamped with its inputs' identity; the stamp's lock is held
// for as long as the descriptor returned stays open. A folder that another run's clean-up removed
// between its making and its stamp is made again. -1 after printing why it could not be made.
int make_working_folder(const std::string& outdir, const std::string& name, const std::string& identity,
                        std::string* working);

// Appends the files of the finished working folder to its stamp: what the batch may replace later.
// `stamp` is the descriptor make_working_folder returned.
bool record_written_files(const std::string& working, int stamp);

// Puts the finished working folder in the pair's place. A folder already there (an earlier
// attempt, or the same pair committed meanwhile by a concurrent run) is moved aside and removed,
// when the batch may replace it. False with `*error` set otherwise, and `*refused` when what is
// there is not the batch's to replace.
bool commit_folder(const std::string& working, const std::string& outdir, const std::string& name,
                   std::string* error, bool* refused);

#endif
