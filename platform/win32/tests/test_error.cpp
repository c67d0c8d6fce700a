/*
 * Checks the last-error value, the system message texts and the tables that turn other error kinds
 * into Win32 codes. The first test pins down that each thread has its own last error. The
 * FormatMessageA tests cover a caller's buffer, a buffer the call allocates, and the refusals with
 * the code each leaves behind. The remaining ones go through the name and text table and the
 * mappings from NTSTATUS and errno values, including what an unknown value becomes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "win32/Error.h"
#include "win32/ErrorMap.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts as a value that is neither expected result, so a thread that never stored anything
  // would show. The join comes before the read, so the result is complete by then.
  DWORD other = 1234;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FormatMessage, SystemTextEndsWithLineBreak) {
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  EXPECT_STREQ(buf, "Access is denied.\r\n");
  // The count leaves out the terminator: 17 characters and the line break make 19.
  EXPECT_EQ(n, std::strlen(buf));
}

TEST(FormatMessage, Failures) {
  struct Case {
    const char* what;
    DWORD flags;
    DWORD code;
    DWORD size;
    // The row of size 19 sits right on the edge: "Access is denied." with its line break is 19
    // characters, so the terminator would need a 20th byte. The size given is what the call must
    // go by, even though the real buffer has 256.
    DWORD error;
  } cases[] = {
      {"LAN Manager code has no system text", FORMAT_MESSAGE_FROM_SYSTEM, NERR_DCNotFound, 256, ERROR_MR_MID_NOT_FOUND},
      {"unknown code", FORMAT_MESSAGE_FROM_SYSTEM, 99999, 256, ERROR_MR_MID_NOT_FOUND},
      {"text does not fit", FORMAT_MESSAGE_FROM_SYSTEM, ERROR_FILE_NOT_FOUND, 10, ERROR_INSUFFICIENT_BUFFER},
      {"room for the text but not the terminator", FORMAT_MESSAGE_FROM_SYSTEM, ERROR_ACCESS_DENIED, 19,
       ERROR_INSUFFICIENT_BUFFER},
      {"string source not served", FORMAT_MESSAGE_FROM_STRING, ERROR_ACCESS_DENIED, 256, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    char buf[256] = "untouched";
    // Cleared for each row, so an error left by the row before cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(c.flags, nullptr, c.code, 0, buf, c.size, nullptr), 0u) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST(FormatMessage, AllocatedBufferIsFreedWithLocalFree) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of the caller's
  // pointer, hence the cast. The size is then only a minimum, so 0 is valid. The caller owns the
  // result and frees it with LocalFree, which returns null on success.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_BROKEN_PIPE, 0,
                           reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(n, std::strlen(text));
  EXPECT_STREQ(text, "The pipe has been ended.\r\n");
  EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(ErrorTable, EveryCodeHasNameAndText) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
                     ERROR_BROKEN_PIPE, ERROR_INSUFFICIENT_BUFFER, ERROR_ALREADY_EXISTS, ERROR_PIPE_BUSY,
                     ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_BADDB,
                     ERROR_LOGON_FAILURE, RPC_S_SERVER_UNAVAILABLE, ERROR_SERVICE_DOES_NOT_EXIST}) {
    // The text is asserted and the name only expected, so a code with no text ends the test at
    // once.
    ASSERT_NE(GvWin32ErrorText(code), nullptr) << code;
    EXPECT_NE(GvWin32ErrorName(code), nullptr) << code;
  }
  EXPECT_STREQ(GvWin32ErrorName(ERROR_MORE_DATA), "ERROR_MORE_DATA");
  // Network codes have no entry in the text table; the lookup gives null, not a placeholder text.
  EXPECT_EQ(GvWin32ErrorText(NERR_UserNotFound), nullptr);
}

TEST(ErrorMap, StatusesAndErrnoValues) {
  // STATUS_BUFFER_OVERFLOW means that part of the data was returned, so it maps to ERROR_MORE_DATA
  // and not to a plain failure. The last row is a status the table does not know, which must fall
  // back to ERROR_MR_MID_NOT_FOUND.
  struct StatusCase {
    NTSTATUS status;
    DWORD code;
  } statuses[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
      {STATUS_QUOTA_EXCEEDED, ERROR_NOT_ENOUGH_QUOTA},
      {STATUS_DISK_FULL, ERROR_DISK_FULL},
      {STATUS_FILE_TOO_LARGE, ERROR_FILE_TOO_LARGE},
      {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
      {STATUS_PIPE_BROKEN, ERROR_BROKEN_PIPE},
      {static_cast<NTSTATUS>(0xC0FFEE01u), ERROR_MR_MID_NOT_FOUND},
  };
  for (const StatusCase& c : statuses) EXPECT_EQ(RtlNtStatusToDosError(c.status), c.code) << NtStatusName(c.status);

  // EACCES and EPERM share one code, while a full disk (ENOSPC) and a used-up quota (EDQUOT) stay
  // apart. An unknown errno such as 12345 becomes ERROR_GEN_FAILURE, a different fallback from the
  // one for statuses.
  struct ErrnoCase {
    int err;
    DWORD code;
  } errnos[] = {{0, ERROR_SUCCESS},          {ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND},
                {EACCES, ERROR_ACCESS_DENIED}, {EPERM, ERROR_ACCESS_DENIED},  {ENOSPC, ERROR_DISK_FULL},
                {EDQUOT, ERROR_NOT_ENOUGH_QUOTA}, {EPIPE, ERROR_BROKEN_PIPE}, {EEXIST, ERROR_ALREADY_EXISTS},
                {ENOTEMPTY, ERROR_DIR_NOT_EMPTY}, {EBADF, ERROR_INVALID_HANDLE}, {12345, ERROR_GEN_FAILURE}};
  for (const ErrnoCase& c : errnos) EXPECT_EQ(GvWin32FromErrno(c.err), c.code) << c.err;
}
