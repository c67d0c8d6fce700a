// The quota filter's control requests run inside the test process: a
// fresh quota table with the control device and two NTFS volumes (C: on
// kVolume, D: on kVolumeD), reached by QuotaDriverIo through a device
// channel that opens names as CreateFileA would ("\\.\ZuZiDerurado", or
// "X:\path" for a folder the test made) and sends each request through the
// filter's fast device-control path. The machine root holds the install
// directory (Policy.dat) and the two volumes in its DOS device table.
// Not safe across threads: one fixture per test.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "DeviceChannel.h"
#include "Control.h"
#include "OwnerRename.h"
#include "PolicyFixture.h"
#include "TableFixture.h"
#include "nt/UnicodeString.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"

inline constexpr char kVolumeD[] = "\\Device\\Harddisk1\\Partition1";

class InProcessFilterChannel final : public gv::DeviceChannel {
 public:
  struct Volume {
    std::string letter;  // "C:"
    DEVICE_OBJECT* device;
    std::set<std::string> folders;  // paths that exist, "\" always
  };

  DEVICE_OBJECT* control = nullptr;
  std::vector<Volume> volumes;
  std::atomic<int> open_handles{0};
  // Opens of a volume's folder (the control device's not counted).
  std::atomic<int> folder_opens{0};
  std::atomic<int> requests{0};
  // Adds, modifies and deletes sent.
  std::atomic<int> changes{0};
  // The last request sent: code and input record.
  uint32_t last_code = 0;
  QUOTA_BUFFER last_input{};
  std::string last_name;
  // Fault injection: this many get requests fail with ERROR_FILE_NOT_FOUND
  // before reaching the filter (another caller's add in between, seen late).
  int failing_gets = 0;
  // Runs once before the next add or modify reaches the filter (another
  // session acting between a save's checks and its writes).
  std::function<void()> before_next_change;
  // Runs once after the next delete has reached the filter (another session
  // acting between a delete's two halves).
  std::function<void()> after_next_delete;
  // Stands in for the filter's count of an object's usage: a request that
  // would count (an add or modify without QB_NO_SCAN, a rescan) runs this
  // where the count would run and then goes to the filter without one (the
  // in-process volumes have no files to count). Counts asked are counted.
  std::function<void()> while_counting;
  std::atomic<int> counts{0};
  // The identity of each folder ("C:\\path"), as ext4 gives them: a folder
  // made takes the lowest inode number free (a removed folder's at once)
  // with a generation of its own. With kept_parts 0 the volume keeps no
  // more than the inode number.
  std::map<std::string, GvFolderIdentity> identities;
  std::set<uint64_t> free_inodes;
  uint64_t next_inode = 12;
  uint32_t next_generation = 0x5eed;
  uint32_t kept_parts = kGvIdentityGeneration;

  GvFolderIdentity FolderIdentity(const char* name) override {
    auto found = identities.find(name);
    if (found == identities.end()) return GvFolderIdentity{};
    GvFolderIdentity folder = found->second;
    folder.known &= kept_parts;
    if (!(folder.known & kGvIdentityGeneration)) folder.generation = 0;
    return folder;
  }
  GvFolderIdentity MakeIdentity() {
    GvFolderIdentity folder;
    if (!free_inodes.empty()) {
      folder.inode = *free_inodes.begin();
      free_inodes.erase(free_inodes.begin());
    } else {
      folder.inode = next_inode++;
    }
    folder.generation = next_generation++;
    folder.known = kGvIdentityGeneration;
    return folder;
  }

