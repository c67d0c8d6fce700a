/*
 * Helpers for building a file name with another extension and for comparing names without regard
 * to case. Invalid arguments and a failed allocation are recorded in the program's shared error
 * state, so callers can find the failure there as well as in the result.
 */
#include "gv/PolicyNames.h"

#include <cstdlib>
#include <cstring>

#include "gvsvc/Program.h"

namespace gv {
namespace {

constexpr int32_t kErrNameHelper = -200;

int32_t RecordFailure(const char* function) {
  gvsvc::ErrorState& state = gvsvc::ProgramErrorState();
  gvsvc::ErrorState::SetError(&state, "Main\\UTILS", __LINE__, function, kErrNameHelper, gvsvc::kSevError, 0,
                              "Insufficent Memory");
  return state.GetErrorCode();
}

// Only A to Z are folded; bytes of accented or multibyte letters compare exactly.
unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

// On success the caller owns *out and releases it with free. For "/a.b/Policy.dat" and ".idx",
// base is "Policy.dat" and keep is 11, giving "/a.b/Policy.idx"; the dot in the directory is not
// taken for an extension.
int32_t ReplaceExtension(char** out, const char* file_name, const char* extension) {
  if (out == nullptr) return RecordFailure("ReplaceExtension");
  *out = nullptr;
  if (file_name == nullptr || extension == nullptr) return RecordFailure("ReplaceExtension");
  const char* base = file_name;
  for (const char* p = file_name; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  const char* dot = std::strrchr(base, '.');
  size_t keep = std::strlen(file_name);
  bool add_dot = extension[0] != '.';
  if (dot != nullptr) {
    keep = static_cast<size_t>(dot - file_name);
    // An extension without its own "." keeps the name's.
    if (add_dot) ++keep, add_dot = false;
  }
  size_t ext_len = std::strlen(extension);
  char* text = static_cast<char*>(std::malloc(keep + (add_dot ? 1 : 0) + ext_len + 1));
  if (text == nullptr) return RecordFailure("ReplaceExtension");
  std::memcpy(text, file_name, keep);
  size_t at = keep;
  if (add_dot) text[at++] = '.';
  std::memcpy(text + at, extension, ext_len + 1);
  *out = text;
  return 0;
}

int32_t CompareNoCase(const char* a, const char* b) {
  // A null text equals nothing, not even another null.
  if (a == nullptr || b == nullptr) {
    RecordFailure("CompareNoCase");
    return 1;
  }
  for (;; ++a, ++b) {
    unsigned char x = Fold(static_cast<unsigned char>(*a)), y = Fold(static_cast<unsigned char>(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

}  // namespace gv
