// Name-service look-ups of the account calls, told apart from a failed
// look-up: private to the Win32 layer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <new>
#include <vector>

#include "win32/Error.h"

namespace gvwin32 {

// The errno set by GvSetAccountLookupFault; 0 when off.
int AccountLookupFault();

// The Win32 code of a failed NSS look-up (not "no such entry").
inline DWORD LookupFailure(int error) { return error == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : RPC_S_SERVER_UNAVAILABLE; }

// One NSS look-up (getpwuid_r, getgrnam_r, ...) with a buffer that grows
// until the entry fits, however long its member list. ERROR_SUCCESS with
// *found set; ERROR_NONE_MAPPED when the name service says there is no
// such entry; the failure's code when the look-up itself failed (an
// unreachable directory, no memory): that says nothing about the account.
template <typename Entry, typename Key, typename Call>
DWORD NssLookup(Call call, Key key, Entry* entry, std::vector<char>* buffer) {
  if (int fault = AccountLookupFault()) return LookupFailure(fault);
  constexpr size_t kLargest = size_t{64} << 20;
  if (buffer->empty()) buffer->resize(16384);
  for (;;) {
    Entry* found = nullptr;
    int rc = call(key, entry, buffer->data(), buffer->size(), &found);
    if (rc == 0) return found != nullptr ? ERROR_SUCCESS : ERROR_NONE_MAPPED;
    if (rc != ERANGE) return LookupFailure(rc);
    if (buffer->size() >= kLargest) return ERROR_NOT_ENOUGH_MEMORY;
    try {
      buffer->resize(buffer->size() * 2);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
}

}  // namespace gvwin32
