// Access lists from a caller's security descriptor: the connect check
// (GvAclAdmits) and the pipe's own walk, run when a pipe is made with the
// list, read every entry and every SID inside the list's bytes. Input: one
// byte choosing the token's account, then the list itself; its size field is
// kept within the bytes given, as a caller's buffer holds it.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "gvtest/FuzzInput.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "nt/Token.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Security.h"

namespace {

// One private machine root for the whole run, removed at exit.
const gvtest::TempDir& MachineRoot() {
  static gvtest::TempDir root("fuzzacl");
  static bool set = [] {
    GvSetMachineRoot(root.path());
    return true;
  }();
  (void)set;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MachineRoot();
  gvtest::FuzzInput in(data, size);
  uint8_t who = in.U8();
  std::string_view list = in.Rest();
  std::vector<uint8_t> bytes(list.begin(), list.end());
  if (bytes.size() < sizeof(ACL)) bytes.resize(sizeof(ACL), 0);
  ACL header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.AclSize > bytes.size()) header.AclSize = static_cast<WORD>(bytes.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  // The list's buffer is exactly its size, so a read past it is seen.
  bytes.resize(std::max<size_t>(header.AclSize, sizeof(ACL)));
  bytes.shrink_to_fit();
  const auto* acl = reinterpret_cast<const ACL*>(bytes.data());

  PACCESS_TOKEN token = (who & 1) ? GvTokenFromCredentials(0, 0, {}, {})
                                  : GvTokenFromCredentials(4242, 4242, {100, 4243}, {});
  bool admitted = GvAclAdmits(acl, *token);
  if (header.AceCount == 0 && admitted) gvtest::FuzzFail("an empty list admitted a client");

  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(bytes.data()), FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE pipe = CreateNamedPipeA("\\\\.\\pipe\\fuzzacl", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                 1, 8, 8, 0, &sa);
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  return 0;
}
