#include "MimeMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

namespace gvmapi {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The longest line an SMTP server must take, without its CR LF.
constexpr size_t kMaxLineChars = 998;

std::string Base64(const std::string& strData) {
  std::string out;
  out.reserve((strData.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < strData.size(); i += 3) {
    uint32_t v = (uint8_t(strData[i]) << 16) | (uint8_t(strData[i + 1]) << 8) | uint8_t(strData[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i < strData.size()) {
    uint32_t v = uint8_t(strData[i]) << 16;
    if (i + 1 < strData.size()) v |= uint8_t(strData[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < strData.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Header text: line breaks become blanks.
std::string OneLine(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Header text longer than this goes as encoded words on folded lines, so no
// header line comes near the 998-character limit of a line on the wire.
constexpr size_t kPlainHeaderText = 200;
// Bytes of text in one encoded word: 45 bytes are 60 base64 characters, 72
// with the word's frame, within the 75 a word may have.
constexpr size_t kEncodedWordBytes = 45;

// Length of the longest prefix of s, at most n bytes, that ends at a whole
// UTF-8 character.
size_t CharBoundary(const std::string& s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// UTF-8 encoded words of whole characters, one per folded line.
std::string EncodedWords(const std::string& s) {
  std::string out;
  size_t at = 0;
  do {
    size_t n = CharBoundary(s.substr(at), kEncodedWordBytes);
    if (n == 0) n = std::min(kEncodedWordBytes, s.size() - at);  // not UTF-8: cut anywhere
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(s.substr(at, n)) + "?=";
    at += n;
  } while (at < s.size());
  return out;
}

// A header word: as it stands when short ASCII, else UTF-8 encoded words.
std::string HeaderText(const std::string& s) {
  std::string line = OneLine(s);
  if (IsAscii(line) && line.size() <= kPlainHeaderText) return line;
  return EncodedWords(line);
}

std::string QuotedName(const std::string& s) {
  std::string line = OneLine(s);
  if (!IsAscii(line) || line.size() > kPlainHeaderText) return HeaderText(line);
  std::string out = "\"";
  for (char c : line) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string AddressText(const MailAddress& a) {
  if (a.name.empty() || a.name == a.address) return "<" + a.address + ">";
  return QuotedName(a.name) + " <" + a.address + ">";
}

std::string AddressList(const std::vector<MailAddress>& list) {
  std::string out;
  for (const MailAddress& a : list) {
    if (!out.empty()) out += ",\r\n ";
    out += AddressText(a);
  }
  return out;
}

// Text with every line ended by CR LF.
std::string CrLfText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') continue;
    if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)) out += "\r\n";
  return out;
}

std::string DateText(long long llSeconds) {
  time_t t = static_cast<time_t>(llSeconds);
  struct tm tmUtc {};
  gmtime_r(&t, &tmUtc);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char ac[64];
  std::snprintf(ac, sizeof ac, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tmUtc.tm_wday],
                tmUtc.tm_mday, kMonths[tmUtc.tm_mon], tmUtc.tm_year + 1900, tmUtc.tm_hour,
                tmUtc.tm_min, tmUtc.tm_sec);
  return ac;
}

std::string RandomToken() {
  std::random_device rd;
  char ac[40];
  std::snprintf(ac, sizeof ac, "%08x%08x%08x", rd(), rd(), rd());
  return ac;
}

// Whether strPath is "/proc/self/fd/<n>": the name of a file this process
// holds open, which stands for that very file and no path.
bool IsOwnDescriptorName(const std::string& strPath) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  constexpr size_t szPrefix = sizeof kPrefix - 1;
  if (strPath.size() <= szPrefix || strPath.size() > szPrefix + 9 || strPath.compare(0, szPrefix, kPrefix) != 0)
    return false;
  for (size_t i = szPrefix; i < strPath.size(); ++i) {
    if (strPath[i] < '0' || strPath[i] > '9') return false;
  }
  return true;
}

MimeResult ReadAttachment(const std::string& strPath, std::string* pstrData) {
  // The name itself is never followed (a link there could hand over a file
  // only the sender may read), and the open never waits (a FIFO there would
  // hold the send for ever); only a regular file is read. A caller that
  // reached the file safely itself names its descriptor ("/proc/self/fd/N"),
  // which is opened as the file it stands for.
  const int iFollow = IsOwnDescriptorName(strPath) ? 0 : O_NOFOLLOW;
  int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | iFollow | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? MimeResult::kAttachmentNotFound
                                               : MimeResult::kAttachmentOpenFailure;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return MimeResult::kAttachmentOpenFailure;
  }
  pstrData->clear();
  char acChunk[65536];
  for (;;) {
    ssize_t n = read(fd, acChunk, sizeof acChunk);
    if (n < 0) {
      close(fd);
      return MimeResult::kAttachmentOpenFailure;
    }
    if (n == 0) break;
    pstrData->append(acChunk, static_cast<size_t>(n));
  }
  close(fd);
  return MimeResult::kOk;
}

// A file name for the Content-Disposition parameter: no quotes, no
// backslashes, no line breaks, at most 255 bytes (no file system holds a
// longer name), and one encoded word when not ASCII, so its header line
// stays far below the limit of a line on the wire.
std::string SafeFileName(const std::string& s) {
  constexpr size_t kMaxNameBytes = 255;
  std::string out;
  for (char c : OneLine(s)) {
    if (c == '"' || c == '\\') c = '_';
    out += c;
  }
  out.resize(CharBoundary(out, kMaxNameBytes));
  return IsAscii(out) ? out : "=?UTF-8?B?" + Base64(out) + "?=";
}

// Whether text can go as it stands in 7-bit: ASCII without NUL or a lone CR,
// and no line longer than 998 characters (an SMTP server refuses longer
// ones). Text with CR LF line ends only.
bool FitsSevenBit(const std::string& strCrLf) {
  size_t line = 0;
  for (size_t i = 0; i < strCrLf.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(strCrLf[i]);
    if (c == '\r' && i + 1 < strCrLf.size() && strCrLf[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    if (c == 0 || c >= 0x80 || c == '\r' || c == '\n') return false;
    if (++line > kMaxLineChars) return false;
  }
  return true;
}

// Quoted-printable (RFC 2045) of text with CR LF line ends: encoded lines of
// at most 76 characters, soft breaks ("=" at the end) inside longer lines.
std::string QuotedPrintable(const std::string& strCrLf) {
  static const char kHex[] = "0123456789ABCDEF";
  constexpr size_t kMaxEncodedLine = 76;
  std::string out;
  size_t at = 0;
  while (at < strCrLf.size()) {
    size_t end = strCrLf.find("\r\n", at);
    bool hard_break = end != std::string::npos;
    if (!hard_break) end = strCrLf.size();
    size_t width = 0;
    for (size_t i = at; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(strCrLf[i]);
      bool last = i + 1 == end;
      std::string piece;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece.assign(1, static_cast<char>(c));
      } else {
        piece = {'=', kHex[c >> 4], kHex[c & 15]};
      }
      // Room for the piece and, unless the line ends with it, a soft break.
      if (width + piece.size() > kMaxEncodedLine - (last ? 0 : 1)) {
        out += "=\r\n";
        width = 0;
      }
      out += piece;
      width += piece.size();
    }
    if (hard_break) out += "\r\n";
    at = hard_break ? end + 2 : end;
  }
  return out;
}

}  // namespace

std::string Base64Lines(const std::string& strData) {
  std::string b = Base64(strData);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

MimeResult BuildMimeMessage(const MailParts& clParts, std::string* pstrOut) {
  std::string strBoundary = "=_gvmapi_" + RandomToken();
  std::string out;
  out += "Date: " + DateText(clParts.date_seconds) + "\r\n";
  out += "From: " + AddressText(clParts.from) + "\r\n";
  if (!clParts.to.empty()) out += "To: " + AddressList(clParts.to) + "\r\n";
  if (!clParts.cc.empty()) out += "Cc: " + AddressList(clParts.cc) + "\r\n";
  out += "Subject: " + HeaderText(clParts.subject) + "\r\n";
  std::string strDomain = clParts.from.address.substr(clParts.from.address.find('@') + 1);
  out += "Message-ID: <" + RandomToken() + "@" + strDomain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + strBoundary + "\"\r\n\r\n";
  out += "--" + strBoundary + "\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  // 7-bit as it stands when it fits, else quoted-printable: no line on the
  // wire exceeds the limit, whatever the note holds, and no server has to
  // take 8-bit data.
  std::string strNote = CrLfText(clParts.note);
  if (FitsSevenBit(strNote)) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += strNote;
  } else {
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += QuotedPrintable(strNote);
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  }
  for (const MailAttachment& att : clParts.attachments) {
    std::string strData;
    MimeResult r = ReadAttachment(att.host_path, &strData);
    if (r != MimeResult::kOk) return r;
    std::string strName = SafeFileName(att.shown_name);
    out += "--" + strBoundary + "\r\n";
    out += "Content-Type: application/octet-stream; name=\"" + strName + "\"\r\n";
    out += "Content-Disposition: attachment; filename=\"" + strName + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += Base64Lines(strData);
  }
  out += "--" + strBoundary + "--\r\n";
  *pstrOut = std::move(out);
  return MimeResult::kOk;
}

}  // namespace gvmapi
