// A fresh filter with a running worker on a private machine root: the table
// fixture's devices, a \SystemRoot\system32\drivers folder, a run/pipe folder
// owned by root, and the worker started and stopped around each test. Not
// safe across threads: one fixture per test.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gvtest/TempDir.h"
#include "nt/Machine.h"

#include "QuotaFile.h"
#include "TableFixture.h"
#include "Worker.h"

namespace gvfilter_test {

class WorkerTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    set_table_callouts(nullptr);
    GvSetMachineRoot(root_.path());
    std::filesystem::create_directories(Drivers());
    std::filesystem::create_directories(root_.path() / "run/pipe");
    chmod((root_.path() / "run/pipe").c_str(), 0755);
    compaction_step_hook = nullptr;
    system_partition_initialized = false;
    ASSERT_EQ(worker_create(), STATUS_SUCCESS);
  }

  void TearDown() override {
    terminate_system_thread();
    wait_for_quota_checks();
    TableTest::TearDown();
  }

  // Stops the worker and starts a new one, as a restart of the driver does
  // for the quota file (compaction runs again at the next open).
  // A check a mount queued ends first: a driver's stop waits for them.
  void RestartWorker() {
    ASSERT_EQ(terminate_system_thread(), STATUS_SUCCESS);
    wait_for_quota_checks();
    ASSERT_EQ(worker_create(), STATUS_SUCCESS);
  }

  std::filesystem::path Drivers() const { return root_.path() / "SystemRoot/system32/drivers"; }
  std::filesystem::path QuotaFilePath() const { return Drivers() / "GvQuotas.dat"; }

  static std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  gvtest::TempDir root_;
};

}  // namespace gvfilter_test
