// Zw file calls on \SystemRoot host files, device files through IRPs, and
// the event pipe's client end with its server checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "nt/Pipe.h"
#include "nt/ZwFile.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own machine root with a drivers folder under SystemRoot, so that the results
// of the Zw calls can be checked on the host through std::filesystem.
class ZwFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GvSetMachineRoot(dir_.path());
    fs::create_directories(dir_.path() / "SystemRoot/system32/drivers");
  }
  // Opens for reading and writing with the given disposition. The outcome is taken from a status
  // block that starts at zero, whatever the status, so it says something only after a success.
  NTSTATUS Open(const std::u16string& name, ULONG disposition, HANDLE* handle,
                ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ULONG_PTR* outcome = nullptr) {
    // Both lengths are the text's bytes without a terminator, so the call has to go by the count.
    // The string points into name, which must live until the call returns.
    UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                     const_cast<char16_t*>(name.data())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = ZwCreateFile(handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition, options, nullptr, 0);
    if (outcome) *outcome = iosb.Information;
    return status;
  }
  fs::path Drivers() { return dir_.path() / "SystemRoot/system32/drivers"; }
  gvtest::TempDir dir_;
};

// The steps share one file and depend on their order: the first two need it missing, the third
// creates it, and the later ones find it there.
TEST_F(ZwFileTest, DispositionsOpenCreateAndEmptyAsAsked) {
  const std::u16string name = u"\\SystemRoot\\system32\\drivers\\file.dat";
  struct Step {
    const char* what;
    ULONG disposition;
    NTSTATUS status;
    ULONG_PTR outcome;
    bool keeps_data;
  } steps[] = {
      {"open of a missing file", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0, false},
      {"overwrite of a missing file", FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, 0, false},
      {"open-if creates", FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED, false},
      {"create of an existing file", FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0, true},
      {"open keeps the data", FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, true},
      {"open-if keeps the data", FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, true},
      {"overwrite-if empties", FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_OVERWRITTEN, false},
      {"supersede empties", FILE_SUPERSEDE, STATUS_SUCCESS, FILE_SUPERSEDED, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Puts the four bytes back before each step once the file exists, so a step does not depend on
    // what the one before left. The temporary stream closes, and so flushes, at the end of the
    // statement.
    if (fs::exists(Drivers() / "file.dat")) std::ofstream(Drivers() / "file.dat") << "data";
    HANDLE h = nullptr;
    // FILE_SUPERSEDED is 0, so the start value is one that no step expects.
    ULONG_PTR outcome = 99;
    EXPECT_EQ(Open(name, s.disposition, &h, FILE_SYNCHRONOUS_IO_NONALERT, &outcome), s.status);
    // The outcome and the size are compared only for steps that succeed; a failed open must leave
    // the handle null.
    if (!NT_SUCCESS(s.status)) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    EXPECT_EQ(outcome, s.outcome);
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(info.EndOfFile.QuadPart, s.keeps_data ? 4 : 0);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  }
}

TEST_F(ZwFileTest, ReadWriteAtOffsetsSizeFlushAndDeleteOnClose) {
  HANDLE h = nullptr;
  // The root's name is written in capitals here, yet the file must turn up in the same folder.
  ASSERT_EQ(Open(u"\\SYSTEMROOT\\system32\\drivers\\q.dat", FILE_OPEN_IF, &h), STATUS_SUCCESS);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  // Writing behind the end of an empty file extends it: 2048 + 3 = 2051 bytes.
  at.QuadPart = 2048;
  ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, "abc", 3, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_EQ(ZwFlushBuffersFile(h, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(fs::file_size(Drivers() / "q.dat"), 2051u);

  char buffer[8] = {};
  at.QuadPart = 2049;
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof buffer, &at, nullptr), STATUS_SUCCESS);
  // The read asks for 8 bytes, but only those at 2049 and 2050 exist. A short read is still a
  // success, and Information carries the count.
  EXPECT_EQ(iosb.Information, 2u);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  at.QuadPart = 2051;
  // Starting exactly at the end is an error status, not a success with zero bytes.
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof buffer, &at, nullptr), STATUS_END_OF_FILE);

  FILE_END_OF_FILE_INFORMATION eof{};
  eof.EndOfFile.QuadPart = 0;
  EXPECT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
  EXPECT_EQ(fs::file_size(Drivers() / "q.dat"), 0u);
  // Two bytes are less than the structure holds.
  EXPECT_EQ(ZwSetInformationFile(h, &iosb, &eof, 2, FileEndOfFileInformation), STATUS_INFO_LENGTH_MISMATCH);

  FILE_DISPOSITION_INFORMATION del{TRUE};
  EXPECT_EQ(ZwSetInformationFile(h, &iosb, &del, sizeof del, FileDispositionInformation), STATUS_SUCCESS);
  // The mark alone leaves the name in place; the file goes when its handle is closed.
  EXPECT_TRUE(fs::exists(Drivers() / "q.dat"));
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_FALSE(fs::exists(Drivers() / "q.dat"));
  // The first close ended the handle, so its value no longer names anything.
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

