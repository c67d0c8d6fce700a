#include "nt/Machine.h"

#include <cstdlib>
#include <mutex>

namespace {
std::mutex gMutex;
std::filesystem::path gRoot;  // empty until first asked or set
}  // namespace

std::filesystem::path GvMachineRoot() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gRoot.empty()) {
    const char* env = std::getenv("GRAVONEL_MACHINE");
    gRoot = std::filesystem::absolute(env && *env ? env : "/var/lib/gravonel").lexically_normal();
  }
  return gRoot;
}

std::filesystem::path GvMachinePath(const std::string& relative) { return GvMachineRoot() / relative; }

void GvSetMachineRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(gMutex);
  gRoot = std::filesystem::absolute(root).lexically_normal();
  setenv("GRAVONEL_MACHINE", gRoot.c_str(), 1);
}
