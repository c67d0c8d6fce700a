// A private machine root for one test of the support library, with helpers
// to set registry values of HKEY_LOCAL_MACHINE and read files back. The
// program's error state is reset and no error log is installed between
// tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gvsvc/Program.h"
#include "gvtest/TempDir.h"
#include "nt/Clock.h"
#include "nt/Machine.h"
#include "win32/Registry.h"

class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GvSetMachineRoot(dir_.path() / "machine");
    std::filesystem::create_directories(dir_.path() / "machine");
    gvsvc::ProgramErrorState().Reset();
    gvsvc::SetErrorLog(nullptr);
  }

  void TearDown() override {
    gvsvc::SetErrorLog(nullptr);
    gvsvc::ProgramErrorState().Reset();
    GvSetClock(std::nullopt);
  }

  std::filesystem::path Tmp(const std::string& rel) const { return dir_.path() / rel; }

  // Sets a REG_SZ value of HKLM\key. Skips the test when this process may
  // not change the machine hive (the registry lets only root change it).
  void SetMachineText(const std::string& key, const std::string& name, const std::string& text) {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "changing HKEY_LOCAL_MACHINE needs root";
    ASSERT_EQ(rc, ERROR_SUCCESS);
    rc = RegSetValueExA(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
    RegCloseKey(h);
    ASSERT_EQ(rc, ERROR_SUCCESS);
  }

  // Makes the key without values.
  void MakeMachineKey(const std::string& key) {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "changing HKEY_LOCAL_MACHINE needs root";
    ASSERT_EQ(rc, ERROR_SUCCESS);
    RegCloseKey(h);
  }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Pins the clock to 1997-10-03 18:14:23 UTC (a Friday); tests run in UTC.
  static void PinClock() { GvSetClock(GvTime(std::chrono::seconds(875902463))); }

  gvtest::TempDir dir_{"support"};
};