TEST_F(ZwFileTest, NamesStayBelowTheRootAndLinksAreNotFollowed) {
  // A sibling of SystemRoot inside the temporary root, so it really exists and only the name rules
  // keep it out of reach.
  fs::create_directories(dir_.path() / "outside");
  std::ofstream(dir_.path() / "outside/secret") << "x";
  fs::create_directory_symlink(dir_.path() / "outside", Drivers() / "link");
  fs::create_symlink(dir_.path() / "outside/secret", Drivers() / "filelink");
  struct Case {
    const char16_t* name;
    // A link on the way or at the end gives access denied. A "..", a slash, an empty component or
    // a missing leading backslash makes the name invalid, and a missing folder or device gives
    // path not found.
    NTSTATUS status;
  } cases[] = {
      {u"\\SystemRoot\\system32\\drivers\\link\\secret", STATUS_ACCESS_DENIED},
      {u"\\SystemRoot\\system32\\drivers\\filelink", STATUS_ACCESS_DENIED},
      {u"\\SystemRoot\\system32\\..\\..\\outside\\secret", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\system32\\drivers\\a/b", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\system32\\\\drivers\\x", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\nofolder\\x", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\Device\\NoSuchDevice\\x", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"relative\\name", STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    HANDLE h = nullptr;
    // Open-if would create a missing file, so a name wrongly let through would tend to succeed
    // instead of failing for another reason.
    EXPECT_EQ(Open(c.name, FILE_OPEN_IF, &h), c.status);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "outside/b"));
}

TEST(ZwStatusTest, ErrnoMapsToOneStatus) {
  EXPECT_EQ(GvNtStatusFromErrno(ENOENT), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(GvNtStatusFromErrno(ENOSPC), STATUS_DISK_FULL);
  EXPECT_EQ(GvNtStatusFromErrno(EFBIG), STATUS_FILE_TOO_LARGE);
  EXPECT_EQ(GvNtStatusFromErrno(EPIPE), STATUS_PIPE_BROKEN);
  EXPECT_EQ(GvNtStatusFromErrno(EIO), STATUS_UNSUCCESSFUL);
}

// ---- Device files ------------------------------------------------------------

std::u16string gCreatedName;
// Counts cleanup and close requests together, since FsClose serves both.
int gCloses;

NTSTATUS FsCreate(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // FileName.Length is in bytes, so it is halved to get units.
  gCreatedName.assign(stack->FileObject->FileName.Buffer, stack->FileObject->FileName.Length / 2);
  // The top 8 bits of Options carry the disposition and the low 24 the create options: 0x01000020
  // >> 24 is 1, FILE_OPEN.
  ULONG disposition = stack->Parameters.Create.Options >> 24;
  // Any disposition other than open is refused, so the test's successful open also shows that the
  // value arrived intact.
  irp->IoStatus.Status = gCreatedName == u"\\missing" ? STATUS_OBJECT_NAME_NOT_FOUND
                         : disposition == FILE_OPEN   ? STATUS_SUCCESS
                                                      : STATUS_INVALID_PARAMETER;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return irp->IoStatus.Status;
}

NTSTATUS FsClose(DEVICE_OBJECT*, IRP* irp) {
  ++gCloses;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST_F(ZwFileTest, DeviceNamesOpenThroughTheDeviceStack) {
  DRIVER_OBJECT* driver = GvIoCreateDriverObject(u"\\Driver\\TestFs");
  driver->MajorFunction[IRP_MJ_CREATE] = FsCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = FsClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = FsClose;
  std::u16string dev = u"\\Device\\ZwTestVolume";
  UNICODE_STRING name{static_cast<USHORT>(dev.size() * 2), static_cast<USHORT>(dev.size() * 2), dev.data()};
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device), STATUS_SUCCESS);
  gCloses = 0;
  HANDLE h = nullptr;
  ASSERT_EQ(Open(u"\\Device\\ZwTestVolume\\dir\\sub", FILE_OPEN, &h), STATUS_SUCCESS);
  // The device gets only the part of the name behind its own.
  EXPECT_EQ(gCreatedName, u"\\dir\\sub");
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(gCloses, 2);  // cleanup and close
  EXPECT_EQ(Open(u"\\device\\zwtestvolume\\missing", FILE_OPEN, &h), STATUS_OBJECT_NAME_NOT_FOUND);
  // A create that failed is followed by neither cleanup nor close, so the count stays.
  EXPECT_EQ(gCloses, 2);
  // The device belongs to the driver object and goes first.
  IoDeleteDevice(device);
  GvIoDeleteDriverObject(driver);
}

