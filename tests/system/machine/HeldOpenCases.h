// The changes a volume refuses while a program holds a file open, in the
// folder `v` of a mount that holds the files "held", "held2", "other",
// "dir/in" and "gone/in": a create of a name deleted while open, a rename
// over an open file, and the move or removal of a folder with an open file
// in it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace heldopen {

struct Case {
  const char* what;
  const char* held;             // the file held open meanwhile
  bool delete_held;             // deleted while held, before the change
  std::function<int()> change;  // 0 or an errno
  int refused;                  // its errno while the file is held
};

inline std::vector<Case> Cases(const std::string& v) {
  auto call = [](int rc) { return rc == 0 ? 0 : errno; };
  return {
      {"a create of a name deleted while open", "held", true,
       [v] {
         int fd = open((v + "/held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       },
       ENOENT},
      {"a rename over an open file", "other", false,
       [v, call] { return call(rename((v + "/held2").c_str(), (v + "/other").c_str())); }, EACCES},
      {"a folder with an open file moved", "dir/in", false,
       [v, call] { return call(rename((v + "/dir").c_str(), (v + "/dir2").c_str())); }, EACCES},
      {"a folder whose file was deleted while open removed", "gone/in", true,
       [v, call] { return call(rmdir((v + "/gone").c_str())); }, ENOTEMPTY},
  };
}

}  // namespace heldopen
