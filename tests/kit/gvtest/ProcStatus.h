// One numeric field of a /proc status file ("Threads:", "voluntary_ctxt_switches:").
#pragma once

#include <fstream>
#include <limits>
#include <string>

namespace gvtest {

// The number behind `key` (with its colon) in the status file at `path`
// (/proc/<pid>/status or /proc/<pid>/task/<tid>/status); -1 when the file
// or the field cannot be read.
inline long ProcStatusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  while (in >> name) {
    if (name == key) {
      long n = -1;
      in >> n;
      return n;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

}  // namespace gvtest
