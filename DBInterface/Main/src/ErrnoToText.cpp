#include "gvsvc/ErrnoToText.h"

#include <cerrno>

#include "hc/ErrnoText.h"

namespace gvsvc {

// The socket and resolver codes are worded as the engine words them; the
// services give every other code one fixed text.
const char* ErrnoToText(int32_t code) {
  if (code == -1) code = errno;
  const char* text = hc::SocketErrorText(code);
  return text ? text : "Errno Not Translated";
}

}  // namespace gvsvc
