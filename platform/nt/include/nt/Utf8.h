// Checking UTF-8 text without converting it.
#pragma once

#include <string_view>

// Whether `text` is well-formed UTF-8 (no malformed sequence, overlong form,
// surrogate or code point beyond U+10FFFF): exactly the texts that come back
// unchanged from GvUtf8ToUtf16 and GvUtf16ToUtf8 (nt/UnicodeString.h), found
// without copying. Safe across threads.
bool GvUtf8IsValid(std::string_view text);
