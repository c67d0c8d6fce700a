// A machine root for pipe tests, reachable by other accounts (so a client
// that dropped to another uid can find run/pipe), and helpers for pipe ends.
#pragma once

#include <sys/stat.h>

#include <string>

#include "MachineFixture.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Security.h"

class PipeTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ::chmod(dir_.path().c_str(), 0755);
    GvSetPipeWaitLimit(20000);
  }

  static std::string Name(const std::string& pipe) { return "\\\\.\\pipe\\" + pipe; }

  // A message-type duplex instance that anyone may connect to; a client
  // waits for an instance the pipe's default time-out.
  static HANDLE Serve(const std::string& pipe, DWORD instances = PIPE_UNLIMITED_INSTANCES, DWORD in_room = 0,
                      DWORD default_timeout = 0) {
    static SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    return CreateNamedPipeA(Name(pipe).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                            instances, 8, in_room, default_timeout, &sa);
  }

  static HANDLE Open(const std::string& pipe) {
    return CreateFileA(Name(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  static bool Send(HANDLE h, const std::string& text) {
    DWORD written = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  }

  // One whole message (or what fits in size), "" on failure.
  static std::string Receive(HANDLE h, DWORD size = 256) {
    std::string buffer(size, '\0');
    DWORD got = 0;
    if (!ReadFile(h, buffer.data(), size, &got, nullptr)) return "";
    buffer.resize(got);
    return buffer;
  }
};
