// Test helpers for report files: whole-file reads and writes, lines and
// comma-delimited fields, and running a piece of a test in a child process
// whose files may not grow past a size (standing in for a disk that fills
// up).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace reporttest {

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs fnCheck in a forked child whose writes past rlLimit bytes fail
// (EFBIG, the signal ignored). True when the child ran and fnCheck gave
// true.
inline bool RunWithFileSizeLimit(rlim_t rlLimit, const std::function<bool()>& fnCheck) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {rlLimit, rlLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(fnCheck() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A report file's lines (split at CR LF).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      v.push_back(text.substr(start));
      break;
    }
    v.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return v;
}

// The fields of one comma-delimited line (quoted fields with doubled
// quotes).
inline std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> v;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  v.push_back(cur);
  return v;
}

}  // namespace reporttest
