#include "win32/EventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "Ascii.h"
#include "nt/Clock.h"
#include "nt/Machine.h"
#include "nt/MachineLock.h"
#include "nt/Sid.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/Registry.h"

namespace {

// What an event-source handle points at.
struct EventSource {
  std::string name;
};

std::mutex gSourceMutex;
std::unordered_set<EventSource*> gSources;
std::mutex gSyslogMutex;

struct TypeEntry {
  WORD type;
  const char* name;
  int priority;
};

constexpr TypeEntry kTypes[] = {
    {EVENTLOG_SUCCESS, "Success", LOG_INFO},
    {EVENTLOG_ERROR_TYPE, "Error", LOG_ERR},
    {EVENTLOG_WARNING_TYPE, "Warning", LOG_WARNING},
    {EVENTLOG_INFORMATION_TYPE, "Information", LOG_INFO},
    {EVENTLOG_AUDIT_SUCCESS, "Audit Success", LOG_NOTICE},
    {EVENTLOG_AUDIT_FAILURE, "Audit Failure", LOG_WARNING},
};

const TypeEntry* FindType(WORD type) {
  for (const TypeEntry& t : kTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

const TypeEntry* FindTypeByName(const std::string& name) {
  for (const TypeEntry& t : kTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

std::string ThisComputer() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name) : GvHostComputerName();
}

std::string TimeText() {
  time_t t = std::chrono::system_clock::to_time_t(GvNow());
  struct tm local;
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string HexBytes(const BYTE* data, DWORD size) {
  if (data == nullptr || size == 0) return "-";
  std::string out;
  char buf[3];
  for (DWORD i = 0; i < size; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

bool ParseHexBytes(const std::string& field, std::vector<BYTE>* out) {
  out->clear();
  if (field == "-") return true;
  if (field.size() % 2 != 0) return false;
  for (size_t i = 0; i < field.size(); i += 2) {
    int hi = GvHexDigit(field[i]), lo = GvHexDigit(field[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

// How long an append waits for another writer's.
constexpr std::chrono::seconds kAppendLockWait{10};

// The log's bound: the value "MaxSize" (bytes, REG_DWORD) of the key below,
// at least kLeastLogBytes, kDefaultLogBytes when it is not set. Past it the
// log is set aside as "<log>.1" (replacing the one before) and begun anew,
// so the two files stay bounded however many events are reported.
constexpr const char* kLogSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr off_t kLeastLogBytes = 64 * 1024;
constexpr off_t kDefaultLogBytes = 16 * 1024 * 1024;

off_t LogBound() {
  DWORD value = 0, size = sizeof value, type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLogSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return kDefaultLogBytes;
  LONG rc = RegQueryValueExA(key, "MaxSize", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return kDefaultLogBytes;
  return std::max<off_t>(value, kLeastLogBytes);
}

// Appends one line to the log file. The writers of every process take the
// machine's private lock run/lock/Application.evtlog, which no other account
// can open (the log itself is for all to read, so a lock on it could be held
// by anyone), waiting at most kAppendLockWait; past that, or for a caller
// that may not open the lock, the line goes out without it (an append of
// one write still lands whole). A last line left torn (by a crash or a full
// disk) is ended first, so the new event starts a line of its own. On a
// failure *why says what went wrong.
DWORD AppendLine(const std::string& line, std::string* why) {
  static std::mutex append_mutex;
  std::lock_guard<std::mutex> guard(append_mutex);
  std::string path = GvEventLogPath();
  std::string dir = path.substr(0, path.rfind('/'));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = "cannot make " + dir + ": " + std::strerror(errno);
    return GvWin32FromErrno(errno);
  }
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    *why = "cannot open " + path + ": " + std::strerror(err);
    return GvWin32FromErrno(err);
  }
  int lock_fd = GvOpenMachineLock("Application.evtlog");
  bool held = lock_fd >= 0 && GvLockWithin(lock_fd, LOCK_EX, kAppendLockWait) == 0;
  DWORD rc = ERROR_SUCCESS;
  off_t start = lseek(fd, 0, SEEK_END);
  // A full log is set aside only under the writers' lock, so no writer's
  // line goes to a file another has just set aside.
  if (held && start >= kLeastLogBytes && start >= LogBound()) {
    int fresh = -1;
    if (rename(path.c_str(), (path + ".1").c_str()) == 0)
      fresh = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fresh >= 0) {
      close(fd);
      fd = fresh;
      start = 0;
    }
  }
  std::string text = line;
  char last = '\n';
  if (start > 0 && pread(fd, &last, 1, start - 1) == 1 && last != '\n') text.insert(0, 1, '\n');
  // Where the line starts: a line the disk could take only part of is cut
  // off again (only under the lock: another writer may have appended since),
  // so the next event starts a line of its own and the log stays readable.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = n < 0 ? GvWin32FromErrno(errno) : ERROR_WRITE_FAULT;
      *why = "cannot write " + path + ": " + (n < 0 ? std::strerror(errno) : "nothing written");
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (rc != ERROR_SUCCESS && done > 0 && start >= 0 && held) (void)!ftruncate(fd, start);
  close(fd);
  if (lock_fd >= 0) close(lock_fd);
  return rc;
}

void SendToSyslog(const std::string& source, int priority, const std::string& line) {
  std::lock_guard<std::mutex> lock(gSyslogMutex);
  openlog(source.c_str(), LOG_PID, LOG_USER);
  syslog(priority, "%s", line.c_str());
  closelog();
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Parses one line into *event; false with *what set when malformed.
bool ParseLine(const std::string& line, GvEventRecord* event, std::string* what) {
  std::vector<std::string> f = SplitTabs(line);
  if (f.size() < 8) {
    *what = "fewer than 8 fields";
    return false;
  }
  event->time = f[0];
  if (!GvUnescapeEventField(f[1], &event->source) || !GvUnescapeEventField(f[5], &event->computer)) {
    *what = "bad escape";
    return false;
  }
  if (!FindTypeByName(f[2])) {
    *what = "unknown event type \"" + f[2] + "\"";
    return false;
  }
  event->type = f[2];
  char* end = nullptr;
  event->eventId = static_cast<DWORD>(std::strtoul(f[3].c_str(), &end, 16));
  if (f[3].size() != 10 || f[3].compare(0, 2, "0x") != 0 || *end != '\0') {
    *what = "bad event id \"" + f[3] + "\"";
    return false;
  }
  event->category = static_cast<WORD>(std::strtoul(f[4].c_str(), &end, 10));
  if (f[4].empty() || *end != '\0') {
    *what = "bad category \"" + f[4] + "\"";
    return false;
  }
  event->user = f[6] == "-" ? "" : f[6];
  if (!ParseHexBytes(f[7], &event->data)) {
    *what = "bad data \"" + f[7] + "\"";
    return false;
  }
  event->strings.clear();
  for (size_t i = 8; i < f.size(); ++i) {
    std::string text;
    if (!GvUnescapeEventField(f[i], &text)) {
      *what = "bad escape in string " + std::to_string(i - 7);
      return false;
    }
    event->strings.push_back(std::move(text));
  }
  return true;
}

}  // namespace

// Only what would part a line or a field is escaped: a control character
// (tab, line feed, carriage return, the others, DEL) as "\xHH". Every other
// byte stands as written, backslashes too; a backslash is written "\x5c"
// only where "xHH" follows it in the text, so a field reads back whole.
std::string GvEscapeEventField(const std::string& text) {
  auto is_hex = [](char c) { return GvHexDigit(c) >= 0; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool looks_escaped = c == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
                         is_hex(text[i + 3]);
    if (c < 0x20 || c == 0x7F || looks_escaped) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool GvUnescapeEventField(const std::string& field, std::string* text) {
  text->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    int hi = -1, lo = -1;
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
      hi = GvHexDigit(field[i + 2]);
      lo = GvHexDigit(field[i + 3]);
    }
    if (hi < 0 || lo < 0) {
      text->push_back(field[i]);
      continue;
    }
    text->push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return true;
}

const char* GvEventTypeName(WORD type) {
  const TypeEntry* t = FindType(type);
  return t ? t->name : nullptr;
}

std::string GvEventLogPath() { return GvMachinePath("log/Application.evtlog").string(); }

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  if (source == nullptr || *source == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (server != nullptr && *server != '\0') {
    std::string name = server;
    if (name.rfind("\\\\", 0) == 0) name = name.substr(2);
    if (!GvAsciiEqualNoCase(name, ThisComputer())) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return nullptr;
    }
  }
  auto* handle = new EventSource{source};
  std::lock_guard<std::mutex> lock(gSourceMutex);
  gSources.insert(handle);
  return handle;
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD stringCount,
                  DWORD dataSize, LPCSTR* strings, LPVOID data) {
  std::string source;
  {
    std::lock_guard<std::mutex> lock(gSourceMutex);
    auto it = gSources.find(static_cast<EventSource*>(eventLog));
    if (it == gSources.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    source = (*it)->name;
  }
  const TypeEntry* t = FindType(type);
  if (t == nullptr || (stringCount > 0 && strings == nullptr) || (dataSize > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", eventId);
  std::string user = userSid ? GvSidToText(userSid) : "";
  std::string line = TimeText() + "\t" + GvEscapeEventField(source) + "\t" + t->name + "\t" + id + "\t" +
                     std::to_string(category) + "\t" + GvEscapeEventField(ThisComputer()) + "\t" +
                     (user.empty() ? "-" : user) + "\t" + HexBytes(static_cast<const BYTE*>(data), dataSize);
  for (WORD i = 0; i < stringCount; ++i) line += "\t" + GvEscapeEventField(strings[i] ? strings[i] : "");
  SendToSyslog(source, t->priority, line);
  std::string why;
  DWORD rc = AppendLine(line + "\n", &why);
  if (rc != ERROR_SUCCESS) {
    // The process's own standard error (a service's log/<name>.out) says
    // that the event log lost this event, and which event it was.
    std::fprintf(stderr, "event log: %s; the event was: %s\n", why.c_str(), line.c_str());
    std::fflush(stderr);
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  auto* source = static_cast<EventSource*>(eventLog);
  {
    std::lock_guard<std::mutex> lock(gSourceMutex);
    if (gSources.erase(source) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete source;
  return TRUE;
}

bool GvReadEventLog(const std::string& path, std::vector<GvEventRecord>* events, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  events->clear();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    GvEventRecord event;
    std::string what;
    if (!ParseLine(line, &event, &what)) {
      *error = path + " line " + std::to_string(number) + ": " + what;
      return false;
    }
    events->push_back(std::move(event));
  }
  return true;
}
