// The program's string table.
#include "ui/StringTable.h"

#include <cstdarg>
#include <cstdio>
#include <map>

namespace ui {
namespace {
// Maps numeric ids to texts for the whole process, where adding an id again replaces its text. The
// map is built on first use, so static initialisers elsewhere may already add to it. Lookups
// return copies, and an unknown id gives an empty string.
std::map<unsigned, std::string>& Table() {
  static std::map<unsigned, std::string> table;
  return table;
}
}  // namespace

void StringTable::Add(const StringEntry* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) Table()[entries[i].id] = entries[i].text;
}
void StringTable::Add(unsigned id, const std::string& text) { Table()[id] = text; }

std::string StringTable::Get(unsigned id) {
  auto it = Table().find(id);
  return it == Table().end() ? std::string() : it->second;
}
bool StringTable::Has(unsigned id) { return Table().count(id) != 0; }

std::string StringTable::Prompt(unsigned id) {
  std::string text = Get(id);
  // The first line is the prompt and the rest is the tooltip: "Opens it\nOpen" gives "Opens it"
  // here and "Open" from Tooltip.
  size_t nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

std::string StringTable::Tooltip(unsigned id) {
  std::string text = Get(id);
  size_t nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up an argument list, so it runs on a copy and the original is left for the real
  // formatting.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // One byte more than the text, because vsnprintf also writes a closing zero; the second resize
    // drops it.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

}  // namespace ui
