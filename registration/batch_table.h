// The pairs table a batch reads (CSV, parsed by parse_pairs_table in batch.h), and the names of
// the results tables the batch writes beside the pairs' folders, which no pair may take.
#ifndef REGISTRATION_BATCH_TABLE_H
#define REGISTRATION_BATCH_TABLE_H

#include <string>

// The results table in the output folder, and with --json the same as JSON lines.
constexpr const char* kTableName = "results.csv";
constexpr const char* kJsonTableName = "results.jsonl";

// Reads the pairs table whole. It may be a pipe (`--batch <(...)`): read as a stream.
bool read_pairs_table(const char* path, std::string* text);

#endif
