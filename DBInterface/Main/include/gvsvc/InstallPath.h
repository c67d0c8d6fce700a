// The path builder of the install directory: a folder (and file) below the
// directory that a registry value of the product key names. Safe across
// threads when the caller passes its own buffer; without one the result goes
// into shared rotating buffers, meant for start-up only.
#pragma once

#include <cstddef>

namespace gvsvc {

// Size of a path buffer of BldHalcrenPathNm, terminator included.
inline constexpr size_t kPathBufferSize = 1024;

// Builds "<directory>/<sub_folder>/<file>" (the parts that are given and not
// empty) into buffer (kPathBufferSize bytes) or, without one, into the next
// of three static buffers. The directory is the registry value of name in
// the product key; a name holding "%" is expanded from the environment
// instead. It must exist and be a directory.
// Returns the path; on a failure to find the value, the program's error
// state's message (the error is recorded there, so callers that must know
// test the error state); null when the value is empty or names no usable
// directory. Every failure is recorded in the program's error state and the
// error log. exit_flag 1 prints the error state to stderr on the failures
// that used to end the program; the program is never ended.
// The text returned belongs to the caller's buffer, the static buffers or
// the error state.
const char* BldHalcrenPathNm(char* buffer, const char* name, const char* sub_folder, const char* file,
                             int exit_flag);

}  // namespace gvsvc
