// A machine root of a tool's test: made (not booted) in a folder of the
// test and made this process's machine root.
#pragma once

#include <filesystem>
#include <string>

#include "machine/Init.h"
#include "nt/Machine.h"

namespace tooltest {

// Makes a machine root (computer TOOLHOST, one volume C:, not booted) at
// root and makes it this process's. Returns false with *error on failure.
inline bool MakeToolMachine(const std::filesystem::path& root, std::string* error) {
  GvInitOptions options;
  options.root = root.string();
  options.computer = "TOOLHOST";
  std::string summary;
  if (!GvInitMachine(options, &summary, error)) return false;
  GvSetMachineRoot(root);
  return true;
}

}  // namespace tooltest