// ---- Pipes ---------------------------------------------------------------------

class PipeTest : public ZwFileTest {
 protected:
  void SetUp() override {
    // Must come first, as it sets the machine root under which the pipe folder is made.
    ZwFileTest::SetUp();
    fs::create_directories(dir_.path() / "run/pipe");
    // Set explicitly because the umask affects the mode of a new folder, and the server checks
    // refuse one that group or others can write.
    chmod((dir_.path() / "run/pipe").c_str(), 0755);
  }
  // The child of the peer test accepts in an endless loop, so it has to be killed; waitpid then
  // collects it so that no zombie stays.
  void TearDown() override {
    if (server_ >= 0) close(server_);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  // A listening SEQPACKET socket at run/pipe/<name>, in this process.
  void Listen(const std::string& name) {
    // SEQPACKET keeps message boundaries, so one recv returns one whole message.
    server_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", GvPipeSocketPath(name).c_str());
    ASSERT_EQ(bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << a.sun_path;
    // The backlog lets a connect finish before accept is called, so a test can open the pipe and
    // then accept on the same thread.
    ASSERT_EQ(listen(server_, 4), 0);
  }
  NTSTATUS OpenPipe(const std::u16string& name, HANDLE* h) {
    return Open(u"\\Device\\NamedPipe\\" + name, FILE_OPEN, h);
  }
  int server_ = -1;
  pid_t child_ = -1;
};

TEST_F(PipeTest, WholeMessagesReachTheServerAndAFullPipeDropsWithoutBlocking) {
  if (geteuid() != 0) GTEST_SKIP() << "the pipe's server checks need root";
  Listen("Conduit");
  HANDLE h = nullptr;
  ASSERT_EQ(OpenPipe(u"Conduit", &h), STATUS_SUCCESS);
  int peer = accept(server_, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  FILE_PIPE_LOCAL_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info, FilePipeLocalInformation), STATUS_SUCCESS);
  EXPECT_GT(info.WriteQuotaAvailable, 1527u);

  char message[1527];
  std::memset(message, 'm', sizeof message);
  ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, message, sizeof message, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, sizeof message);
  char got[4096];
  // The buffer is larger than the message, so a message that had been joined with another or cut
  // would show in the count.
  EXPECT_EQ(recv(peer, got, sizeof got, 0), 1527);

  // The reader stalls: writes go on without blocking, some are dropped.
  int written = 0, dropped = 0;
  // 200 messages of 1527 bytes are about 305 KB with nobody reading, meant to be more than the
  // socket holds.
  for (int i = 0; i < 200; ++i) {
    // A dropped message still returns success, so Information is the only sign: the full size
    // means written, anything else counts as dropped.
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, message, sizeof message, nullptr, nullptr),
              STATUS_SUCCESS);
    (iosb.Information == sizeof message ? written : dropped)++;
  }
  EXPECT_GT(dropped, 0);
  // Every message counted as written must come out whole. If a drop had been counted as written,
  // the last recv would wait for it.
  for (int i = 0; i < written; ++i) EXPECT_EQ(recv(peer, got, sizeof got, 0), 1527);
  // Room again: the next one is written.
  ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, message, sizeof message, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, sizeof message);

  // The reader goes: the writer learns the pipe is broken.
  close(peer);
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info, FilePipeLocalInformation), STATUS_PIPE_BROKEN);
  EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, message, sizeof message, nullptr, nullptr),
            STATUS_PIPE_BROKEN);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// Each part changes one condition, expects the refusal and puts the condition back, so that a
