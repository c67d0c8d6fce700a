// Texts for numeric results: Win32 and LAN Manager codes (GetErrorText,
// GetSystemMessage) and Simple MAPI results (MapiErrorToText). Shared by the
// console, the policy service, the shell extension and the tools. Plain
// functions without state of their own; safe across threads.
#pragma once

#include <cstdint>
#include <cstdio>

// The text of a Win32 or LAN Manager code in buffer (size bytes, always
// terminated when size > 0): the system message text with its line break
// when the system has one that fits, else our own text for the LAN Manager
// and Win32 codes the system table may lack (5, 123, 124, 2351, 2453), cut to
// fit, else an empty text. Returns the length of what buffer holds. A null
// buffer or a size of 0 writes nothing and returns 0 (the last error is then
// ERROR_INVALID_PARAMETER).
uint32_t GetErrorText(uint32_t code, char* buffer, uint32_t size);

// The system message text of code, cut at a whole character to size - 1
// bytes and terminated. When the system has no text for code (or buffer is
// null or size is 0) buffer is left as it was.
void GetSystemMessage(char* buffer, uint32_t size, uint32_t code);

// The text of a Simple MAPI result code, or null for 1 (the user
// cancelled). Every code without a text of its own (0 too) gives "Unable to
// get address list or send mail". Texts are static.
const char* MapiErrorToText(uint32_t code);

// Writes text to stream as one line: without the line breaks (CR, LF) it
// ends with, followed by exactly one "\n". For the command-line tools, whose
// texts and error texts each make a line of their own.
void PrintLine(FILE* stream, const char* text);

// PrintLine of the text of a Win32 or LAN Manager code (GetErrorText, a
// 260-byte buffer); "Error N." when there is no text.
void PrintErrorLine(FILE* stream, uint32_t code);
