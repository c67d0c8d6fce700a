// The registry. HKEY_LOCAL_MACHINE is the file registry/HKLM.reg below the
// machine root; HKEY_CURRENT_USER is $XDG_CONFIG_HOME/gravonel/HKCU.reg
// (default ~/.config) of the calling user; HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes. The files are in the text form of
// win32/RegistryHive.h.
//
// Readers see other processes' changes: a hive is read again whenever its
// file changed (a process keeps the hive file it last read open, so that a
// replacement is never mistaken for it). Every change takes an exclusive
// lock (HKEY_LOCAL_MACHINE's the machine's private run/lock/HKLM.reg, which
// no other account can open; a user's hive "<hive>.lock" beside its file),
// waiting at most 30 s (then ERROR_BUSY), reads the file afresh, applies the change and replaces the file
// atomically (temporary file, fsync, rename; RegFlushKey also syncs the
// folder), so concurrent writers in any number of processes lose nothing. A
// damaged file (one that does not parse, or whose check line does not hold:
// cut short, or changed outside the registry) fails every call on that hive
// with ERROR_BADDB and is never written over; GvRegLastProblem() then names
// the file, the line and what is wrong.
// HKEY_LOCAL_MACHINE can be changed only by a caller whose file-system uid is
// 0 (the thread's, so an impersonating service is checked as its client):
// others get ERROR_ACCESS_DENIED.
//
// Every function returns a Win32 code (LONG, ERROR_SUCCESS on success) and is
// safe across threads. Handles are small objects owned by the caller until
// RegCloseKey; a handle stays valid when its key is deleted, and calls on it
// then fail with ERROR_KEY_DELETED.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include <string>

#include "win32/Error.h"
#include "win32/RegistryHive.h"
#include "win32/Types.h"

struct GvRegKey;
using HKEY = GvRegKey*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

// The predefined keys: always open, never closed.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key below key (subKey null or "" opens key itself again).
// options must be 0. Errors: ERROR_FILE_NOT_FOUND (no such key),
// ERROR_BAD_PATHNAME (malformed path), ERROR_ACCESS_DENIED (write access to
// HKEY_LOCAL_MACHINE asked by a non-root caller), ERROR_INVALID_HANDLE,
// ERROR_KEY_DELETED, ERROR_BADDB, ERROR_INVALID_PARAMETER.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);

// Opens a key below key, making it and the keys on the way when missing.
// *disposition (optional) says REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// The class, options (volatile keys are kept like the others) and security
// attributes are not used. Errors as RegOpenKeyExA, and those of a change.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);

// Reads a value (name null or "" is the default value). type, data and size
// are optional; data needs size. *size in: the room in data; out: the bytes
// of the value. Errors: ERROR_FILE_NOT_FOUND (no such value), ERROR_MORE_DATA
// (data too small; *size and *type still set), ERROR_ACCESS_DENIED (handle
// without KEY_QUERY_VALUE), ERROR_INVALID_PARAMETER, ERROR_KEY_DELETED,
// ERROR_INVALID_HANDLE, ERROR_BADDB.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);

// Writes a value of type REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (the bytes as
// given, terminators included by the caller), REG_DWORD (4 bytes),
// REG_BINARY or another type number. Errors: ERROR_INVALID_PARAMETER (null
// data with a size, a REG_DWORD of another size, a name with a control
// character), ERROR_ACCESS_DENIED, ERROR_KEY_DELETED, ERROR_INVALID_HANDLE,
// ERROR_BADDB, or the file error of the write.
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

// The name of the index-th subkey (in name order, without regard to case).
// *nameSize in: room in name with its terminator; out: the length without it.
// keyClass/classSize get an empty class; lastWrite gets zero. Errors:
// ERROR_NO_MORE_ITEMS (index past the end), ERROR_MORE_DATA (name too small),
// ERROR_ACCESS_DENIED (no KEY_ENUMERATE_SUB_KEYS), and as RegQueryValueExA.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR keyClass,
                   LPDWORD classSize, PFILETIME lastWrite);

// The index-th value (in the order values were made): name as RegEnumKeyExA,
// type/data/size as RegQueryValueExA. Errors: ERROR_NO_MORE_ITEMS,
// ERROR_MORE_DATA (name or data too small), and as RegQueryValueExA.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD size);

// Removes a value. Errors: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (no
// KEY_SET_VALUE, or HKEY_LOCAL_MACHINE by a non-root caller), and those of a
// change.
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);

// Removes the key subKey below key ("" removes key itself). A key that has
// subkeys is refused with ERROR_ACCESS_DENIED, as the platform does; so is a
// predefined key. Errors also: ERROR_FILE_NOT_FOUND, and those of a change.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);

// Closes a handle (closing a predefined key does nothing). Error:
// ERROR_INVALID_HANDLE for a handle that is not open.
LONG RegCloseKey(HKEY key);

// Makes every change made so far to the key's hive durable across a power
// failure (each change is already complete and atomic on its own).
// Error: ERROR_INVALID_HANDLE.
LONG RegFlushKey(HKEY key);

// The text that explains the last ERROR_BADDB or file error of a registry
// call on this thread ("/m/registry/HKLM.reg line 4: unterminated string"),
// or "" when none.
std::string GvRegLastProblem();

// The hive files, for tools and tests.
std::string GvRegMachineHivePath();
std::string GvRegUserHivePath();

// While a GvRegReadScope lives on the calling thread, each hive file is
// asked of the host for a change by another process at most once: at the
// first read of that hive in the scope. Later reads in the scope use the
// content then found, or newer content this process wrote itself, so a
// server that reads many keys for one request pays one look at the file.
// Scopes nest (the outermost decides). Not to be shared between threads.
class GvRegReadScope {
 public:
  GvRegReadScope();
  ~GvRegReadScope();
  GvRegReadScope(const GvRegReadScope&) = delete;
  GvRegReadScope& operator=(const GvRegReadScope&) = delete;
};

// A number for the content of the machine hive as the calling thread would
// read it now: it changes whenever the content does (a change by this
// process or another), so a value derived from the registry may be kept
// while the number stays the same. Costs what one read costs (one look at
// the file, none again inside a GvRegReadScope). 0 when the hive cannot be
// read (never the number of any content).
uint64_t GvRegMachineGeneration();

// A value derived from the machine hive (read through the registry calls),
// kept while the hive's content stays the same. Safe across threads.
template <typename T>
class GvRegMachineKept {
 public:
  // The kept value into *out, or, when the hive changed since it was read,
  // the value read(&value) makes now (ERROR_SUCCESS or its error, which is
  // returned with nothing kept). Costs one look at the hive file while
  // nothing changed; read runs inside a read scope, so its calls add none.
  template <typename Read>
  LONG Get(T* out, Read read) {
    GvRegReadScope scope;
    uint64_t generation = GvRegMachineGeneration();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (generation != 0 && generation_ == generation) {
        *out = value_;
        return ERROR_SUCCESS;
      }
    }
    T fresh{};
    LONG rc = read(&fresh);
    if (rc != ERROR_SUCCESS) return rc;
    // Read from this generation or a newer one this process wrote meanwhile:
    // kept under the older number, it is only read once more.
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != 0) {
      generation_ = generation;
      value_ = fresh;
    }
    *out = std::move(fresh);
    return ERROR_SUCCESS;
  }

 private:
  std::mutex mutex_;
  uint64_t generation_ = 0;
  T value_{};
};
