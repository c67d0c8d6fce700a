// GVPolicy's quota adjustment against the real quota server and policy
// database on a booted machine: an administrator's save that lands between
// the adjustment's read and its save is kept, in the policy database and in
// the filter alike.
#include <gtest/gtest.h>

#include <string>

#include "PolicyActions.h"
#include "QuotaServerMachine.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"

namespace {

using gvsystem::Quote;
using gvsystem::Sh;

class AdjustmentMachineTest : public gvsystem::QuotaServerMachineFixture {
 protected:
  void TearDown() override {
    gvpolicy::adjust_between_read_and_save_hook = nullptr;
    gvsystem::QuotaServerMachineFixture::TearDown();
  }
};

constexpr uint64_t kMiB = 1 << 20;

// The console's save in the adjustment's window: the administrator reads
// the quota and sets a new limit, once.
int g_window_calls = 0;
uint32_t g_console_save = 0xFFFFFFFF;
void ConsoleSavesInTheWindow() {
  if (g_window_calls++ != 0) return;
  gv::GVCli console;
  char device[100] = "", path[100] = "";
  console.ParseDeviceFile(device, path, "C:\\adj");
  gv::GravonelDbRec record;
  g_console_save = console.Get(&record, device, path, "", 0);
  if (g_console_save != 0) return;
  record.SetPermQuota(9 * kMiB);
  g_console_save = console.Save(&record, 0);
}

TEST_F(AdjustmentMachineTest, AConsoleSaveInTheAdjustmentsWindowIsKeptInBothHalves) {
  std::string at = Quote(MountPoint('C') + "/adj");
  ASSERT_EQ(Sh("mkdir -p " + at), 0);
  gv::GVCli admin;
  char device[100] = "", path[100] = "";
  ASSERT_EQ(admin.ParseDeviceFile(device, path, "C:\\adj"), 0u);
  gv::GravonelDbRec quota;
  quota.SetObjectName(device, path);
  quota.SetFileOwner(nullptr);
  quota.SetPermQuota(5 * kMiB);
  ASSERT_EQ(admin.Save(&quota, 0), 0u);

  gvpolicy::adjust_between_read_and_save_hook = ConsoleSavesInTheWindow;
  gv::GravonelDbRec worker;
  bool no_client = false;
  EXPECT_EQ(gvpolicy::AdjustQuotaAtServer(device, path, "", kMiB, &worker, &no_client), 0u);
  EXPECT_EQ(g_console_save, 0u) << "the console's save in the window";
  EXPECT_EQ(g_window_calls, 2) << "the adjustment read again after the console's save";
  EXPECT_EQ(worker.GetPermQuota(), 10 * kMiB);

  gv::GravonelDbRec merged, filter;
  ASSERT_EQ(admin.Get(&merged, device, path, "", 0), 0u);
  EXPECT_EQ(merged.GetPermQuota(), 10 * kMiB) << "the policy database's limit";
  ASSERT_EQ(admin.Get(&filter, device, path, "", 1), 0u);
  EXPECT_EQ(filter.GetPermQuota(), 10 * kMiB) << "the filter's limit";
}

}  // namespace
