// Linked only into test programs (never into a program users run): the
// plug-in look-up tries the folder GV_BUILD_BIN names (read at each look-up)
// before the program's own folders, so a test finds the plug-ins it built.
#include <cstdlib>
#include <string>

#include "shell/Module.h"

namespace {

const bool installed = [] {
  shell::SetFirstPluginFolder([] {
    const char* bin = std::getenv("GV_BUILD_BIN");
    return std::string(bin != nullptr ? bin : "");
  });
  return true;
}();

}  // namespace
