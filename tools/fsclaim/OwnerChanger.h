// Making an account the owner of files and folders on the volumes: one
// object, the files of a wildcard, or a folder and everything below it.
// Owners are set through descriptors opened without following links, below
// folders opened as the volume's paths are (win32/VolumePath.h), so a
// symbolic link is never followed and no other mount is entered; the
// change goes through the mounted volume, where the quota filter charges
// it and may refuse it. Output of ChangeOwnerTree goes to the standard
// output. One object per thread.
#pragma once

#include <cstdint>

#include "nt/Security.h"
#include "win32/Types.h"

class OwnerChanger {
 public:
  explicit OwnerChanger(bool verbose);
  ~OwnerChanger();
  OwnerChanger(const OwnerChanger&) = delete;
  OwnerChanger& operator=(const OwnerChanger&) = delete;

  // Enables SeRestorePrivilege in the process token: 0, or
  // ERROR_NOT_ALL_ASSIGNED when the account does not hold it.
  DWORD EnableRestorePrivilege();

  // Looks up the owner: "name", "DOMAIN\name" or "\\SERVER\name".
  // ERROR_BAD_ARGUMENTS for "\\SERVER" without a name, ERROR_INVALID_SID
  // for a name that is a domain or no user or group, else the look-up's
  // error.
  DWORD ResolveOwner(const char* owner);

  // Sets the resolved owner on one object. ERROR_BAD_ARGUMENTS when either
  // text is missing.
  DWORD ChangeOwner(const char* path, const char* owner);

  // Sets the owner a security descriptor (either form) carries on the file
  // or folder of an NT path ("X:\a\b"; a trailing separator names the
  // folder itself); nothing else of the object changes. A symbolic link or
  // another mount at the path gives ERROR_ACCESS_DENIED and is not changed;
  // an owner that is no user gives ERROR_INVALID_OWNER; a refusal of the
  // quota filter gives ERROR_NOT_ENOUGH_QUOTA.
  static DWORD ApplyDescriptor(PSECURITY_DESCRIPTOR descriptor, const char* path);

  // Changes the owner of the path (a file, a wildcard pattern, a folder
  // with its entries, or with a trailing separator only the folder's
  // entries), with recurse through every folder below. Failures on single
  // objects are printed and the walk goes on. ERROR_NO_MORE_FILES after a
  // complete walk; ERROR_NOT_ALL_ASSIGNED stops it.
  DWORD ChangeOwnerTree(const char* path, const char* owner, bool recurse);

  // How many objects ChangeOwnerTree failed to change (each printed).
  int Failures() const { return failures_; }

 private:
  BYTE sid_[500];
  DWORD sid_size_ = sizeof sid_;
  PSID sid_pointer_ = sid_;
  int32_t verbose_;
  int failures_ = 0;
};
