// The running machine's pure parts: the status-to-errno map and the device
// socket's name mapping.
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "machine/DeviceSocket.h"
#include "machine/Errno.h"

namespace {

// Two table-driven tests that call pure functions, so they need no running machine. The first
// feeds statuses to GvErrnoFromStatus and compares errno values; the second feeds names to
// GvDeviceObjectName with a small volume map and checks the status, plus the mapped name on
// success.
TEST(ErrnoMap, StatusesMapAsProgramsExpect) {
  struct Case {
    NTSTATUS status;
    int expected;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_QUOTA_EXCEEDED, EDQUOT},
      {STATUS_DISK_FULL, ENOSPC},
      {STATUS_FILE_TOO_LARGE, EFBIG},
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_NAME_COLLISION, EEXIST},
      {STATUS_ACCESS_DENIED, EACCES},
      {STATUS_PRIVILEGE_NOT_HELD, EPERM},
      {STATUS_SHARING_VIOLATION, EBUSY},
      {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {STATUS_NOT_A_DIRECTORY, ENOTDIR},
      {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
      {STATUS_OBJECT_NAME_INVALID, EINVAL},
      {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
      {STATUS_NOT_SUPPORTED, EOPNOTSUPP},
      {STATUS_DELETE_PENDING, ENOENT},
      {STATUS_NOT_SAME_DEVICE, EXDEV},
      {STATUS_NAME_TOO_LONG, ENAMETOOLONG},
      {STATUS_DEVICE_BUSY, EBUSY},
      {STATUS_UNSUCCESSFUL, EIO},
      {static_cast<NTSTATUS>(0xC0001234u), EIO},
  };
  // The last row's status matches no other row and must still give EIO, the same as
  // STATUS_UNSUCCESSFUL. Hex affects only the failure message.
  for (const Case& c : cases) EXPECT_EQ(GvErrnoFromStatus(c.status), c.expected) << std::hex << c.status;
}

TEST(DeviceObjectName, MapsDevicesAndVolumePathsAndRefusesTheRest) {
  // Keys are upper-case letters, yet "d:/dir//file/" must find 'D'. A well-formed path on an
  // absent letter, such as E:, gives STATUS_OBJECT_PATH_NOT_FOUND rather than the invalid-name
  // status.
  const std::map<char, std::string> volumes = {{'C', "\\Device\\Harddisk0\\Partition1"},
                                               {'D', "\\Device\\Harddisk1\\Partition1"}};
  struct Case {
    std::string name;
    NTSTATUS status;
    std::u16string expected;
  };
  // Slashes become backslashes, and doubled or trailing ones go, but a bare "C:" keeps the
  // backslash of the volume's root. The embedded-null row passes its length, 8, because a plain
  // literal would end at the null.
  const Case cases[] = {
      {"\\\\.\\ZuZiDerurado", STATUS_SUCCESS, u"\\DosDevices\\ZuZiDerurado"},
      {"C:\\dir\\file", STATUS_SUCCESS, u"\\Device\\Harddisk0\\Partition1\\dir\\file"},
      {"d:/dir//file/", STATUS_SUCCESS, u"\\Device\\Harddisk1\\Partition1\\dir\\file"},
      {"C:", STATUS_SUCCESS, u"\\Device\\Harddisk0\\Partition1\\"},
      {"C:\\", STATUS_SUCCESS, u"\\Device\\Harddisk0\\Partition1\\"},
      {"E:\\x", STATUS_OBJECT_PATH_NOT_FOUND, u""},
      {"\\\\.\\Zu\\..\\x", STATUS_OBJECT_NAME_INVALID, u""},
      {"\\\\server\\share", STATUS_OBJECT_NAME_INVALID, u""},
      {"relative", STATUS_OBJECT_NAME_INVALID, u""},
      {"C:relative", STATUS_OBJECT_NAME_INVALID, u""},
      {"C:\\bad\xff", STATUS_OBJECT_NAME_INVALID, u""},
      {std::string("C:\\nul\0x", 8), STATUS_OBJECT_NAME_INVALID, u""},
      {"", STATUS_OBJECT_NAME_INVALID, u""},
      {"C:\\" + std::string(40000, 'a'), STATUS_OBJECT_NAME_INVALID, u""},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the 40003-character name does not flood a failure message.
    SCOPED_TRACE(c.name.substr(0, 40));
    std::u16string name;
    EXPECT_EQ(GvDeviceObjectName(c.name, volumes, &name), c.status);
    // On failure the output string is left unchecked, so the test promises nothing about its
    // content.
    if (c.status == STATUS_SUCCESS) EXPECT_EQ(name, c.expected);
  }
}

}  // namespace
