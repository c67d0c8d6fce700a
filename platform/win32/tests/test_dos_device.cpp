/*
 * Checks QueryDosDeviceA against device names held in the registry. The fixture writes volumes and
 * further device names under HKEY_LOCAL_MACHINE in a fresh machine root, and the tests then ask
 * for the whole list, for single names and with bad arguments. The last test uses the plain
 * MachineTest fixture, so it sees a machine where none of these names were written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "win32/DosDevice.h"
#include "win32/Error.h"
#include "win32/Registry.h"

namespace {

class DosDeviceTest : public MachineTest {
 protected:
  // A skip or failed ASSERT here returns from this helper only, so SetUp goes on to its next call;
  // the test body is still not run, since the test is already marked skipped or failed.
  void SetText(const std::string& key, const char* name, const char* text) {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "changing HKEY_LOCAL_MACHINE needs root";
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // The length of REG_SZ data includes the terminating zero, hence the + 1.
    ASSERT_EQ(RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), std::strlen(text) + 1),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }

  void SetUp() override {
    MachineTest::SetUp();
    // D: is written before C: so that the expected C:, D: order cannot come from the order of
    // writing. The two names under kGvDosDevicesKey, by contrast, are expected in the order
    // written.
    SetText(std::string(kGvVolumesKey) + "\\D:", "Device", "\\Device\\Harddisk1\\Partition1");
    SetText(std::string(kGvVolumesKey) + "\\C:", "Device", "\\Device\\Harddisk0\\Partition1");
    SetText(std::string(kGvVolumesKey) + "\\E:", "FileSystem", "FAT");  // no device: not a DOS name
    SetText(kGvDosDevicesKey, "ZuZiDerurado", "\\Device\\ZuZiDerurado");
    SetText(kGvDosDevicesKey, "PhysicalDrive0", "\\Device\\Harddisk0\\Partition0");
  }

  // Walks a list of zero-terminated strings, stopping at the empty string that ends the list or
  // after n bytes, whichever comes first.
  static std::vector<std::string> Split(const char* list, DWORD n) {
    std::vector<std::string> texts;
    for (const char* p = list; p < list + n && *p; p += std::strlen(p) + 1) texts.emplace_back(p);
    return texts;
  }
};

TEST_F(DosDeviceTest, ListsAllNamesDrivesFirst) {
  char list[256];
  DWORD n = QueryDosDeviceA(nullptr, list, sizeof list);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(Split(list, n), (std::vector<std::string>{"C:", "D:", "ZuZiDerurado", "PhysicalDrive0"}));
  // That is 3 + 3 + 13 + 15 + 1 = 35 bytes.
  EXPECT_EQ(n, (2 + 1) + (2 + 1) + (12 + 1) + (14 + 1) + 1u);  // each name terminated, then the list
  EXPECT_EQ(list[n - 1], '\0');
  EXPECT_EQ(list[n - 2], '\0');
}

TEST_F(DosDeviceTest, OneName) {
  struct Row {
    const char* name;
    const char* target;
    DWORD error;
  };
  // "d:" and "zuziderurado" differ in case from the stored names and must still match. "E:" has a
  // volume key without a Device value, which counts the same as "Q:", which has no key.
  const Row rows[] = {
      {"C:", "\\Device\\Harddisk0\\Partition1", 0},
      {"d:", "\\Device\\Harddisk1\\Partition1", 0},
      {"zuziderurado", "\\Device\\ZuZiDerurado", 0},
      {"E:", nullptr, ERROR_FILE_NOT_FOUND},
      {"Q:", nullptr, ERROR_FILE_NOT_FOUND},
      {"", nullptr, ERROR_FILE_NOT_FOUND},
  };
  for (const Row& row : rows) {
    char target[128];
    SetLastError(0);
    DWORD n = QueryDosDeviceA(row.name, target, sizeof target);
    if (row.target) {
      // The count includes the target's own terminator and the one ending the list: 28 characters
      // for C: give 30.
      ASSERT_EQ(n, std::strlen(row.target) + 2) << row.name;
      EXPECT_STREQ(target, row.target);
      EXPECT_EQ(target[n - 1], '\0');
    } else {
      EXPECT_EQ(n, 0u) << row.name;
      EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
  }
}

TEST_F(DosDeviceTest, TooSmallAndBadArguments) {
  // Ten bytes hold neither the 30 needed for C: nor the 35 needed for the full list.
  char small[10];
  EXPECT_EQ(QueryDosDeviceA("C:", small, sizeof small), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(QueryDosDeviceA(nullptr, small, sizeof small), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(QueryDosDeviceA("C:", nullptr, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MachineTest, EmptyMachineHasNoDosNames) {
  char list[16];
  // Filled with 'x' so that the zero found below must have been written by the call. An empty list
  // is a success of length 1, its own terminator, and not a failure of 0.
  std::memset(list, 'x', sizeof list);
  EXPECT_EQ(QueryDosDeviceA(nullptr, list, sizeof list), 1u);
  EXPECT_EQ(list[0], '\0');
}

}  // namespace
