// Message macros, byte texts, the share search and the administrator's
// command with its values passed as environment variables.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "PolicyActions.h"
#include "PolicyService.h"
#include "console/ConsoleHelpers.h"
#include "gv/NumberText.h"
#include "win32/LanMan.h"
#include "win32/Process.h"
#include "win32/Registry.h"

namespace gvpolicy {
namespace {

// The length of text cut to at most limit bytes without splitting a UTF-8
// character.
size_t CutAtCharacter(const std::string& text, size_t limit) {
  // Text that fits is kept whole, which also keeps text[n] below inside the string.
  if (text.size() <= limit) return text.size();
  // text[n] is the first byte to be dropped, and while it is a continuation byte the cut moves
  // back to the start of its character. For "aé" (61 C3 A9) and limit 2, text[2] is A9, so n
  // becomes 1 and "a" is kept.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The whole buffer is zeroed before the copy, which supplies the terminator and leaves nothing of
// a longer earlier text behind. As the zeroing comes first, text must not live in buffer; callers
// pass strings of their own.
void CopyOut(const std::string& text, char* buffer, size_t size) {
  // Without this test, size - 1 would wrap to the largest size_t and the copy would run past the
  // buffer.
  if (size == 0) return;
  size_t n = CutAtCharacter(text, size - 1);
  std::memset(buffer, 0, size);
  std::memcpy(buffer, text.data(), n);
}

bool EqualsNoCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

std::string U64Text(uint64_t value) {
  char text[gv::kNumberTextSize];
  return gv::FormatU64(value, text);
}

std::string ByteText(uint64_t value) {
  char text[80];
  std::snprintf(text, sizeof text, "%s", U64Text(value).c_str());
  return FormatByteText(text, sizeof text, "B");
}

// FormatKB and FormatMB take no size and write up to 80 bytes, so the buffers passed to them must
// hold at least that many.
std::string KBText(uint64_t value) {
  char text[80];
  return FormatKB(value, text);
}

std::string MBText(uint64_t value) {
  char text[80];
  return FormatMB(value, text);
}

// ceil(value / unit) for values above unit, else 0.
uint64_t CeilingAbove(uint64_t value, uint64_t unit) {
  // With unit 1024, a value of 1024 gives 0, 1025 gives 2 and 2048 gives 2.
  if (value <= unit) return 0;
  // Testing the remainder rounds up without adding to value first, so a value near the 64-bit
  // limit cannot wrap.
  return value / unit + (value % unit != 0 ? 1 : 0);
}

// These ids index the used array of ExpandMessageText, so the count must stay last. The two
// spellings of the user without domain have separate ids, so using one does not use up the other.
enum MessageMacro {
  kObjectName,
  kObjectNameShare,
  kFileSpec,
  kUser,
  kUserNoDomain1,
  kUserNoDomain2,
  kDomain,
  kOwner,
  kOwnerNoDomain,
  kOpenedFile,
  kFileOwner,
  kCurrentUsage,
  kCurrentUsageKB,
  kCurrentUsageMB,
  kPercentUsed,
  kPercentFree,
  kThreshNumber,
  kPermQuota,
  kPermQuotaKB,
  kPermQuotaMB,
  kOverdraft,
  kOverdraftKB,
  kOverdraftMB,
  kHighwater,
  kHighwaterKB,
  kHighwaterMB,
  kMessageMacroCount
};

struct MacroWord {
  const char* word;
  int id;
};

// The order of entries does not matter: the closing bracket is part of each word, so "[OWNER]"
// cannot match the start of "[OWNER_NO_DOMAIN]". Matching is case-sensitive.
constexpr MacroWord kMessageMacros[] = {
    {"[OBJECT NAME]", kObjectName},
    {"[OBJECT NAME SHARE]", kObjectNameShare},
    {"[FILE SPEC]", kFileSpec},
    {"[USER]", kUser},
    {"[USER_NO_DOMAIN]", kUserNoDomain1},
    {"[USER NO DOMAIN]", kUserNoDomain2},
    {"[DOMAIN]", kDomain},
    {"[OWNER]", kOwner},
    {"[OWNER_NO_DOMAIN]", kOwnerNoDomain},
    {"[OPENED FILE]", kOpenedFile},
    {"[FILE OWNER]", kFileOwner},
    {"[CURRENT USAGE]", kCurrentUsage},
    {"[CURRENT USAGE KB]", kCurrentUsageKB},
    {"[CURRENT USAGE MB]", kCurrentUsageMB},
    {"[PERCENT USED]", kPercentUsed},
    {"[PERCENT FREE]", kPercentFree},
    {"[THRESH NUMBER]", kThreshNumber},
    {"[PERM QUOTA]", kPermQuota},
    {"[PERM QUOTA KB]", kPermQuotaKB},
    {"[PERM QUOTA MB]", kPermQuotaMB},
    {"[OVERDRAFT]", kOverdraft},
    {"[OVERDRAFT KB]", kOverdraftKB},
    {"[OVERDRAFT MB]", kOverdraftMB},
    {"[HIGHWATER]", kHighwater},
    {"[HIGHWATER KB]", kHighwaterKB},
    {"[HIGHWATER MB]", kHighwaterMB},
};

// The macro word of table that text starts with, or null.
template <size_t N>
const MacroWord* MacroAt(const char* text, const MacroWord (&table)[N]) {
  for (const MacroWord& m : table) {
    if (std::strncmp(text, m.word, std::strlen(m.word)) == 0) return &m;
  }
  return nullptr;
}

// The values of one expansion, each computed when first asked for.
class MessageValues {
 public:
  // The message, record and context are borrowed and must outlive this object. The record may be
  // null, the message may not; ExpandMessageText checks that before it builds one.
  MessageValues(GVDriverMessage* message, const gv::GravonelBaseDbRec* record, const MacroContext& context)
      : message_(message), record_(record), context_(context), user_(message) {}

  std::string Value(int id) {
    switch (id) {
      case kObjectName: return DosObjectName();
      case kObjectNameShare: {
        char share[kPathTextSize] = {};
        std::string object = DosObjectName();
        // 259 is the value FindShareName returns for a match; on any other result the object's
        // path stands in for the share name.
        return FindShareName(object.c_str(), share, sizeof share) == 259 ? std::string(share) : object;
      }
      case kFileSpec: {
        std::string object = DosObjectName();
        size_t slash = object.rfind('\\');
        return slash == std::string::npos ? object : object.substr(slash + 1);
      }
      case kUser: return user_.Domain() + "\\" + user_.Name();
      case kUserNoDomain1:
      case kUserNoDomain2: return user_.Name();
      case kDomain: return user_.Domain();
      case kOwner: return OwnerText();
      case kOwnerNoDomain: {
        std::string owner = OwnerText();
        size_t slash = owner.find('\\');
        return slash == std::string::npos ? owner : owner.substr(slash + 1);
      }
      case kOpenedFile: return message_->GetOpenedFile();
      case kFileOwner: return message_->GetFileOwnerText();
      case kCurrentUsage: return ByteText(message_->GetUsedQuota());
      case kCurrentUsageKB: return KBText(message_->GetUsedQuota());
      case kCurrentUsageMB: return MBText(message_->GetUsedQuota());
      case kPercentUsed: return U64Text(PercentUsed());
      case kPercentFree: {
        uint64_t used = PercentUsed();
        // A usage of 30 percent gives 70, and one at or above the quota gives 0. The quota is
        // tested apart from the percentage because PercentUsed returns 0 both for a missing quota
        // and for a usage below one percent; the first must give 0, the second 100.
        return U64Text(used < 100 && Quota() != 0 && message_->GetUsedQuota() != 0 ? 100 - used : 0);
      }
      case kThreshNumber: return std::to_string(static_cast<int>(message_->GetLevel()));
      case kPermQuota: return ByteText(Quota());
      case kPermQuotaKB: return KBText(Quota());
      case kPermQuotaMB: return MBText(Quota());
      case kOverdraft: return ByteText(record_ ? record_->GetOverDraft() : 0);
      case kOverdraftKB: return KBText(record_ ? record_->GetOverDraft() : 0);
      case kOverdraftMB: return MBText(record_ ? record_->GetOverDraft() : 0);
      case kHighwater: return ByteText(record_ ? record_->GetHighWaterMark() : 0);
      case kHighwaterKB: return KBText(record_ ? record_->GetHighWaterMark() : 0);
      case kHighwaterMB: return MBText(record_ ? record_->GetHighWaterMark() : 0);
      default: return std::string();
    }
  }

 private:
  // A missing record counts as a quota of 0, which PercentUsed takes as having no percentage and
  // so does not divide by.
  uint64_t Quota() const { return record_ ? record_->GetPermQuota() : 0; }

  // used x 100 / quota, truncated; 0 when either is 0. Computed in 128 bits
  // so a large usage never wraps.
  uint64_t PercentUsed() const {
    uint64_t used = message_->GetUsedQuota();
    uint64_t quota = Quota();
    if (used == 0 || quota == 0) return 0;
    unsigned __int128 percent = static_cast<unsigned __int128>(used) * 100 / quota;
    // A tiny quota can push the percentage past 64 bits, so it is held at the largest value
    // instead of losing its high bits in the cast.
    return percent > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(percent);
  }

  std::string DosObjectName() {
    // The optional tells "not fetched yet" from "fetched and empty", so several macros that need
    // the path share one call even when the name is empty.
    if (!dos_object_) {
      char buffer[kPathTextSize] = {};
      dos_object_ = message_->GetDosObjectName(buffer, sizeof buffer);
    }
    return *dos_object_;
  }

  std::string OwnerText() {
    char buffer[kAccountTextSize] = {};
    return message_->GetOwnerText(buffer, sizeof buffer);
  }

  GVDriverMessage* message_;
  const gv::GravonelBaseDbRec* record_;
  const MacroContext& context_;
  std::optional<std::string> dos_object_;
  ActingUser user_;  // looked up once per expansion
};

// ---- The command ----------------------------------------------------------

enum class Form { kQuoted, kBare };

// The variable is the environment name that carries the value, and the form says whether a
// reference outside quotes gets double quotes of its own.
struct CommandMacro {
  const char* word;
  const char* variable;
  Form form;
};

constexpr CommandMacro kCommandMacros[] = {
    {"[MESSAGE]", "GV_MESSAGE", Form::kQuoted},
    {"[MESSAGE_NO_QUOTES]", "GV_MESSAGE", Form::kBare},
    {"[OWNER]", "GV_OWNER", Form::kQuoted},
    {"[OWNER_NO_QUOTES]", "GV_OWNER", Form::kBare},
    {"[USER]", "GV_USER", Form::kQuoted},
    {"[USER_NO_DOMAIN]", "GV_USER_NO_DOMAIN", Form::kQuoted},
    {"[USER NO DOMAIN]", "GV_USER_NO_DOMAIN", Form::kQuoted},
    {"[DOMAIN]", "GV_DOMAIN", Form::kQuoted},
    {"[USER NO QUOTES]", "GV_USER", Form::kBare},
    {"[USER_NO_DOMAIN_NO_QUOTES]", "GV_USER_NO_DOMAIN", Form::kBare},
    {"[USER NO DOMAIN NO QUOTES]", "GV_USER_NO_DOMAIN", Form::kBare},
    {"[DOMAIN NO QUOTES]", "GV_DOMAIN", Form::kBare},
};
// Derived from the table, so the used array of BuildShellCommand grows with it.
constexpr size_t kCommandMacroCount = sizeof kCommandMacros / sizeof kCommandMacros[0];

// The result points into kCommandMacros itself, which BuildShellCommand relies on when it
// subtracts the table's start to get an index.
const CommandMacro* CommandMacroAt(const char* text) {
  for (const CommandMacro& m : kCommandMacros) {
    if (std::strncmp(text, m.word, std::strlen(m.word)) == 0) return &m;
  }
  return nullptr;
}

// Any name not tested here gets the domain, so a new variable in kCommandMacros needs a line of
// its own.
std::string VariableValue(const std::string& variable, const CommandValues& values) {
  if (variable == "GV_MESSAGE") return values.message;
  if (variable == "GV_OWNER") return values.owner;
  if (variable == "GV_USER") return values.domain.empty() ? values.user : values.domain + "\\" + values.user;
  if (variable == "GV_USER_NO_DOMAIN") return values.user;
  return values.domain;
}

}  // namespace

void ActingUser::LookUp() {
  if (done_) return;
  // Set before the lookup, so an empty result is not looked up again.
  done_ = true;
  char domain[kDomainTextSize] = {};
  // This call also fills the domain buffer, so domain_ has to be taken after it.
  name_ = message_->GetUserName(domain, sizeof domain);
  domain_ = domain;
}

// Replaces the first occurrence, case-sensitively, and cuts the result to size - 1 bytes. A null
// value removes the macro; if the macro does not occur, the buffer is left untouched.
void ReplaceMacro(char* buffer, const char* macro, const char* value, size_t size) {
  if (buffer == nullptr || macro == nullptr || size == 0 || *macro == '\0') return;
  std::string text(buffer, strnlen(buffer, size));
  size_t at = text.find(macro);
  if (at == std::string::npos) return;
  std::string result = text.substr(0, at) + (value ? value : "") + text.substr(at + std::strlen(macro));
  CopyOut(result, buffer, size);
}

// Works in place: text holds plain digits on entry and the formatted number on return. The work is
// done on copies, so text can be overwritten at the end.
char* FormatByteText(char* text, size_t size, const char* suffix) {
  char grouped[80] = {};
  std::snprintf(grouped, sizeof grouped, "%s", text);
  ::FormatBytes(grouped, sizeof grouped);  // appends "B", or gives "********"
  std::string result = grouped;
  // The overflow marker carries no unit and passes through unchanged; otherwise the final "B"
  // gives way to the caller's suffix.
  if (result != "********" && !result.empty() && result.back() == 'B') {
    result.pop_back();
    result += suffix;
  }
  CopyOut(result, text, size);
  return text;
}

char* FormatKB(uint64_t bytes, char* out) {
  std::snprintf(out, 80, "%s", U64Text(CeilingAbove(bytes, 1024)).c_str());
  return FormatByteText(out, 80, "KB");
}

char* FormatMB(uint64_t bytes, char* out) {
  // The unit is 1000 x 1024 bytes, so 1048576 bytes come out as 2 and 1024000 or fewer as 0.
  std::snprintf(out, 80, "%s", U64Text(CeilingAbove(bytes, 1024000)).c_str());
  return FormatByteText(out, 80, "MB");
}

// Returns 259 with the share's name in out, or 0 for no match and for any failure, in which case
// out is not written.
DWORD FindShareName(const char* object, char* out, size_t size) {
  if (object == nullptr || *object == '\0') return 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Network\\Shares", 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD result = 0;
  for (DWORD index = 0; result == 0; ++index) {
    char name[260] = {};
    // The enumeration overwrites this with the length of the name found, so it must be set back to
    // the full size on each turn.
    DWORD name_size = sizeof name;
    if (RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    LPBYTE buffer = nullptr;
    if (NetShareGetInfo(nullptr, name, 2, &buffer) == NERR_Success && buffer != nullptr) {
      auto* info = reinterpret_cast<SHARE_INFO_2*>(buffer);
      // The whole path must match, so a folder below a shared folder does not count as that share.
      if (info->shi2_path != nullptr && EqualsNoCase(info->shi2_path, object)) {
        CopyOut(info->shi2_netname ? info->shi2_netname : "", out, size);
        result = 259;
      }
      // The share's strings live in this buffer, so it is released after the name has been copied
      // out, whether or not the share matched.
      NetApiBufferFree(buffer);
    }
  }
  RegCloseKey(key);
  return result;
}

// Expands in one pass from left to right. Values go to a separate string that is not scanned
// again, so a file name containing "[USER]" stays as it is. Each id is replaced once: "[DOMAIN]
// [DOMAIN]" with domain CORP becomes "CORP [DOMAIN]". The text must be a buffer of kActionTextSize
// bytes, as the result is written back at that size.
void ExpandMessageText(char* text, GVDriverMessage* message, const gv::GravonelBaseDbRec* record,
                       const MacroContext& context) {
  if (text == nullptr || message == nullptr) return;
  std::string in(text, strnlen(text, kActionTextSize));
  MessageValues values(message, record, context);
  bool used[kMessageMacroCount] = {};
  std::string out;
  for (size_t i = 0; i < in.size();) {
    // A bracket that starts no known or still unused macro is copied like any other character.
    const MacroWord* m = in[i] == '[' ? MacroAt(in.c_str() + i, kMessageMacros) : nullptr;
    if (m != nullptr && !used[m->id]) {
      used[m->id] = true;
      out += values.Value(m->id);
      i += std::strlen(m->word);
      continue;
    }
    out.push_back(in[i]);
    ++i;
  }
  CopyOut(out, text, kActionTextSize);
}

// Puts references to environment variables into the command, not the values, so the shell does not
// parse a value as command syntax: echo [OWNER] becomes echo "${GV_OWNER}", with GV_OWNER=... in
// the environment. Each macro word is replaced once and a repeat stays as written.
bool BuildShellCommand(const char* template_text, const CommandValues& values, ShellCommand* command,
                       size_t limit, size_t* length) {
  command->text.clear();
  command->environment.clear();
  const std::string in = template_text ? template_text : "";
  bool used[kCommandMacroCount] = {};
  std::vector<std::string> variables;
  enum class Quote { kNone, kSingle, kDouble };
  // The quoting at each place of the administrator's text: one context per
  // command substitution ("$(...)" or `...`) opened, each with quotes of
  // its own, as quotes outside a substitution do not reach into it.
  struct Context {
    Quote quote;
    bool backtick;  // opened by a backquote, else by "$("
    int parens;     // "(" opened inside a "$(" and not yet closed
  };
  // The bottom context is the command itself. It is not a backquote context, and a ")" pops
  // nothing while it is alone, so the stack cannot become empty and back() stays valid.
  std::vector<Context> stack{{Quote::kNone, false, 0}};
  std::string& out = command->text;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    const CommandMacro* m = c == '[' ? CommandMacroAt(in.c_str() + i) : nullptr;
    if (m != nullptr && !used[m - kCommandMacros]) {
      used[m - kCommandMacros] = true;
      // The braces end the variable's name, so letters after the macro, as in "[USER]_log", do not
      // join it.
      std::string ref = std::string("${") + m->variable + "}";
      switch (stack.back().quote) {
        // A bare reference outside quotes is split into words and expanded for file names by the
        // shell.
        case Quote::kNone: out += m->form == Form::kQuoted ? "\"" + ref + "\"" : ref; break;
        // The text is already inside double quotes; another pair would close them and leave the
        // reference unquoted.
        case Quote::kDouble: out += ref; break;
        // The shell expands nothing in single quotes, so they are closed, the reference is
        // double-quoted, and they are opened again: 'to [OWNER]' becomes 'to '"${GV_OWNER}"''.
        case Quote::kSingle: out += "'\"" + ref + "\"'"; break;
      }
      // Several words can share a variable, such as [USER] and [USER NO QUOTES], and it must enter
      // the environment once.
      if (std::find(variables.begin(), variables.end(), m->variable) == variables.end()) {
        variables.push_back(m->variable);
      }
      // The added quotes are balanced, so the tracked quoting stays as it was and the reference
      // skips the tracking below.
      i += std::strlen(m->word);
      continue;
    }
    // Track the quoting of the administrator's text, so each reference
    // lands as one value whatever quotes and substitutions surround the
    // macro.
    out.push_back(c);
    // From here in[i] is the character after c, which the tests below use to look ahead.
    ++i;
    // A push onto the stack may move its contents, so this reference must not be used after one;
    // the branches that push do nothing more with it.
    Context& top = stack.back();
    // Within single quotes a backslash, "$(" or backquote is plain text to the shell, so nothing
    // but the closing quote is looked for.
    if (top.quote == Quote::kSingle) {
      if (c == '\'') top.quote = Quote::kNone;
      continue;
    }
    if (c == '\\' && i < in.size()) {
      // The escaped character is copied along with its backslash, so an escaped quote changes no
      // state and an escaped "[" starts no macro.
      out.push_back(in[i++]);
    } else if (c == '$' && i < in.size() && in[i] == '(') {
      out.push_back(in[i++]);
      // The "(" has been consumed with the "$", so it is not counted in parens. The new context
      // starts unquoted even inside double quotes, so a macro in "$(id [USER])" gets its own pair.
      stack.push_back({Quote::kNone, false, 0});
    } else if (c == '`') {
      // The same character opens and closes this kind of substitution; the kind of the innermost
      // context tells which is meant.
      if (top.backtick) {
        stack.pop_back();
      } else {
        stack.push_back({Quote::kNone, true, 0});
      }
    } else if (top.quote == Quote::kDouble) {
      // This branch stands before those for apostrophes and parentheses, which are plain
      // characters inside double quotes.
      if (c == '"') top.quote = Quote::kNone;
    } else if (c == '\'') {
      top.quote = Quote::kSingle;
    } else if (c == '"') {
      top.quote = Quote::kDouble;
    } else if (stack.size() > 1 && !top.backtick && c == '(') {
      // Counted so that in $( (a); b ) the first ")" closes the inner group and the second ends
      // the substitution.
      ++top.parens;
    } else if (stack.size() > 1 && !top.backtick && c == ')') {
      if (top.parens == 0) {
        // Returns to the quoting that held where the substitution was opened.
        stack.pop_back();
      } else {
        --top.parens;
      }
    }
  }
  // Set before the limit is tested, so the caller can report the length of a refused command. It
  // counts the references as written, not the values behind them.
  if (length != nullptr) *length = out.size();
  if (out.size() > limit) return false;
  // Reached for an accepted command; a refused one leaves the environment empty.
  for (const std::string& v : variables) command->environment.push_back(v + "=" + VariableValue(v, values));
  return true;
}

DWORD RunShellCommand(const ShellCommand& command, DWORD* exit_code) {
  // Without a shell the call ends here and exit_code is not written.
  if (::access("/bin/sh", X_OK) != 0) return ERROR_FILE_NOT_FOUND;
  // The command is a process of its own: a stop of the service does not
  // wait for it, and it outlives the service.
  WorkerPool::ProgramWait outside;
  GvProgramOptions options;
  options.environment = command.environment;
  options.null_output = true;
  // The caller reads the exit code as soon as this returns, so the program must have ended by
  // then.
  options.wait = true;
  // The first "sh" is the program's own name as it sees it; the command text is one argument after
  // "-c", so it is parsed by that shell alone.
  return GvStartProgramWith("/bin/sh", {"sh", "-c", command.text}, options, exit_code);
}

}  // namespace gvpolicy
