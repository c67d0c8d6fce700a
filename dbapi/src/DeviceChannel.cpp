/*
 * Carries device-control requests for named objects and answers what a DOS name stands for on its
 * volume. The base class builds ControlNamed from the virtual Open, Control and Close, so a
 * channel that supplies those three gets it, while the Win32 channel replaces it with a single
 * call. FolderIdentity and IsFile use no channel handle. ActiveDeviceChannel picks the channel at
 * each call, the installed one before the static Win32 one.
 */
#include "DeviceChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "win32/DeviceIo.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/Handle.h"
#include "win32/VolumePath.h"

namespace gv {

BOOL DeviceChannel::ControlNamed(HANDLE, const char* name, DWORD code, void* input, DWORD input_size, void* output,
                                 DWORD output_size, DWORD* returned) {
  HANDLE handle = Open(name);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return FALSE;
  BOOL ok = Control(handle, code, input, input_size, output, output_size, returned);
  // Close may overwrite the thread's last error, so the request's own code is kept across it.
  DWORD error = GetLastError();
  Close(handle);
  SetLastError(error);
  return ok;
}

GvFolderIdentity DeviceChannel::FolderIdentity(const char* name) {
  GvFolderIdentity folder;
  if (name == nullptr || GvVolumeFolderIdentity(name, &folder) != ERROR_SUCCESS) return GvFolderIdentity{};
  return folder;
}

bool DeviceChannel::IsFile(const char* name) {
  if (name == nullptr) return false;
  const std::string text = name;
  const size_t cut = text.find_last_of('\\');
  // "C:\data\a.txt" is cut at 7 into "C:\data\" and "a.txt"; a name ending in its backslash has no
  // last part and answers false.
  if (cut == std::string::npos || cut + 1 >= text.size()) return false;
  int fd = -1;
  GvVolume volume;
  if (GvOpenVolumeFolder(text.substr(0, cut + 1), &fd, &volume) != ERROR_SUCCESS) return false;
  struct stat st {};
  const bool there = fstatat(fd, text.c_str() + cut + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(fd);
  // A symbolic link counts as a non-folder even when it points to a folder, since the link itself
  // was examined.
  return there && !S_ISDIR(st.st_mode);
}

namespace {

class Win32Channel final : public DeviceChannel {
 public:
  // Opened in the kernel only: a request needs no open through the mount.
  HANDLE Open(const char* name) override {
    return GvOpenForDeviceControl(name, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  }
  BOOL Control(HANDLE handle, DWORD code, void* input, DWORD input_size, void* output, DWORD output_size,
               DWORD* returned) override {
    return DeviceIoControl(handle, code, input, input_size, output, output_size, returned, nullptr);
  }
  void Close(HANDLE handle) override { CloseHandle(handle); }
  // One exchange on the kept connection, the open checked in the kernel.
  BOOL ControlNamed(HANDLE via, const char* name, DWORD code, void* input, DWORD input_size, void* output,
                    DWORD output_size, DWORD* returned) override {
    return GvDeviceIoControlNamed(via, name, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, code, input,
                                  input_size, output, output_size, returned);
  }
};

Win32Channel win32_channel;
// Not owned: an installed channel must outlive its use here.
std::atomic<DeviceChannel*> test_channel{nullptr};

}  // namespace

DeviceChannel& ActiveDeviceChannel() {
  DeviceChannel* channel = test_channel.load();
  return channel ? *channel : win32_channel;
}

DeviceChannel* SetDeviceChannel(DeviceChannel* channel) { return test_channel.exchange(channel); }

}  // namespace gv
