// Handing a finished message to an SMTP server with libcurl. Safe across
// threads (each call uses its own transfer handle).
#pragma once

#include <string>
#include <vector>

namespace gvmapi {

struct SmtpJob {
  std::string server_url;              // smtp://host:port or smtps://host:port
  std::string user;                    // login, empty for none
  std::string password;
  std::string ca_file;                 // certificates to trust, empty: the system's
  std::string sender;                  // envelope sender
  std::vector<std::string> recipients; // envelope recipients
  std::string message;                 // the whole message text
};

// Sends one message. Returns true when the server accepted it; otherwise
// false with *pstrWhy set. A login is only sent over TLS (smtps://, or
// STARTTLS that the server must offer).
bool SmtpSend(const SmtpJob& clJob, std::string* pstrWhy);

}  // namespace gvmapi
