// A private machine root for the policy database tests: the install
// directory with its "bin" folder, "GRAVONEL_DIR" under the product key,
// and one volume (C: on \Device\Harddisk0\Partition1) for mapped names.
// Error states are reset and the clock pinned between tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "gv/GravonelDbRec.h"
#include "gvsvc/Program.h"
#include "gvsvc/ProductKey.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"
#include "nt/Clock.h"
#include "nt/Machine.h"
#include "win32/DosDevice.h"
#include "win32/Registry.h"

inline constexpr char kVolume[] = "\\Device\\Harddisk0\\Partition1";

// Sets a text value under HKEY_LOCAL_MACHINE; skips the test when that
// needs root.
inline void SetMachineText(const std::string& key, const char* name, const std::string& text) {
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "changing HKEY_LOCAL_MACHINE needs root";
  ASSERT_EQ(rc, ERROR_SUCCESS);
  rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
  RegCloseKey(h);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

// Makes the machine root: the install directory with its "bin" folder,
// "GRAVONEL_DIR" under the product key and volume C: on kVolume; resets the
// error states.
inline void PreparePolicyMachine(const std::filesystem::path& root) {
  GvSetMachineRoot(root);
  std::filesystem::path install = root / "Program Files" / "Gravonel";
  std::filesystem::create_directories(install / "bin");
  gvsvc::ProgramErrorState().Reset();
  hc::GlobalErrorState()->Reset();
  SetMachineText(gvsvc::kProductKey, "GRAVONEL_DIR", install.string());
  SetMachineText(std::string(kGvVolumesKey) + "\\C:", "Device", kVolume);
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PreparePolicyMachine(machine());
    if (IsSkipped()) return;
    PinClock(875902463);
  }

  void TearDown() override {
    GvSetClock(std::nullopt);
    gvsvc::ProgramErrorState().Reset();
    hc::GlobalErrorState()->Reset();
  }

  void SetText(const std::string& key, const char* name, const std::string& text) { SetMachineText(key, name, text); }

  static void PinClock(long long seconds) { GvSetClock(GvTime(std::chrono::seconds(seconds))); }

  std::filesystem::path machine() const { return dir_.path() / "machine"; }
  std::filesystem::path install() const { return machine() / "Program Files" / "Gravonel"; }
  std::filesystem::path bin() const { return install() / "bin"; }
  std::filesystem::path data() const { return bin() / "Policy.dat"; }
  std::filesystem::path index() const { return bin() / "Policy.idx"; }

  // A record made from scratch for (object path on the volume, owner); a
  // null owner makes the object's general entry.
  static gv::GravonelDbRec Make(const std::string& path, const char* owner, uint64_t quota = 1000) {
    gv::GravonelDbRec r;
    r.SetObjectName(kVolume, path.c_str());
    r.SetFileOwner(owner);
    r.SetPermQuota(quota);
    return r;
  }
  static std::string Object(const std::string& path) { return std::string(kVolume) + path; }

  gvtest::TempDir dir_{"policy"};
};
