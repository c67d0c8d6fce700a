// The product key of the registry, "Software\Corvath\Gravonel\2.1" under
// HKEY_LOCAL_MACHINE, and the reader of its values. Safe across threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gvsvc {

inline constexpr char kProductKey[] = "Software\\Corvath\\Gravonel\\2.1";

// Reads the value named value of key (below HKEY_LOCAL_MACHINE) into buffer;
// *size is the buffer's size in bytes on entry and the bytes stored on
// return. Returns 0, or the registry's error code, which is also recorded in
// the program's error state (code -1, with the code as errno) and written to
// the error log.
uint32_t ObtainCorvathRegistryInfo(const char* value, char* buffer, uint32_t* size, const char* key = kProductKey);

// Reads a text value of the product key into buffer (size bytes, always
// terminated) without recording anything. Returns 0 or the registry's error
// code.
uint32_t ReadProductText(const char* value, char* buffer, size_t size);

}  // namespace gvsvc
