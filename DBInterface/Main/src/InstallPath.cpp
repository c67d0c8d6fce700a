/*
 * Builds a path from a directory looked up by name, an optional subfolder and an optional file.
 * BldHalcrenPathNm resets the program's error state, expands a name holding "%" or reads the name
 * from the product key, checks that the value is an existing directory, and then joins the parts.
 * Failures are recorded in that shared state, which callers should test, because the return value
 * alone does not tell success from failure.
 */
#include "gvsvc/InstallPath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "ProgramError.h"
#include "gvsvc/ErrorState.h"
#include "gvsvc/Program.h"
#include "gvsvc/ProductKey.h"
#include "gvsvc/Text.h"
#include "win32/Environment.h"
#include "win32/Error.h"

namespace gvsvc {

namespace {

constexpr const char kFunction[] = "BldHalcrenPathNm";

// Used in turn when the caller gives no buffer: a returned path outlives two further such calls,
// and the next one writes over it.
char gStaticPaths[3][kPathBufferSize];
std::atomic<unsigned> gNextStatic{0};

char* NextStaticBuffer() { return gStaticPaths[gNextStatic.fetch_add(1) % 3]; }

// On the failures that once ended the program: show the error on stderr.
void ReportSevere(int exit_flag) {
  if (exit_flag == 1) ProgramErrorState().PrintError(stderr);
}

// Expands a name holding "%" into value. Records the failure.
void ExpandName(const char* name, char* value) {
  // Returns 0 on failure, otherwise the length needed with its terminator; a count above the
  // buffer size means the text did not fit.
  DWORD n = ExpandEnvironmentStringsA(name, value, static_cast<DWORD>(kPathBufferSize));
  if (n == 0) {
    // Put into errno because the record is made with the errno flag set to 1, just below.
    errno = static_cast<int>(GetLastError());
    RecordProgramError(__FILE_NAME__, __LINE__, kFunction, kErrGeneral, kSevError, 1,
                       "expanding environment strings in pcHalcrenEnvVar: '%s'", name);
    value[0] = '\0';
  } else if (n > kPathBufferSize) {
    RecordProgramError(__FILE_NAME__, __LINE__, kFunction, kErrInternal, kSevSevere, 0,
                       "pacHalcrenEnvVarVal: '%s' is not large enough to hold expanded environment strings,%d  "
                       "characters were expansion",
                       name, static_cast<int>(n));
    value[0] = '\0';
  }
}

// Checks that value names an existing directory. Records the failure.
bool IsUsableDirectory(const char* name, const char* value) {
  // stat follows symbolic links, so a link to a directory passes. Only the base directory is
  // checked, not the subfolder or file added later.
  struct stat st;
  if (::stat(value, &st) != 0) {
    if (errno == ENOENT) {
      RecordProgramError(__FILE_NAME__, __LINE__, kFunction, kErrNoDirectory, kSevError, 0,
                         "Environment variable '%s' is defined, but the directory value '%s' does not exist", name,
                         value);
    } else {
      RecordProgramError(__FILE_NAME__, __LINE__, kFunction, kErrBadDirectory, kSevError, 0,
                         "Environment variable '%s' is defined, but something wrong with directory value '%s'", name,
                         value);
    }
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    RecordProgramError(__FILE_NAME__, __LINE__, kFunction, kErrBadDirectory, kSevError, 0,
                       "Environment variable '%s' is defined to be directory '%s',\nbut '%s' is not a directory", name,
                       value, value);
    return false;
  }
  return true;
}

// Appends "/" and part to out (holding len bytes) when part is given and not
// empty; stops at the buffer's end.
size_t AppendPart(char* out, size_t len, const char* part) {
  // At least two bytes must be free, one for the slash and one for the terminator; otherwise the
  // part is left out.
  if (!part || !*part || len >= kPathBufferSize - 1) return len;
  out[len++] = '/';
  return len + CopyText(out + len, kPathBufferSize - len, part);
}

}  // namespace

// A caller's buffer must hold kPathBufferSize bytes, as no size is passed. An exit_flag of 1 only
// adds a printout on stderr for a null name, a failed lookup or an empty value; it ends nothing.
const char* BldHalcrenPathNm(char* buffer, const char* name, const char* sub_folder, const char* file,
                             int exit_flag) {
  ErrorState& state = ProgramErrorState();
  state.Reset();
  char* out = buffer ? buffer : NextStaticBuffer();
  out[0] = '\0';

  char value[kPathBufferSize] = "";
  if (!name) {
    RecordProgramError(__FILE_NAME__, __LINE__, kFunction, kErrInternal, kSevSevere, 0,
                       "The following component is NULL:\n   pcHalcrenEnvVar: '%s'.\n", "NULL");
    ReportSevere(exit_flag);
  } else {
    if (std::strchr(name, '%')) ExpandName(name, value);
    // The product key is read when the name held no "%" or expanded to nothing. A failed expansion
    // has already recorded its error, so IsOk skips the lookup and that error stays.
    if (state.IsOk() && value[0] == '\0' && ReadProductText(name, value, sizeof value) != 0) {
      RecordProgramError(__FILE_NAME__, __LINE__, kFunction, kErrNotDefined, kSevError, 0,
                         "'%s' is neither defined as an environment variable nor registered in the Registry", name);
      ReportSevere(exit_flag);
    }
  }
  if (state.HasError()) {
    std::fprintf(stderr, "Error in BldHalcrenPathNm\n   %s\n", state.GetErrorMessage());
    // This is the error text, not a path, and it is not null.
    return state.GetErrorMessage();
  }
  // Reached when the name is registered but its text is empty.
  if (value[0] == '\0') {
    RecordProgramError(__FILE_NAME__, __LINE__, kFunction, kErrEmptyValue, kSevError, 0,
                       "Environment variable '%s' is defined, but has a NULL value.", name);
    ReportSevere(exit_flag);
    return nullptr;
  }
  if (!IsUsableDirectory(name, value)) return nullptr;

  size_t len = CopyText(out, kPathBufferSize, value);
  while (len > 1 && out[len - 1] == '/') out[--len] = '\0';
  // With the value "/opt/x/", subfolder "bin" and file "a", the trimmed "/opt/x" grows to
  // "/opt/x/bin" and then "/opt/x/bin/a".
  len = AppendPart(out, len, sub_folder);
  AppendPart(out, len, file);
  return out;
}

}  // namespace gvsvc
