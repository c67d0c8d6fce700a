// The mailslot client against a real datagram reader in the machine root.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "MachineFixture.h"
#include "win32/Error.h"
#include "win32/Mailslot.h"

namespace {

// Writes to mailslots through CreateFileA and WriteFile and receives the messages on a plain Unix
// datagram socket. BindReader plays the server at the path GvMailslotSocketPath gives, and it must
// run before Open, since a name without a reader is refused at the open. The caller owns the
// descriptor it returns.
class MailslotTest : public MachineTest {
 protected:
  // Binds a reader socket for the mailslot name; returns its descriptor.
  int BindReader(const std::string& name) {
    std::string path = GvMailslotSocketPath(name);
    // bind creates the socket file but not the folders above it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the last zero of the cleared address as the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
  }

  static HANDLE Open(const char* name) {
    return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

TEST_F(MailslotTest, OneWriteIsOneMessageToTheReader) {
  int fd = BindReader("hcevent_mailslot");
  HANDLE h = Open("\\\\.\\MAILSLOT\\hcevent_mailslot");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  const uint32_t id = 4711;
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, &id, sizeof id, &written, nullptr));
  EXPECT_EQ(written, 4u);
  ASSERT_TRUE(::WriteFile(h, "xy", 2, &written, nullptr));
  EXPECT_TRUE(CloseHandle(h));

  char buf[16];
  // Both messages were queued before this read and the buffer could hold all 6 bytes, so getting
  // exactly 4 shows that the writes were not joined.
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 4);
  uint32_t got = 0;
  std::memcpy(&got, buf, 4);
  EXPECT_EQ(got, id);
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 2);
  close(fd);
}

TEST_F(MailslotTest, MissingReaderAndBadNamesAreRefused) {
  struct Case {
    const char* name;
    DWORD code;
  };
  // The empty name, ".." and a name with "/" are refused for their form, before it matters whether
  // a reader exists; "nobody" is well formed and fails only for want of one.
  for (const Case& c : {Case{"\\\\.\\mailslot\\nobody", ERROR_FILE_NOT_FOUND},
                        Case{"\\\\.\\mailslot\\..", ERROR_INVALID_NAME},
                        Case{"\\\\.\\mailslot\\a/b", ERROR_INVALID_NAME},
                        Case{"\\\\.\\mailslot\\", ERROR_INVALID_NAME},
                        Case{"\\\\*\\mailslot\\x", ERROR_NOT_SUPPORTED},
                        Case{"C:\\file.txt", ERROR_PATH_NOT_FOUND}}) {
    SetLastError(0);
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.code) << c.name;
  }
  // A reader that went away leaves its socket file behind: still no mailslot.
  int fd = BindReader("gone");
  close(fd);
  EXPECT_EQ(Open("\\\\.\\mailslot\\gone"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Starts at 7 so that the 0 below shows a failed write resets the count.
  DWORD written = 7;
  EXPECT_FALSE(::WriteFile(INVALID_HANDLE_VALUE, "x", 1, &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(nullptr));
}

}  // namespace
