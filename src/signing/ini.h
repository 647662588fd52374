#pragma once
// A small reader for the credentials file's INI dialect. Section and key
// names are case-insensitive (folded to lower case, except that a section
// written exactly "DEFAULT" keeps its name); lines before the first header
// belong to the section "default", which is left out when it stays empty and
// no header names it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace proxy::ini {

struct Section {
  std::string name;
  std::map<std::string, std::string> keys;  // a key given twice keeps its last value
};

struct Document {
  std::vector<Section> sections;  // in order of first appearance
};

// Reads INI text. Errors carry the reader's message, e.g. "unclosed section: [a".
Result<Document> parse(std::string_view text);

// Reads the whole file at path and parses it. An empty path, a missing file or
// a directory gives the system's error naming the path.
Result<Document> load(const std::string& path);

}  // namespace proxy::ini
