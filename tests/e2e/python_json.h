// JSON read by an independent reader, Python's json module, for the programs' JSON outputs.
#ifndef TESTS_E2E_PYTHON_JSON_H
#define TESTS_E2E_PYTHON_JSON_H

#include <map>
#include <string>

// The leaves of the JSON object `text` (one document, blanks around it allowed; NaN and the
// infinities, which JSON lacks, refused), named by their path: "status", "matrix.1.2". Strings
// as they are, other values as JSON writes them. False, with the reader's reason in *problem,
// when the text is not one JSON object.
bool json_leaves(const std::string& text, std::map<std::string, std::string>* leaves, std::string* problem);

#endif
