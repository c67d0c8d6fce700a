// Telling a quota server that cannot be reached from one that answered "not
// found". Both come back from GVCli as 2: the server's own status for an
// object or entry it does not hold, and the open's error when the request
// pipe is gone (the server stopped). Callers that show a text for 2 ask
// here which of the two it was. Not safe across threads for one client
// (GVCli is not); each call uses the client it is given.
#pragma once

#include <cstdint>
#include <string>

#include "gv/GVCli.h"

namespace gvmgr {

// True when result is 2 and the client's server cannot be reached now: the
// client holds no connection the server still serves and a new one cannot
// be opened. A 2 the server answered leaves the connection open, so this
// costs no request then.
bool ServerUnreachable(gv::GVCli* client, uint32_t result);

// The text for a failed request on an object of computer: for 2 from a
// server that cannot be reached, "Unable to retrieve data from server
// COMPUTER. Either GVServer is not running ..."; for 2 the server answered,
// "Object does not exist. ..."; for any other code, its error text.
std::string ObjectFailureText(gv::GVCli* client, uint32_t result, const std::string& computer);

// The text for any other failed request: the server not running (as above)
// when it cannot be reached, else the code's error text.
std::string RequestFailureText(gv::GVCli* client, uint32_t result, const std::string& computer);

// True when a request failed because the session itself went: the server
// cannot be reached (as ServerUnreachable), or the pipe broke, closed or
// stayed silent past its wait limit. What the console shows of that
// computer is then out of date until a request succeeds again.
bool SessionLost(gv::GVCli* client, uint32_t result);

// One box per outage. The first window that finds a computer's server gone
// shows text and notes the outage; every later failure of that computer's
// requests (any window's poll or refresh) stays silent until OutageOver,
// which the first request it answers again calls. True when the box was
// shown. GUI thread only; kept in the application object.
bool SayOutageOnce(const std::string& computer, const std::string& text);
void OutageOver(const std::string& computer);
bool InOutage(const std::string& computer);

}  // namespace gvmgr
