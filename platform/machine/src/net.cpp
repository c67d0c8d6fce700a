// net: the stand-in for the network message program. "net send NAME TEXT..."
// writes TEXT to every terminal where the account NAME is logged on (the
// login records, as who(1) reads them), under a heading that names this
// computer. Control characters of the name and the text are dropped before
// anything is written, so a message can never move the cursor, clear the
// screen or send a terminal its escape sequences. A terminal is written only
// when it is a character device owned by that account. Exit codes: 0
// delivered to at least one terminal, 1 not delivered (the account is not
// logged on, or no terminal took the text), 2 malformed command line.
// GRAVONEL_UTMP names another login-records file (tests).
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "win32/ComputerName.h"

namespace {

// Keeps the printable characters of a UTF-8 text: C0 controls, DEL and the
// C1 controls (U+0080 to U+009F) are dropped, and so is every byte that is
// not part of a well-formed sequence (a lone 0x9B would be a control
// sequence introducer to an 8-bit terminal).
std::string StripControls(const std::string& in) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0))) ok = false;
    if (ok && len == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90))) ok = false;
    if (!ok) {
      ++i;
      continue;
    }
    bool c1 = len == 2 && c == 0xC2 && p[i + 1] <= 0x9F;
    if (!c1) out.append(in, i, len);
    i += len;
  }
  return out;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes text to one terminal line of the login records ("pts/3").
bool Deliver(const char* line, uid_t uid, const std::string& text) {
  std::string name(line, strnlen(line, sizeof(utmpx{}.ut_line)));
  if (name.empty() || name.find("..") != std::string::npos || name[0] == '/') return false;
  std::string path = "/dev/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_uid == uid && isatty(fd) == 1 &&
            WriteAll(fd, text);
  close(fd);
  return ok;
}

// The usage on standard error after a bad command line (2), on standard
// output when it was asked for.
int Usage(FILE* stream = stderr) {
  std::fprintf(stream, "usage: net send NAME MESSAGE...\n");
  return stream == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return Usage(stdout);
  if (argc < 4 || strcasecmp(argv[1], "send") != 0) return Usage();
  std::string name = StripControls(argv[2]);
  std::string message;
  for (int i = 3; i < argc; ++i) {
    if (i > 3) message.push_back(' ');
    message += argv[i];
  }
  message = StripControls(message);
  if (name.empty()) return Usage();

  struct passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) {
    std::fprintf(stderr, "net send: the account %s is not known.\n", name.c_str());
    return 1;
  }
  const uid_t uid = pw->pw_uid;

  char computer[64] = {};
  DWORD size = sizeof computer;
  if (!GetComputerNameA(computer, &size)) std::strcpy(computer, "THIS COMPUTER");
  char when[64] = {};
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  strftime(when, sizeof when, "%m/%d/%Y %I:%M:%S %p", &tm);
  std::string text = "\r\nMessage from " + std::string(computer) + " to " + name + " on " + when + "\r\n\r\n" +
                     message + "\r\n";

  if (const char* file = std::getenv("GRAVONEL_UTMP"); file != nullptr && *file != '\0') utmpxname(file);
  int delivered = 0;
  setutxent();
  while (struct utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    std::string user(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
    if (user != name) continue;
    if (Deliver(u->ut_line, uid, text)) ++delivered;
  }
  endutxent();
  if (delivered == 0) {
    std::fprintf(stderr, "net send: %s is not logged on at a terminal; the message was not delivered.\n",
                 name.c_str());
    return 1;
  }
  return 0;
}
