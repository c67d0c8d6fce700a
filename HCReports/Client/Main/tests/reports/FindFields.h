// Helpers of the security and overview report tests for what find prints:
// NUL-separated fields, and the engine's folder text of a path below the
// object's folder C:\data.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace findfields {

// The fields of find output whose fields each end in a NUL.
inline std::vector<std::string> NulFields(const std::string& out) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) break;
    v.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

// The engine's folder text of a '/'-separated path below C:\data
// ("C:\data\a\" for "a/b").
inline std::string DirOf(const std::string& rel) {
  std::string dir = "C:\\data\\";
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return dir;
  std::string d = rel.substr(0, slash);
  std::replace(d.begin(), d.end(), '/', '\\');
  return dir + d + "\\";
}

}  // namespace findfields