  HANDLE Open(const char* name) override {
    std::string text(name);
    DEVICE_OBJECT* device = nullptr;
    std::string path;
    if (text == "\\\\.\\ZuZiDerurado") {
      device = control;
    } else {
      for (Volume& v : volumes) {
        if (text.compare(0, 2, v.letter) != 0) continue;
        path = text.substr(2);
        if (path != "\\" && !v.folders.count(path)) {
          // As CreateFileA: a missing parent folder is a missing path.
          std::string parent = path.substr(0, path.rfind('\\'));
          bool parent_there = parent.empty() || v.folders.count(parent);
          SetLastError(parent_there ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
          return INVALID_HANDLE_VALUE;
        }
        device = v.device;
      }
    }
    if (device == nullptr) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    auto* open = new Open_{device, std::make_unique<gvfilter_test::TestFileObject>(GvUtf8ToUtf16(path)), text};
    ++open_handles;
    if (device != control) ++folder_opens;
    return reinterpret_cast<HANDLE>(open);
  }

  BOOL Control(HANDLE handle, DWORD code, void* input, DWORD input_size, void* output, DWORD output_size,
               DWORD* returned) override {
    auto* open = reinterpret_cast<Open_*>(handle);
    ++requests;
    if (code == IOCTL_QUOTA_ADD || code == IOCTL_QUOTA_MODIFY || code == IOCTL_QUOTA_DELETE) ++changes;
    last_code = code;
    last_name = open->name;
    if (input_size >= sizeof last_input) std::memcpy(&last_input, input, sizeof last_input);
    if ((code == IOCTL_QUOTA_ADD || code == IOCTL_QUOTA_MODIFY) && before_next_change) {
      auto hook = std::move(before_next_change);
      before_next_change = nullptr;
      hook();
    }
    QUOTA_BUFFER uncounted{};
    bool counting = false;
    if (while_counting && input_size == sizeof uncounted) {
      std::memcpy(&uncounted, input, sizeof uncounted);
      bool may_count = !(uncounted.flags & QB_NO_SCAN);
      counting = code == IOCTL_QUOTA_RESCAN || (code == IOCTL_QUOTA_ADD && may_count) ||
                 (code == IOCTL_QUOTA_MODIFY && may_count && ExcludeDefaultChanges(open, uncounted));
    }
    if (counting) {
      ++counts;
      while_counting();
      if (code != IOCTL_QUOTA_RESCAN) {
        uncounted.flags = static_cast<uint16_t>(uncounted.flags | QB_NO_SCAN);
        input = &uncounted;
      }
    }
    if (code == IOCTL_QUOTA_GET && failing_gets > 0) {
      --failing_gets;
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    IO_STATUS_BLOCK iosb{};
    if (!fast_dev_control(&open->file->fo, TRUE, input, input_size, output, output_size, code, &iosb,
                          open->device)) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    if (returned) *returned = static_cast<DWORD>(iosb.Information);
    if (code == IOCTL_QUOTA_DELETE && after_next_delete) {
      auto hook = std::move(after_next_delete);
      after_next_delete = nullptr;
      hook();
    }
    if (!NT_SUCCESS(iosb.Status)) {
      SetLastError(RtlNtStatusToDosError(iosb.Status));
      return FALSE;
    }
    return TRUE;
  }

  void Close(HANDLE handle) override {
    delete reinterpret_cast<Open_*>(handle);
    --open_handles;
  }

 private:
  struct Open_ {
    DEVICE_OBJECT* device;
    std::unique_ptr<gvfilter_test::TestFileObject> file;
    std::string name;
  };

  // Whether a modify turns the entry's exclude-default on or off (the
  // filter then counts the object again).
  static bool ExcludeDefaultChanges(Open_* open, const QUOTA_BUFFER& change) {
    QUOTA_BUFFER probe{};
    probe.flags = static_cast<uint16_t>(change.flags & QB_OWNER);
    std::memcpy(probe.owner_sid, change.owner_sid, sizeof probe.owner_sid);
    QUOTA_BUFFER entry{};
    IO_STATUS_BLOCK iosb{};
    if (!fast_dev_control(&open->file->fo, TRUE, &probe, sizeof probe, &entry, sizeof entry, IOCTL_QUOTA_GET, &iosb,
                          open->device) ||
        !NT_SUCCESS(iosb.Status))
      return false;
    return ((entry.flags ^ change.flags) & QB_EXCLUDE_DEFAULT) != 0;
  }
};

// Saves of nodes are counted, from any thread (the table fixture's own
// recording is for one thread).
inline std::atomic<int> node_saves{0};
inline NTSTATUS CountSave(FILE_QUOTA*) {
  ++node_saves;
  return STATUS_SUCCESS;
}

class FilterTest : public gvfilter_test::TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    static TABLE_CALLOUTS callouts = gvfilter_test::kRecordingCallouts;
    callouts.save = CountSave;
    set_table_callouts(&callouts);
    PreparePolicyMachine(dir_.path() / "machine");
    if (IsSkipped()) return;
    SetMachineText(std::string(kGvVolumesKey) + "\\D:", "Device", kVolumeD);
    channel.control = control();
    channel.volumes.push_back({"C:", AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1"), {}});
    channel.volumes.push_back({"D:", AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk1\\Partition1"), {}});
    previous_ = gv::SetDeviceChannel(&channel);
  }

  void TearDown() override {
    gv::SetDeviceChannel(previous_);
    EXPECT_EQ(channel.open_handles, 0) << "a handle was left open";
    TableTest::TearDown();
  }

  // Makes the folder path exist on volume letter ("C:").
  void Mkdir(const std::string& letter, const std::string& path) {
    for (auto& v : channel.volumes) {
      if (v.letter == letter) v.folders.insert(path);
    }
    channel.identities[letter + path] = channel.MakeIdentity();
  }
  void Rmdir(const std::string& letter, const std::string& path) {
    for (auto& v : channel.volumes) {
      if (v.letter == letter) v.folders.erase(path);
    }
    auto gone = channel.identities.find(letter + path);
    if (gone == channel.identities.end()) return;
    channel.free_inodes.insert(gone->second.inode);
    channel.identities.erase(gone);
  }
  // A folder of C: renamed through the volume: the filter's objects follow
  // it as the filter's rename does, and the folder keeps its identity.
  void RenameFolder(const std::string& from, const std::string& to) {
    std::u16string from16 = GvUtf8ToUtf16(from), to16 = GvUtf8ToUtf16(to);
    UNICODE_STRING old_name{static_cast<USHORT>(from16.size() * 2), static_cast<USHORT>(from16.size() * 2),
                            from16.data()};
    UNICODE_STRING new_name{static_cast<USHORT>(to16.size() * 2), static_cast<USHORT>(to16.size() * 2), to16.data()};
    rename_applicable_quotas(volume(0), &old_name, &new_name);
    GvFolderIdentity identity = channel.identities["C:" + from];
    channel.volumes[0].folders.erase(from);
    channel.identities.erase("C:" + from);
    channel.volumes[0].folders.insert(to);
    channel.identities["C:" + to] = identity;
  }
  DEVICE_OBJECT* volume(size_t i) { return channel.volumes[i].device; }

  InProcessFilterChannel channel;
  gvtest::TempDir dir_{"dbapi"};

 private:
  gv::DeviceChannel* previous_ = nullptr;
};
