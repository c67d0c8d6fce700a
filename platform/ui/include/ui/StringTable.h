// The program's string table: texts by numeric id. A command's entry is its
// status-bar prompt, a line break, then its tooltip ("Save current setting
// to the registry upon exit\nSave Settings").
// Filled once at start-up, then read on the GUI thread.
#pragma once

#include <string>

namespace ui {

struct StringEntry {
  unsigned id;
  const char* text;
};

class StringTable {
 public:
  // Adds (or replaces) entries.
  static void Add(const StringEntry* entries, size_t count);
  static void Add(unsigned id, const std::string& text);
  // The whole text of an id; empty when there is none.
  static std::string Get(unsigned id);
  static bool Has(unsigned id);
  // The part before the first line break (the status-bar prompt).
  static std::string Prompt(unsigned id);
  // The part after the first line break (the tooltip); empty when none.
  static std::string Tooltip(unsigned id);
};

// printf-style formatting into a std::string (texts of the string table
// carry %s and %d).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ui