// refusal has a single cause. The successful open at the end shows that everything was restored.
TEST_F(PipeTest, ServersThatAreNotTheLocalSystemAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the pipe's server checks need root";
  HANDLE h = nullptr;
  EXPECT_EQ(OpenPipe(u"Nobody", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  // A pipe's name is one plain component. These two are turned down as names, with another status
  // than a pipe that does not exist.
  EXPECT_EQ(OpenPipe(u"..", &h), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(OpenPipe(u"a\\b", &h), STATUS_OBJECT_NAME_INVALID);

  Listen("Conduit");
  fs::path sock = GvPipeSocketPath("Conduit");
  // Socket owned by another user.
  ASSERT_EQ(chown(sock.c_str(), 1234, 1234), 0);
  EXPECT_EQ(OpenPipe(u"Conduit", &h), STATUS_ACCESS_DENIED);
  ASSERT_EQ(chown(sock.c_str(), 0, 0), 0);
  // Folder writable by group or others, or owned by another user.
  for (mode_t mode : {0775, 0757, 01777}) {
    // 0775 lets the group write, 0757 the others, and 01777 everyone; the sticky bit does not make
    // the last one acceptable.
    chmod((dir_.path() / "run/pipe").c_str(), mode);
    EXPECT_EQ(OpenPipe(u"Conduit", &h), STATUS_ACCESS_DENIED) << std::oct << mode;
  }
  chmod((dir_.path() / "run/pipe").c_str(), 0755);
  // The mode is back to 0755 and the group stays 0, so only the owner is wrong.
  ASSERT_EQ(chown((dir_.path() / "run/pipe").c_str(), 1234, 0), 0);
  EXPECT_EQ(OpenPipe(u"Conduit", &h), STATUS_ACCESS_DENIED);
  ASSERT_EQ(chown((dir_.path() / "run/pipe").c_str(), 0, 0), 0);
  // A symbolic link in place of the folder.
  fs::rename(dir_.path() / "run/pipe", dir_.path() / "run/real");
  // The link leads to the real folder with the right owner and mode, so the refusal is for the
  // link itself.
  fs::create_directory_symlink(dir_.path() / "run/real", dir_.path() / "run/pipe");
  EXPECT_EQ(OpenPipe(u"Conduit", &h), STATUS_ACCESS_DENIED);
  // Removes the link, not its target. It must go first, since a folder cannot be renamed onto a
  // link.
  fs::remove(dir_.path() / "run/pipe");
  fs::rename(dir_.path() / "run/real", dir_.path() / "run/pipe");
  EXPECT_EQ(OpenPipe(u"Conduit", &h), STATUS_SUCCESS);
  ZwClose(h);
}

TEST_F(PipeTest, APeerRunningAsAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the pipe's server checks need root";
  // A root-owned socket whose listener then runs as another user.
  int ready[2];
  // Carries one byte from the child once it listens, so the parent does not try to connect too
  // early.
  ASSERT_EQ(pipe(ready), 0);
  child_ = fork();
  ASSERT_GE(child_, 0);
  // The child must never return into the test runner: it either leaves by _exit or loops until
  // TearDown kills it.
  if (child_ == 0) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", GvPipeSocketPath("Conduit").c_str());
    // The order matters. Binding as root gives the socket file a root owner; all three user ids
    // are then dropped before listen, because Linux records the credentials a client sees for its
    // peer at that call.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || setresuid(1234, 1234, 1234) != 0 ||
        listen(s, 4) != 0)
      _exit(1);
    (void)!write(ready[1], "r", 1);
    for (;;) {
      int c = accept(s, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
  // With the parent's write end closed, a child that fails makes the read below return 0 instead
  // of blocking.
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  HANDLE h = nullptr;
  // The socket file and its folder belong to root, so only the user of the listening process can
  // cause this refusal.
  EXPECT_EQ(OpenPipe(u"Conduit", &h), STATUS_ACCESS_DENIED);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
