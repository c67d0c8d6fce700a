// A private machine root (and user configuration folder) for one test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gvtest/TempDir.h"
#include "nt/Machine.h"

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GvSetMachineRoot(dir_.path() / "machine");
    std::filesystem::create_directories(dir_.path() / "machine");
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  }

  std::string Root() const { return (dir_.path() / "machine").string(); }

  static std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void WriteWholeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  gvtest::TempDir dir_{"win32"};
};

// A machine test that changes HKEY_LOCAL_MACHINE, which only root may do:
// skipped, saying so, when the tests do not run as root.
class RootMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "changes HKEY_LOCAL_MACHINE, which only root may do";
  }
};
