// A booted machine (MachineFixture) with the quota filter and the quota
// server: GVSrv from the build runs as the service "GVServer", started in
// SetUp and stopped in TearDown on every path. A test that needs its own
// administrators group names it in AdministratorsGroup(); the group is made
// with groupadd and written to HKLM\SECURITY "AdministratorsGroup" before
// the machine starts (so the machine and its services read it), and
// deleted again after the machine stops.
//
// The free helpers serve fixtures that set up their services themselves.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "MachineFixture.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace gvsystem {

// Makes the group anew and names it the machine's administrators group.
inline void ConfigureAdministratorsGroup(const std::string& group) {
  Sh("groupdel " + group + " >/dev/null 2>&1");
  Sh("groupadd " + group);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    RegSetValueExA(key, "AdministratorsGroup", 0, REG_SZ, reinterpret_cast<const BYTE*>(group.c_str()),
                   static_cast<DWORD>(group.size() + 1));
    RegCloseKey(key);
  }
}

inline void DeleteGroup(const std::string& group) { Sh("groupdel " + group + " >/dev/null 2>&1"); }

// Creates the service `name` running the built program (demand start), starts
// it and waits up to 60 s until it runs. *service holds the handle as soon as
// the service exists, so the caller stops and closes it even when starting
// failed.
inline ::testing::AssertionResult StartBuiltService(SC_HANDLE manager, const char* name, const std::string& program,
                                                    SC_HANDLE* service) {
  std::string image = BuildBin() + "/" + program;
  *service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                            SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!*service) return ::testing::AssertionFailure() << "creating " << name << " failed: " << GetLastError();
  if (!StartServiceA(*service, 0, nullptr))
    return ::testing::AssertionFailure() << "starting " << name << " failed: " << GetLastError();
  if (!GvWaitServiceState(*service, SERVICE_RUNNING, 60000))
    return ::testing::AssertionFailure() << name << " is not running after 60 s";
  return ::testing::AssertionSuccess();
}

// Stops the service (waiting up to the time given) and closes its handle.
inline void StopService(SC_HANDLE* service, DWORD milliseconds) {
  if (!*service) return;
  GvStopServiceAndWait(*service, milliseconds);
  CloseServiceHandle(*service);
  *service = nullptr;
}

class QuotaServerMachineFixture : public MachineFixture {
 protected:
  // The administrators group made for this machine; empty: none is made.
  virtual std::string AdministratorsGroup() const { return ""; }

  bool WithFilter() const override {
    if (!AdministratorsGroup().empty()) ConfigureAdministratorsGroup(AdministratorsGroup());
    return true;
  }

  void SetUp() override {
    MachineFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(FilterListed()) << "GvFilter.so is not built";
    GvSetPipeWaitLimit(30000);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    ASSERT_TRUE(StartBuiltService(manager_, "GVServer", "GVSrv", &service_));
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    computer_ = name;
  }

  void TearDown() override {
    StopService(&service_, 20000);
    if (manager_) CloseServiceHandle(manager_);
    manager_ = nullptr;
    MachineFixture::TearDown();
    if (!AdministratorsGroup().empty()) DeleteGroup(AdministratorsGroup());
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;  // GVServer
  std::string computer_;         // this machine's computer name
};

}  // namespace gvsystem
