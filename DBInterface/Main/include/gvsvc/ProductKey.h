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
// code: ERROR_FILE_NOT_FOUND when the value (or the key) is absent,
// ERROR_INVALID_DATA for a value of another type than text, ERROR_MORE_DATA
// for a text longer than size - 1 bytes.
uint32_t ReadProductText(const char* value, char* buffer, size_t size);

// Writes text as a text value of the product key, making the key when it is
// missing. Returns 0 or the registry's error code.
uint32_t WriteProductText(const char* value, const char* text);

// The policy service's repeat interval of a threshold: the product key's
// text value, a number of seconds from 0 to kMaxThresholdRepeatSeconds, read
// when the service starts.
inline constexpr char kThresholdRepeatSecondsValue[] = "ThresholdRepeatSeconds";
inline constexpr uint32_t kMaxThresholdRepeatSeconds = 86400;

// Whether text is a decimal number of seconds from 0 to max (digits only,
// nothing before or after them); *seconds is set when it is.
bool ParseSecondsText(const char* text, uint32_t max, uint32_t* seconds);

}  // namespace gvsvc
