// Building the text of a mail: headers, a plain-text part and attached files
// in base64, lines ended with CR LF. No line of the result is longer than an
// SMTP server takes (998 characters): the note goes as 7-bit text when it
// fits, else quoted-printable; long or non-ASCII header texts as folded
// encoded words. Nothing is sent as 8-bit data. Plain functions, safe across
// threads.
#pragma once

#include <string>
#include <vector>

namespace gvmapi {

struct MailAddress {
  std::string name;     // display name, may be empty
  std::string address;  // bare address
};

struct MailAttachment {
  std::string host_path;   // where to read it
  std::string shown_name;  // name the receiver sees
};

struct MailParts {
  MailAddress from;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::string subject;
  std::string note;
  std::vector<MailAttachment> attachments;
  long long date_seconds = 0;  // seconds since 1970, UTC
};

enum class MimeResult { kOk, kAttachmentNotFound, kAttachmentOpenFailure };

// Builds the whole message into *pstrOut. Header texts lose any CR and LF;
// non-ASCII or long header texts are sent as encoded words.
MimeResult BuildMimeMessage(const MailParts& clParts, std::string* pstrOut);

// Base64 of a byte string, lines of 76 characters ended with CR LF.
std::string Base64Lines(const std::string& strData);

}  // namespace gvmapi
