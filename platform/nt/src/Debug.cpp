/*
 * Prints debug text, writes kernel events and ends the process on a failed assertion. A print is
 * formatted into a fixed buffer, then goes to an installed hook and, if the environment asks for
 * it, to stderr; an event goes to its writer or, without one, becomes a debug print. One mutex
 * guards both callbacks, which are copied under it and called after it is released, so a callback
 * may itself print or replace a hook.
 */
#include "nt/Debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Never destroyed: detached system threads may print while the process ends.
std::mutex& HookMutex() {
  static auto* m = new std::mutex;
  return *m;
}

GvDebugHook& Hook() {
  static auto* h = new GvDebugHook;
  return *h;
}

GvKernelEventWriter& EventWriter() {
  static auto* w = new GvKernelEventWriter;
  return *w;
}

bool DebugEnabled() {
  const char* env = std::getenv("GRAVONEL_DEBUG");
  return env && *env && std::strcmp(env, "0") != 0;
}

// A line cut by the buffer's size loses its last, partial UTF-8 character.
void CutAtCharacter(char* text) {
  size_t len = std::strlen(text);
  size_t start = len;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  // The lead byte tells the character's length: E2 82, left over from E2 82 AC, needs 3 bytes and
  // has 2, so the text ends before E2.
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (len - (start - 1) < need) text[start - 1] = '\0';
}

}  // namespace

ULONG DbgPrint(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs, so 1024 or more means it was cut.
  if (n >= static_cast<int>(sizeof buffer)) CutAtCharacter(buffer);
  GvDebugHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  if (hook) hook(buffer);
  if (DebugEnabled()) std::fputs(buffer, stderr);
  return 0;
}

GvDebugHook GvSetDebugHook(GvDebugHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  GvDebugHook old = std::move(Hook());
  Hook() = std::move(hook);
  return old;
}

GvKernelEventWriter GvSetKernelEventWriter(GvKernelEventWriter writer) {
  std::lock_guard<std::mutex> lock(HookMutex());
  GvKernelEventWriter old = std::move(EventWriter());
  EventWriter() = std::move(writer);
  return old;
}

void GvWriteKernelEvent(const char* source, int type, const std::string& text) {
  GvKernelEventWriter writer;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    writer = EventWriter();
  }
  if (writer) {
    writer(source, type, text);
  } else {
    DbgPrint("%s: %s\n", source, text.c_str());
  }
}

void GvAssertFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "ASSERT failed: %s at %s:%d\n", expression, file, line);
  std::abort();
}
