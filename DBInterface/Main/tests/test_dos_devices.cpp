/*
 * Checks the translation between NT device names and DOS names, in both directions, and the
 * splitting of a DOS file name into device and path. The fixture writes the volumes and DOS names
 * to the registry of a private machine root, and the tests then call the library, which looks them
 * up there. Output fields are mostly filled with 'q' first, so that a field left untouched or
 * without a terminator shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SupportFixture.h"
#include "gvsvc/DosDevices.h"
#include "win32/DosDevice.h"

// SetMachineText skips the test when the registry refuses the change, and a skip during SetUp
// keeps the test body from running.
class DosDevicesTest : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    SetMachineText(std::string(kGvVolumesKey) + "\\C:", "Device", "\\Device\\Harddisk0\\Partition1");
    SetMachineText(std::string(kGvVolumesKey) + "\\D:", "Device", "\\Device\\Harddisk1\\Partition1");
    SetMachineText(kGvDosDevicesKey, "PhysicalDrive0", "\\Device\\Harddisk0\\Partition0");
    SetMachineText(kGvDosDevicesKey, "ZuZiDerurado", "\\Device\\ZuZiDerurado");
  }
};

TEST_F(DosDevicesTest, NtDeviceToDosName) {
  struct Row {
    const char* device;
    const char* dos;
  };
  const Row rows[] = {
      {"\\Device\\Harddisk0\\Partition1", "C:"},
      {"\\device\\HARDDISK1\\partition1", "D:"},
      {"\\Device\\Harddisk0\\Partition0", "\\\\.\\PhysicalDrive0"},
      {"\\Device\\ZuZiDerurado", "\\\\.\\ZuZiDerurado"},
      {"\\Device\\Harddisk9\\Partition1", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    char out[64];
    std::memset(out, 'q', sizeof out);
    gvsvc::NtDeviceToDosName(row.device, out, sizeof out);
    EXPECT_STREQ(out, row.dos) << row.device;
  }
}

TEST_F(DosDevicesTest, OutputsStayInTheirFields) {
  char small[8];
  std::memset(small, 'q', sizeof small);
  gvsvc::NtDeviceToDosName("\\Device\\ZuZiDerurado", small, sizeof small);
  // Eight bytes hold the four characters of the prefix, three of the name and the terminator.
  EXPECT_STREQ(small, "\\\\.\\ZuZ");

  char device[10];
  std::memset(device, 'q', sizeof device);
  EXPECT_EQ(gvsvc::DosDeviceToNtName("C:", device, sizeof device), 0);
  EXPECT_EQ(device[0], 'q');  // a target that does not fit is not copied

  char wide[64];
  // The count includes the terminator: 28 characters and one more. That is why the 10-byte field
  // above gets 0.
  EXPECT_EQ(gvsvc::DosDeviceToNtName("c:", wide, sizeof wide), 29);
  EXPECT_STREQ(wide, "\\Device\\Harddisk0\\Partition1");
  EXPECT_EQ(gvsvc::DosDeviceToNtName("Q:", wide, sizeof wide), 0);
}

TEST_F(DosDevicesTest, ParseDosDeviceFile) {
  struct Row {
    const char* name;
    const char* device;
    const char* path;
  };
  // The name is split at its first colon, so a later one stays in the path. An unknown drive still
  // gives its path, while a name without a colon gives neither part.
  const Row rows[] = {
      {"D:\\data\\x", "\\Device\\Harddisk1\\Partition1", "\\data\\x"},
      {"c:", "\\Device\\Harddisk0\\Partition1", ""},
      {"\\data\\x", "", ""},
      {"", "", ""},
      {"Q:\\x", "", "\\x"},
      {"C:\\a:b", "\\Device\\Harddisk0\\Partition1", "\\a:b"},
  };
  for (const Row& row : rows) {
    char device[100];
    char path[100];
    std::memset(device, 'q', sizeof device);
    std::memset(path, 'q', sizeof path);
    gvsvc::ParseDosDeviceFile(device, sizeof device, path, sizeof path, row.name);
    EXPECT_STREQ(device, row.device) << row.name;
    EXPECT_STREQ(path, row.path) << row.name;
  }
}

TEST_F(DosDevicesTest, ParseDosDeviceFileBoundsItsFields) {
  // A name field of 12 bytes with no terminator in it.
  char field[20];
  // The literal has exactly 20 characters, so its terminator is left out and only the size
  // argument can stop the read.
  std::memcpy(field, "D:\\abcdefghijklmnopq", 20);
  char device[100];
  char path[6];
  gvsvc::ParseDosDeviceFile(device, sizeof device, path, sizeof path, field, 12);
  EXPECT_STREQ(device, "\\Device\\Harddisk1\\Partition1");
  // The 12 bytes leave a path of 10 characters, of which the 6-byte field takes five and the
  // terminator.
  EXPECT_STREQ(path, "\\abcd");

  // A long name: at most 259 characters are read.
  std::string name = "C:" + std::string(400, 'n');
  char long_path[500];
  gvsvc::ParseDosDeviceFile(device, sizeof device, long_path, sizeof long_path, name.c_str(), name.size() + 1);
  // Of the 259 characters read, "C:" takes two, which leaves 257.
  EXPECT_EQ(std::strlen(long_path), 257u);

  // A device field too small for the target is left empty.
  char tiny[5];
  gvsvc::ParseDosDeviceFile(tiny, sizeof tiny, long_path, sizeof long_path, "C:\\x");
  EXPECT_STREQ(tiny, "");
  EXPECT_STREQ(long_path, "\\x");
}

// Without volumes or DOS names in the registry nothing translates.
TEST_F(SupportTest, DosNamesWithoutTheirKeys) {
  char out[64];
  std::memset(out, 'q', sizeof out);
  gvsvc::NtDeviceToDosName("\\Device\\Harddisk0\\Partition1", out, sizeof out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(gvsvc::DosDeviceToNtName("C:", out, sizeof out), 0);
  char device[64];
  char path[64];
  std::memset(device, 'q', sizeof device);
  gvsvc::ParseDosDeviceFile(device, sizeof device, path, sizeof path, "C:\\data");
  EXPECT_STREQ(device, "");
  EXPECT_STREQ(path, "\\data");
}
