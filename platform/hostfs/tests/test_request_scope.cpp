// Request scopes: within one, an open file's attributes are asked of the
// host once; a change made through the volume is seen at once, a change
// made on the host behind it by the next scope.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "HostFsFixture.h"
#include "nt/Sid.h"

namespace hostfs_test {
namespace {

// Counts the host calls of one kind (`call`, a system call number) that the
// calling thread makes while it is enabled, through the kernel's system-call
// tracepoint. Not usable (`reason` says why) without tracefs or the right
// to count events.
class HostCallCounter {
 public:
  explicit HostCallCounter(long call) {
    std::ifstream id_file;
    for (const char* tracefs : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      id_file.open(std::string(tracefs) + "/events/raw_syscalls/sys_enter/id");
      if (id_file) break;
    }
    unsigned long long id = 0;
    if (!(id_file >> id)) {
      reason_ = "the system-call tracepoint is not readable (tracefs missing)";
      return;
    }
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = id;
    attr.disabled = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) {
      reason_ = std::string("cannot count system calls: ") + strerror(errno);
      return;
    }
    std::string filter = "id == " + std::to_string(call);
    if (ioctl(fd_, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) != 0) {
      reason_ = std::string("cannot filter system calls: ") + strerror(errno);
      close(fd_);
      fd_ = -1;
    }
  }
  ~HostCallCounter() {
    if (fd_ >= 0) close(fd_);
  }
  HostCallCounter(const HostCallCounter&) = delete;
  HostCallCounter& operator=(const HostCallCounter&) = delete;

  const std::string& reason() const { return reason_; }
  // How many such calls `work` made on this thread.
  long long During(const std::function<void()>& work) {
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    work();
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long count = -1;
    if (read(fd_, &count, sizeof count) != sizeof count) return -1;
    return count;
  }

 private:
  int fd_ = -1;
  std::string reason_;
};

class ScopeTest : public HostFsTest {
 public:
  // For the cases' functions.
  using HostFsTest::Create;
  using HostFsTest::Close;
  using HostFsTest::Rename;
  using HostFsTest::Send;
  using HostFsTest::SetEof;
  using HostFsTest::Write;
  using HostFsTest::ntfs_;

  // The owner SID's text the volume answers for the open file.
  std::string Owner(FILE_OBJECT* file) {
    std::vector<char> descriptor(256, 0);
    NTSTATUS status = Send(
        file->DeviceObject, file, IRP_MJ_QUERY_SECURITY, 0,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.QuerySecurity.SecurityInformation = OWNER_SECURITY_INFORMATION;
          s->Parameters.QuerySecurity.Length = 256;
        },
        nullptr, 0, descriptor.data(), 256);
    EXPECT_EQ(status, STATUS_SUCCESS);
    const SID* owner = GvSecurityDescriptorOwner(descriptor.data(), descriptor.size());
    return owner ? GvSidToText(owner) : "";
  }

  LONGLONG Size(FILE_OBJECT* file) { return Standard(file).EndOfFile.QuadPart; }

  std::filesystem::path host_ = root_.path() / "disks" / "C" / "kept.bin";
};

// What the host changes behind the volume while a file is open in a scope:
// the queries of that scope answer what the open found, the next scope's
// what the host holds; so do queries outside any scope at once, and those
// carried out on another thread.
TEST_F(ScopeTest, HostChangesBehindTheVolumeAreSeenByTheNextScope) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner on the host needs root";
  struct Case {
    const char* name;
    bool in_scope;
    bool pending;  // requests completed on the delayed queue's threads
    bool sees_change;
  };
  const Case cases[] = {
      {"in a scope", true, false, false},
      {"without a scope", false, false, true},
      {"in a scope, carried out on another thread", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(host_, 100);
    ASSERT_EQ(chown(host_.c_str(), 0, 0), 0);
    GvHostFsSetPendingCompletion(c.pending);
    {
      std::optional<GvHostFsRequestScope> scope;
      if (c.in_scope) scope.emplace();
      Opened o = Create(ntfs_, u"\\kept.bin", FILE_READ_ATTRIBUTES | DELETE, FILE_OPEN);
      ASSERT_EQ(o.status, STATUS_SUCCESS);
      EXPECT_EQ(Size(o.file), 100);
      EXPECT_EQ(Owner(o.file), "S-1-5-18");
      std::filesystem::resize_file(host_, 5000);
      ASSERT_EQ(chown(host_.c_str(), 4321, 0), 0);
      EXPECT_EQ(Size(o.file), c.sees_change ? 5000 : 100);
      EXPECT_EQ(Owner(o.file), c.sees_change ? "S-1-22-1-4321" : "S-1-5-18");
      scope.reset();
      GvHostFsRequestScope next;
      EXPECT_EQ(Size(o.file), 5000);
      EXPECT_EQ(Owner(o.file), "S-1-22-1-4321");
      Close(o.file);
    }
    GvHostFsSetPendingCompletion(false);
    std::filesystem::remove(host_);
  }
}

