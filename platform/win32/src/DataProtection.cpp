/*
 * Encrypts and decrypts byte blobs with AES-256-GCM under one key read from a machine file, behind
 * the signatures of the Windows data protection calls. A protected value is laid out as header,
 * nonce, ciphertext and tag, and both directions compute their pointers from that order. Each call
 * loads the key anew once its arguments pass, so no key stays in memory between calls. Header and
 * caller entropy are authenticated but not encrypted, so decryption needs the same entropy again.
 */
#include "win32/DataProtection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nt/Machine.h"
#include "win32/Error.h"

namespace {

// Bytes after the five given are zero. The header is both stored and authenticated, so changing it
// makes existing values unreadable.
constexpr unsigned char kHeader[kGvProtectHeaderBytes] = {'G', 'V', 'D', 'P', 1};
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Wipes the key on every way out of a call.
struct Key {
  unsigned char bytes[kKeyBytes] = {};
  // explicit_bzero is used because a plain memset before the object dies may be optimized away.
  ~Key() { explicit_bzero(bytes, sizeof bytes); }
};

// Reads secrets/machine.key: a regular file of 32 bytes, owned by root and
// closed to everyone else.
DWORD ReadMachineKey(Key* key) {
  std::string path = GvMachinePath("secrets/machine.key").string();
  // O_NOFOLLOW makes a symbolic link in the last path component fail here, which is reported as
  // ERROR_ACCESS_DENIED.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  struct stat st {};
  DWORD rc = ERROR_SUCCESS;
  // Checks the open descriptor, so they hold for the very file read below. Mode 0600 passes, while
  // 0640 leaves 040 under the mask and is refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyBytes)) {
    rc = ERROR_INVALID_DATA;
  } else {
    size_t got = 0;
    while (got < kKeyBytes) {
      ssize_t n = read(fd, key->bytes + got, kKeyBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != kKeyBytes) rc = ERROR_INVALID_DATA;
  }
  close(fd);
  return rc;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Authenticates the header and the entropy with the value.
bool AddAad(EVP_CIPHER_CTX* ctx, const DATA_BLOB* entropy) {
  // A null output pointer tells EVP that the bytes are additional authenticated data. Null and
  // empty entropy add nothing, so they are interchangeable.
  int n = 0;
  if (EVP_CipherUpdate(ctx, nullptr, &n, kHeader, sizeof kHeader) != 1) return false;
  if (entropy != nullptr && entropy->cbData > 0 && entropy->pbData != nullptr) {
    if (EVP_CipherUpdate(ctx, nullptr, &n, entropy->pbData, static_cast<int>(entropy->cbData)) != 1) return false;
  }
  return true;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCSTR, DATA_BLOB* pOptionalEntropy, LPVOID, LPVOID, DWORD dwFlags,
                      DATA_BLOB* pDataOut) {
  // The 1 GiB limit keeps the length within the int that EVP takes and the total within a DWORD.
  if (pDataIn == nullptr || pDataOut == nullptr || (pDataIn->cbData > 0 && pDataIn->pbData == nullptr) ||
      pDataIn->cbData > (1u << 30)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if ((dwFlags & CRYPTPROTECT_LOCAL_MACHINE) == 0) return Fail(ERROR_NOT_SUPPORTED);
  pDataOut->cbData = 0;
  pDataOut->pbData = nullptr;
  Key key;
  DWORD rc = ReadMachineKey(&key);
  if (rc != ERROR_SUCCESS) return Fail(rc);

  size_t size = kGvProtectOverheadBytes + pDataIn->cbData;
  auto* out = static_cast<unsigned char*>(std::malloc(size));
  if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(out, kHeader, sizeof kHeader);
  unsigned char* nonce = out + sizeof kHeader;
  unsigned char* cipher = nonce + kNonceBytes;
  // For 100 input bytes the ciphertext starts 12 bytes after the header and the tag 112 bytes
  // after it.
  unsigned char* tag = cipher + pDataIn->cbData;
  bool ok = RAND_bytes(nonce, kNonceBytes) == 1;
  EVP_CIPHER_CTX* ctx = ok ? EVP_CIPHER_CTX_new() : nullptr;
  int n = 0;
  // The order matters: key and nonce, authenticated data, plaintext, final, and only then can the
  // tag be fetched.
  ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
       AddAad(ctx, pOptionalEntropy) &&
       (pDataIn->cbData == 0 ||
        EVP_EncryptUpdate(ctx, cipher, &n, pDataIn->pbData, static_cast<int>(pDataIn->cbData)) == 1) &&
       EVP_EncryptFinal_ex(ctx, cipher + n, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    std::free(out);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  pDataOut->cbData = static_cast<DWORD>(size);
  pDataOut->pbData = out;
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, LPVOID, LPVOID,
                        DWORD, DATA_BLOB* pDataOut) {
  if (ppszDataDescr != nullptr) *ppszDataDescr = nullptr;
  if (pDataIn == nullptr || pDataOut == nullptr || (pDataIn->cbData > 0 && pDataIn->pbData == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  pDataOut->cbData = 0;
  pDataOut->pbData = nullptr;
  // The length check also keeps the subtraction for plain_size from wrapping below zero.
  if (pDataIn->cbData < kGvProtectOverheadBytes || !GvIsProtectedData(pDataIn->pbData, pDataIn->cbData)) {
    return Fail(ERROR_INVALID_DATA);
  }
  Key key;
  DWORD rc = ReadMachineKey(&key);
  if (rc != ERROR_SUCCESS) return Fail(rc);

  size_t plain_size = pDataIn->cbData - kGvProtectOverheadBytes;
  const unsigned char* nonce = pDataIn->pbData + kGvProtectHeaderBytes;
  const unsigned char* cipher = nonce + kNonceBytes;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, cipher + plain_size, kTagBytes);
  // The extra zero byte keeps the allocation non-empty for an empty plaintext; cbData does not
  // count it.
  auto* out = static_cast<unsigned char*>(std::calloc(plain_size + 1, 1));
  if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // DecryptUpdate writes plaintext before it is verified; only the final call compares the tag, so
  // it must be set before that.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
            AddAad(ctx, pOptionalEntropy) &&
            (plain_size == 0 || EVP_DecryptUpdate(ctx, out, &n, cipher, static_cast<int>(plain_size)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
  const bool no_context = ctx == nullptr;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Wipes unverified plaintext, which must not reach the caller.
    explicit_bzero(out, plain_size + 1);
    std::free(out);
    return Fail(no_context ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DATA);
  }
  pDataOut->cbData = static_cast<DWORD>(plain_size);
  pDataOut->pbData = out;
  return TRUE;
}

// Compares only the leading bytes; a match does not mean that the value will decrypt.
bool GvIsProtectedData(const void* data, size_t size) {
  return data != nullptr && size >= sizeof kHeader && std::memcmp(data, kHeader, sizeof kHeader) == 0;
}
