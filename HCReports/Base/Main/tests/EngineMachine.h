// A private machine for engine tests: a temporary machine root with the
// engine's product key naming an install directory below it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gvtest/TempDir.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "nt/Machine.h"
#include "win32/Registry.h"

namespace enginetest {

inline void SetRegText(const char* key, const char* name, const std::string& value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Engine path of a host path: the engine joins with backslashes.
inline std::string EnginePath(const std::filesystem::path& p) { return p.string(); }

class EngineMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    GvSetMachineRoot(tmp_.path());
    install_ = tmp_ / "Program Files" / "Gravonel";
    std::filesystem::create_directories(install_ / "bin");
    std::filesystem::create_directories(install_ / "output");
    SetRegText(hc::kEngineProductKey, "GRAVONEL_DIR", install_.string());
    hc::ErrorState::Reset(hc::GlobalErrorState());
  }
  void TearDown() override { hc::ErrorState::Reset(hc::GlobalErrorState()); }

  int32_t ErrorCode() { return hc::GlobalErrorState()->GetErrorCode(); }

  gvtest::TempDir tmp_{"engine"};
  std::filesystem::path install_;
};

}  // namespace enginetest
