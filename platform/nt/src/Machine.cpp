/*
 * Decides which folder is the machine root and builds paths under it. The root is worked out on
 * first use, from GRAVONEL_MACHINE or a built-in default, then kept together with its origin under
 * one mutex, so a later change to the variable alone has no effect. Setting a root explicitly
 * replaces both and writes the variable as well. The check uses the stored origin to say where a
 * bad root came from.
 */
#include "nt/Machine.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace {
constexpr char kDefaultRoot[] = "/var/lib/gravonel";
std::mutex gMutex;
std::filesystem::path gRoot;  // empty until first asked or set
enum class Source { kVariable, kDefault, kSet } gSource = Source::kDefault;
}  // namespace

std::filesystem::path GvMachineRoot() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gRoot.empty()) {
    const char* env = std::getenv("GRAVONEL_MACHINE");
    gSource = env && *env ? Source::kVariable : Source::kDefault;
    // Making the path absolute here ties a relative value to the working directory of the first
    // call, so a later change of directory does not move the root.
    gRoot = std::filesystem::absolute(env && *env ? env : kDefaultRoot).lexically_normal();
  }
  return gRoot;
}

bool GvCheckMachineRoot(std::string* why) {
  std::filesystem::path root = GvMachineRoot();
  std::error_code ec;
  auto folder = std::filesystem::status(root, ec);
  // The error code only keeps status from throwing. A failed lookup yields a file status that
  // fails the tests below, so it ends up as a reported problem.
  auto hive = std::filesystem::status(root / "registry" / "HKLM.reg", ec);
  std::string problem;
  if (!std::filesystem::exists(folder)) problem = "the folder does not exist";
  else if (!std::filesystem::is_directory(folder)) problem = "it is not a folder";
  else if (!std::filesystem::is_regular_file(hive)) problem = "it holds no machine (no registry/HKLM.reg)";
  if (problem.empty()) return true;
  Source source;
  {
    // Taken only now because GvMachineRoot above locks the same non-recursive mutex; that call has
    // also made sure gSource is settled.
    std::lock_guard<std::mutex> lock(gMutex);
    source = gSource;
  }
  std::string from = source == Source::kVariable ? "the machine root named by GRAVONEL_MACHINE"
                     : source == Source::kSet    ? "the machine root given"
                                                 : std::string("the default machine root, as GRAVONEL_MACHINE is not set");
  *why = "no machine at " + root.string() + " (" + from + "): " + problem +
         "; make one with \"gvmachine init\", or set GRAVONEL_MACHINE to the folder of a machine";
  return false;
}

void GvRequireMachineRoot(const char* program) {
  std::string why;
  if (GvCheckMachineRoot(&why)) return;
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::exit(1);
}

std::filesystem::path GvMachinePath(const std::string& relative) { return GvMachineRoot() / relative; }

void GvSetMachineRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(gMutex);
  gRoot = std::filesystem::absolute(root).lexically_normal();
  gSource = Source::kSet;
  setenv("GRAVONEL_MACHINE", gRoot.c_str(), 1);
}
