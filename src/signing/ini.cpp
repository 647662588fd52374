#include "signing/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/strings.h"

namespace proxy::ini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kDefaultSection = "DEFAULT";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// A faulty line as error messages name it: by its number, never its text,
// which in a credentials file may be a line of a private key.
std::string shown(size_t lineNumber) { return "line " + std::to_string(lineNumber); }

// A value wrapped in one pair of quotes that appear nowhere else in it.
bool hasSurroundingQuote(std::string_view s, char quote) {
  return s.size() >= 2 && s.front() == quote && s.back() == quote && s.find(quote, 1) == s.size() - 1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    if (text_.substr(0, kBom.size()) == kBom) text_.remove_prefix(kBom.size());
  }

  Result<Document> run() {
    size_t section = sectionNamed("default");
    while (!eof_) {
      std::string_view line = trimLeft(readLine());
      if (line.empty()) continue;
      if (line.front() == '#' || line.front() == ';') continue;

      if (line.front() == '[') {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos) return Error{"unclosed section: " + shown(line_)};
        std::string_view name = line.substr(1, close - 1);
        if (name.empty()) return Error{"empty section name"};
        section = sectionNamed(name == kDefaultSection ? std::string(name) : toLower(name));
        if (section == 0) defaultNamed_ = true;
        continue;
      }

      std::string name;
      size_t offset = 0;
      if (auto err = readKeyName(line, line_, name, offset); !err.ok()) return Error{err.error()};
      std::string value;
      if (auto err = readValue(line.substr(offset), value); !err.ok()) return Error{err.error()};
      doc_.sections[section].keys[toLower(name)] = std::move(value);
    }
    // The section of lines before the first header exists only when it holds
    // something or a header names it.
    if (!defaultNamed_ && doc_.sections.front().keys.empty()) doc_.sections.erase(doc_.sections.begin());
    return std::move(doc_);
  }

 private:
  // The next line with its line feed; at the end of the text, what is left
  // (possibly nothing) and eof_ set.
  std::string_view readLine() {
    ++line_;
    size_t nl = text_.find('\n', pos_);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
      eof_ = true;
    } else {
      line = text_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
    }
    return line;
  }

  // Index of the section, made on first use; a name given twice is one section.
  size_t sectionNamed(const std::string& name) {
    for (size_t i = 0; i < doc_.sections.size(); ++i)
      if (doc_.sections[i].name == name) return i;
    doc_.sections.push_back(Section{name, {}});
    return doc_.sections.size() - 1;
  }

  // The key name runs up to the first '=' or ':'; quoting it lets it hold
  // those characters. offset is set just past the delimiter.
  static Result<void> readKeyName(std::string_view line, size_t lineNumber, std::string& name, size_t& offset) {
    std::string_view quote;
    if (line.front() == '"')
      quote = line.size() > 6 && line.substr(0, 3) == "\"\"\"" ? "\"\"\"" : "\"";
    else if (line.front() == '`')
      quote = "`";

    if (!quote.empty()) {
      size_t start = quote.size();
      size_t close = line.find(quote, start);
      if (close == std::string_view::npos) return Error{"missing closing key quote: " + shown(lineNumber)};
      size_t delim = line.find_first_of("=:", close + quote.size());
      if (delim == std::string_view::npos) return Error{"key-value delimiter not found: " + shown(lineNumber)};
      name = std::string(trimSpace(line.substr(start, close - start)));
      if (name.empty()) return Error{"empty key name: " + shown(lineNumber)};
      offset = delim + 1;
      return {};
    }

    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) return Error{"key-value delimiter not found: " + shown(lineNumber)};
    if (delim == 0) return Error{"empty key name: " + shown(lineNumber)};
    name = std::string(trimSpace(line.substr(0, delim)));
    offset = delim + 1;
    return {};
  }

  Result<void> readValue(std::string_view rest, std::string& value) {
    std::string_view line = trimLeft(rest);
    if (line.empty()) {
      value.clear();
      return {};
    }

    // Quoted with """ or `: taken as written, possibly over several lines.
    std::string_view quote;
    if (line.substr(0, 3) == "\"\"\"")
      quote = "\"\"\"";
    else if (line.front() == '`')
      quote = "`";
    if (!quote.empty()) {
      std::string_view inner = line.substr(quote.size());
      size_t close = inner.rfind(quote);
      if (close != std::string_view::npos) {
        value = std::string(inner.substr(0, close));
        return {};
      }
      return readMultiline(line_, inner, quote, value);
    }

    std::string_view v = trimSpace(line);
    if (v.back() == '\\') return readContinuation(v.substr(0, v.size() - 1), value);

    if (size_t comment = v.find_first_of("#;"); comment != std::string_view::npos) v = trimSpace(v.substr(0, comment));
    if (hasSurroundingQuote(v, '\'') || hasSurroundingQuote(v, '"')) v = v.substr(1, v.size() - 2);
    value = std::string(v);
    return {};
  }

  Result<void> readMultiline(size_t firstLine, std::string_view inner, std::string_view quote, std::string& value) {
    std::string out(inner);
    for (;;) {
      std::string_view next = readLine();
      size_t close = next.rfind(quote);
      if (close != std::string_view::npos) {
        out.append(next.substr(0, close));
        break;
      }
      out.append(next);
      if (eof_) return Error{"missing closing value quote: " + shown(firstLine)};
    }
    value = std::move(out);
    return {};
  }

  // Each following line is trimmed and appended while the text so far ends
  // in a backslash (which is dropped); a blank line ends the value.
  Result<void> readContinuation(std::string_view head, std::string& value) {
    std::string out(head);
    for (;;) {
      std::string_view next = trimSpace(readLine());
      if (next.empty()) break;
      out.append(next);
      if (out.back() != '\\') break;
      out.pop_back();
    }
    value = std::move(out);
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 0;  // number of the line read last, from 1
  bool eof_ = false;
  bool defaultNamed_ = false;
  Document doc_;
};

std::string systemError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return proxy::formatString("%s %s: %s", op, path.c_str(), text.c_str());
}

}  // namespace

Result<Document> parse(std::string_view text) { return Parser(text).run(); }

Result<Document> load(const std::string& path) {
  FileContent file = readWholeFile(path);
  if (!file.ok()) return Error{systemError(file.failedStep, path, file.errorNumber)};
  return parse(file.text);
}

}  // namespace proxy::ini
