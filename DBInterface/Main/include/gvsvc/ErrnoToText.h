// The texts of Windows Sockets and resolver error codes, which the services
// put into error messages beside an errno value. Safe across threads.
#pragma once

#include <cstdint>

namespace gvsvc {

// The text of a socket or resolver error code; -1 stands for the current
// errno. Any other code gives "Errno Not Translated". Never null; the text is
// static.
const char* ErrnoToText(int32_t code);

}  // namespace gvsvc
