/*
 * Keeps one message text for the whole process, copied under a lock; callers share the buffer, so
 * a later message replaces an earlier one.
 */
#include "gvsvc/StaticMessage.h"

#include <mutex>

#include "gvsvc/Text.h"

namespace gvsvc {

namespace {
char gStaticMessage[kStaticMessageSize];
std::mutex gStaticMessageMutex;
}  // namespace

const char* SetStaticMessage(const char* text) {
  if (!text) return nullptr;
  if (text == gStaticMessage) return gStaticMessage;
  std::lock_guard<std::mutex> lock(gStaticMessageMutex);
  CopyText(gStaticMessage, sizeof gStaticMessage, text);
  return gStaticMessage;
}

}  // namespace gvsvc