// A change made through the volume, by the open itself or by another open
// of the same file, is seen by the next query of the same scope; a query of
// another thread meanwhile asks the host.
TEST_F(ScopeTest, ChangesThroughTheVolumeAreSeenInTheSameScope) {
  struct Case {
    const char* name;
    std::function<void(ScopeTest*, FILE_OBJECT* self, FILE_OBJECT* other)> change;
    LONGLONG size;
    std::string owner;
  };
  auto set_owner = [](ScopeTest* t, FILE_OBJECT* file, uid_t uid) {
    SID owner = GvUserSid(uid);
    unsigned char descriptor[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 2 * sizeof(SID)];
    GvBuildSelfRelativeDescriptor(&owner, nullptr, false, descriptor, sizeof descriptor);
    return t->Send(file->DeviceObject, file, IRP_MJ_SET_SECURITY, 0, [&](IO_STACK_LOCATION* s) {
      s->Parameters.SetSecurity.SecurityInformation = OWNER_SECURITY_INFORMATION;
      s->Parameters.SetSecurity.SecurityDescriptor = descriptor;
    });
  };
  const Case cases[] = {
      {"a write past the end by the open",
       [](ScopeTest* t, FILE_OBJECT* self, FILE_OBJECT*) { EXPECT_EQ(t->Write(self, 300, "end"), STATUS_SUCCESS); },
       303, "S-1-5-18"},
      {"a write past the end by another open",
       [](ScopeTest* t, FILE_OBJECT*, FILE_OBJECT* other) {
         EXPECT_EQ(t->Write(other, 400, "end"), STATUS_SUCCESS);
       },
       403, "S-1-5-18"},
      {"a cut by another open",
       [](ScopeTest* t, FILE_OBJECT*, FILE_OBJECT* other) { EXPECT_EQ(t->SetEof(other, 7), STATUS_SUCCESS); }, 7,
       "S-1-5-18"},
      {"an owner set by another open",
       [&](ScopeTest* t, FILE_OBJECT*, FILE_OBJECT* other) { EXPECT_EQ(set_owner(t, other, 4321), STATUS_SUCCESS); },
       100, "S-1-22-1-4321"},
      {"a truncating open (asked before its close)",
       [](ScopeTest* t, FILE_OBJECT* self, FILE_OBJECT*) {
         Opened again = t->Create(t->ntfs_, u"\\kept.bin", kReadWrite, FILE_OVERWRITE);
         ASSERT_EQ(again.status, STATUS_SUCCESS);
         EXPECT_EQ(t->Size(self), 0);
         t->Close(again.file);
       },
       0, "S-1-5-18"},
      {"a query of another thread after a change on the host",
       [](ScopeTest* t, FILE_OBJECT* self, FILE_OBJECT*) {
         std::filesystem::resize_file(t->host_, 50);
         std::thread([&] { EXPECT_EQ(t->Size(self), 50); }).join();
         std::filesystem::resize_file(t->host_, 100);
       },
       100, "S-1-5-18"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(host_, 100);
    ASSERT_EQ(chown(host_.c_str(), 0, 0), 0);
    Opened other = Create(ntfs_, u"\\kept.bin", kReadWrite, FILE_OPEN);
    ASSERT_EQ(other.status, STATUS_SUCCESS);
    {
      GvHostFsRequestScope scope;
      Opened self = Create(ntfs_, u"\\kept.bin", kReadWrite, FILE_OPEN);
      ASSERT_EQ(self.status, STATUS_SUCCESS);
      EXPECT_EQ(Size(self.file), 100);
      EXPECT_EQ(Owner(self.file), "S-1-5-18");
      c.change(this, self.file, other.file);
      EXPECT_EQ(Size(self.file), c.size);
      EXPECT_EQ(Owner(self.file), c.owner);
      Close(self.file);
    }
    Close(other.file);
    std::filesystem::remove(host_);
  }
}

// The cleanup that deletes a file opened in the same scope removes the name
// that open found without looking it up on the host again; a name the host
// changed behind the volume meanwhile (its case, or the file gone) is looked
// up anew, so the file is still removed, or nothing is. Outside a scope, and
// after a change through the volume (a rename), the name is looked up.
TEST_F(ScopeTest, ADeletionRemovesTheNameItsOpenFound) {
  HostCallCounter lookups(SYS_newfstatat);
  if (!lookups.reason().empty()) GTEST_SKIP() << lookups.reason();
  std::filesystem::path folder = root_.path() / "disks" / "C";
  struct Case {
    const char* name;
    bool in_scope;
    // Done after the open, before the cleanup: on the host or through the volume.
    std::function<void(ScopeTest*, FILE_OBJECT*)> meanwhile;
    long long lookups_at_cleanup;  // -1: not counted (the look-up's own business)
  };
  const Case cases[] = {
      {"in a scope", true, nullptr, 0},
      {"without a scope", false, nullptr, 1},
      {"in a scope, renamed through the volume", true,
       [](ScopeTest* t, FILE_OBJECT* file) { ASSERT_EQ(t->Rename(file, u"\\moved.bin", false), STATUS_SUCCESS); }, 1},
      {"in a scope, its case changed on the host", true,
       [&](ScopeTest*, FILE_OBJECT*) { std::filesystem::rename(folder / "kept.bin", folder / "KEPT.BIN"); }, -1},
      {"in a scope, removed on the host", true,
       [&](ScopeTest*, FILE_OBJECT*) { std::filesystem::remove(folder / "kept.bin"); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(host_, 100);
    {
      std::optional<GvHostFsRequestScope> scope;
      if (c.in_scope) scope.emplace();
      Opened o = Create(ntfs_, u"\\kept.bin", FILE_READ_ATTRIBUTES | DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
      ASSERT_EQ(o.status, STATUS_SUCCESS);
      ASSERT_EQ(Dispose(o.file, true), STATUS_SUCCESS);
      if (c.meanwhile) c.meanwhile(this, o.file);
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      long long counted = lookups.During([&] { status = Cleanup(o.file); });
      if (c.lookups_at_cleanup >= 0) {
        EXPECT_EQ(counted, c.lookups_at_cleanup);
      }
      EXPECT_EQ(status, STATUS_SUCCESS);
      Close(o.file);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the file is left on the host";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  }
}

// A folder's attributes change with its entries, which count no change of
// the folder: its queries ask the host every time, in a scope too.
TEST_F(ScopeTest, AFolderIsAskedEveryTime) {
  std::filesystem::create_directories(root_.path() / "disks" / "C" / "dir");
  GvHostFsRequestScope scope;
  Opened dir = Create(ntfs_, u"\\dir", FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_EQ(dir.status, STATUS_SUCCESS);
  FILE_BASIC_INFORMATION before{};
  ASSERT_EQ(Query(dir.file, FileBasicInformation, &before), STATUS_SUCCESS);
  struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_.path() / "disks" / "C" / "dir").c_str(), old_times, 0), 0);
  FILE_BASIC_INFORMATION after{};
  ASSERT_EQ(Query(dir.file, FileBasicInformation, &after), STATUS_SUCCESS);
  EXPECT_NE(after.LastWriteTime.QuadPart, before.LastWriteTime.QuadPart);
  EXPECT_EQ(after.LastWriteTime.QuadPart, 116444736000000000LL + 1000000LL * 10000000LL);
  Close(dir.file);
}

}  // namespace
}  // namespace hostfs_test
