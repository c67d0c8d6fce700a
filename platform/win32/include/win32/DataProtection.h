// Data protection of secrets kept at rest (the mail identity's password in
// the registry): CryptProtectData and CryptUnprotectData of machine scope.
// On Linux a protected value is AES-256-GCM under the machine's key,
// secrets/machine.key below the machine root (root's, mode 0600, made by
// "gvmachine init"), so exactly the processes that may read that key (the
// local system account: root and the services) can undo it. User scope is
// not available. Safe across threads.
//
// A protected value is: the header "GVDP" and the format byte 1, a 12-byte
// nonce, the cipher text, the 16-byte tag; the header and the optional
// entropy are authenticated with it, so a changed byte, a cut value or the
// wrong entropy never opens.
#pragma once

#include <cstddef>

#include "win32/Types.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// Size of the header, the nonce and the tag that a protected value adds.
constexpr size_t kGvProtectHeaderBytes = 5;
constexpr size_t kGvProtectOverheadBytes = kGvProtectHeaderBytes + 12 + 16;

// Protects pDataIn with the machine key. flags must hold
// CRYPTPROTECT_LOCAL_MACHINE; the description, the reserved and the prompt
// arguments are accepted and not used. On success pDataOut->pbData is a new
// block the caller frees with LocalFree. Returns FALSE with the last error
// set: ERROR_INVALID_PARAMETER (a null argument), ERROR_NOT_SUPPORTED (user
// scope), ERROR_FILE_NOT_FOUND (no machine key), ERROR_ACCESS_DENIED (the
// key cannot be read by this process), ERROR_INVALID_DATA (a key that is
// not 32 bytes or not root's and private), ERROR_NOT_ENOUGH_MEMORY.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCSTR szDataDescr, DATA_BLOB* pOptionalEntropy, LPVOID pvReserved,
                      LPVOID pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

// Opens a value made by CryptProtectData. ppszDataDescr, when given,
// receives null. On success pDataOut->pbData is a new block (with a zero
// byte after its cbData bytes) the caller wipes and frees with LocalFree.
// Returns FALSE with the last error set: ERROR_INVALID_DATA (no header, a
// cut or changed value, another key or entropy), and the key errors above.
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, LPVOID pvReserved,
                        LPVOID pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

// Whether size bytes at data begin with the header of a protected value
// (so that a reader tells a protected value from an older plain one
// without trying the key).
bool GvIsProtectedData(const void* data, size_t size);
