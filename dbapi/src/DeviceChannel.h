// DeviceChannel: how QuotaDriverIo reaches the filter: open a name, send one
// device-control request on the handle, close it (or all three in one
// request, ControlNamed). The channel in use by
// default is the user side's CreateFileA / DeviceIoControl / CloseHandle, so
// requests travel to the machine's kernel process under the calling
// thread's token (or the client it impersonates). Tests that run the filter
// inside their own process put a channel of their own in its place.
//
// Results follow Win32: Open gives a handle or INVALID_HANDLE_VALUE, Control
// TRUE or FALSE, with the code in GetLastError. The channel in use is
// process-wide; SetDeviceChannel is meant for test set-up, not for use while
// requests run.
#pragma once

#include <cstdint>

#include "win32/FolderIdentity.h"
#include "win32/Types.h"

namespace gv {

class DeviceChannel {
 public:
  virtual ~DeviceChannel() = default;
  // Opens name without access to its data (directories open too).
  virtual HANDLE Open(const char* name) = 0;
  virtual BOOL Control(HANDLE handle, DWORD code, void* input, DWORD input_size, void* output,
                       DWORD output_size, DWORD* returned) = 0;
  virtual void Close(HANDLE handle) = 0;
  // One request on name: opened, asked and closed, as Open, Control and
  // Close do one after the other (what this does by default). `via` is an
  // open handle of this channel that a channel may carry the request on; it
  // stays open and unchanged.
  virtual BOOL ControlNamed(HANDLE via, const char* name, DWORD code, void* input, DWORD input_size, void* output,
                            DWORD output_size, DWORD* returned);
  // The identity of the folder a DOS name ("X:\path") names as it stands
  // now (win32/FolderIdentity.h): the same for the same folder under any
  // name, one that no other folder made later shares where the file system
  // gives a generation or a birth time. An inode number of 0 when no folder
  // is there or it cannot be read. By default the folder is reached through
  // the volume's mount, no link followed, and the mount asked.
  virtual GvFolderIdentity FolderIdentity(const char* name);
  // Whether a DOS name ("X:\path") names something other than a folder
  // (a file) as it stands now. False when nothing is there or it cannot be
  // told. By default its folder is reached as FolderIdentity reaches one,
  // and the last name looked at there without following a link.
  virtual bool IsFile(const char* name);
};

// The channel in use (the Win32 one unless a test set another).
DeviceChannel& ActiveDeviceChannel();

// Puts channel in use (null: the Win32 one again). Returns the previous
// channel set this way, or null.
DeviceChannel* SetDeviceChannel(DeviceChannel* channel);

}  // namespace gv
