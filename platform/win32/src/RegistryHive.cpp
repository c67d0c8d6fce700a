#include "win32/RegistryHive.h"

#include "Ascii.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Used with sizeof minus 1 below, so that the terminating NUL is not compared.
constexpr char kCheckPrefix[] = "; check: ";

// The SHA-256 digest of text in lower-case hex; empty when it cannot be made.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty result cannot pass CheckHolds, which compares against exactly 64 characters, so a
  // failed digest refuses the hive instead of accepting it.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

// The size is stored beside the digest so that CheckHolds can tell a truncated file from an
// altered one. The wording and spacing here must match what CheckHolds searches for.
std::string CheckLine(std::string_view body) {
  return std::string(kCheckPrefix) + std::to_string(body.size()) + " bytes, SHA-256 " + Sha256Hex(body);
}

// Checks the check line (line 2) against the body after it; false with
// *what saying how the hive is damaged.
bool CheckHolds(std::string_view line, std::string_view body, std::string* what) {
  if (line.substr(0, sizeof kCheckPrefix - 1) != kCheckPrefix) {
    *what = "the second line is a comment but not the hive's check line (damaged)";
    return false;
  }
  std::string_view rest = line.substr(sizeof kCheckPrefix - 1);
  size_t blank = rest.find(" bytes, SHA-256 ");
  // Without the separator, blank is npos and this takes the whole rest; the test below then
  // rejects the line before blank is used in arithmetic.
  std::string digits(rest.substr(0, blank));
  char* end = nullptr;
  unsigned long long size = std::strtoull(digits.c_str(), &end, 10);
  // 16 is the length of " bytes, SHA-256 " and 64 that of a SHA-256 digest in hex, so nothing may
  // follow the digest. *end catches non-digits after the number, as in "12x".
  if (blank == std::string_view::npos || digits.empty() || *end != '\0' ||
      rest.size() != blank + 16 + 64) {
    *what = "the hive's check line is damaged";
    return false;
  }
  // Compared before the digest because it is cheap and gives the more precise message.
  if (size != body.size()) {
    *what = "the hive is damaged: " + std::to_string(body.size()) + " bytes follow its check line, which says " +
            std::to_string(size) + (body.size() < size ? " (the file was cut short)" : "");
    return false;
  }
  // An exact comparison: the digest must be in lower case, as Sha256Hex writes it.
  if (rest.substr(blank + 16) != Sha256Hex(body)) {
    *what = "the hive is damaged: its content does not match its SHA-256 check sum (changed outside the registry)";
    return false;
  }
  return true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Keeps line breaks in particular out of names and text, since the format is split at '\n' before
// quotes are looked at. Bytes from 0x80 up pass, so non-ASCII names are allowed.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

// True when s is well-formed UTF-8.
bool IsUtf8(std::string_view s) {
  // The high bits of each lead byte give the number of continuation bytes: 0xE2 >> 4 is 0xE, so
  // two must follow, each with 10 as its top bits.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    if (c < 0x80) {
      extra = 0;
    } else if ((c >> 5) == 0x6) {
      extra = 1;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
    } else if ((c >> 3) == 0x1E) {
      extra = 3;
    } else {
      return false;
    }
    // The remaining count includes the lead byte, so it has to exceed extra; this keeps s[i + k]
    // in range.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a quoted string at the start of *s (which begins with a quote),
// undoing the \\ and \" escapes, and consumes it. Returns false with *what
// set when it is not terminated or holds another escape.
bool ReadQuoted(std::string_view* s, std::string* out, std::string* what) {
  // The search starts at 1 to skip the opening quote. Meeting a quote before any backslash means
  // the text can be copied in one piece; otherwise the loop below rereads it byte by byte.
  size_t stop = s->find_first_of("\"\\", 1);
  if (stop != std::string_view::npos && (*s)[stop] == '"') {  // no escapes: the common case
    out->assign(s->substr(1, stop - 1));
    s->remove_prefix(stop + 1);
    return true;
  }
  size_t i = 1;
  out->clear();
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A lone backslash at the end has nothing to escape, so it is reported as an unterminated
      // string.
      if (i + 1 >= s->size()) break;
      char next = (*s)[i + 1];
      if (next != '\\' && next != '"') {
        *what = std::string("unknown escape \\") + next + " in a string";
        return false;
      }
      out->push_back(next);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  *what = "unterminated string";
  return false;
}

// Parses "xx,xx,..." (possibly empty) into bytes.
bool ReadHexBytes(std::string_view s, std::vector<BYTE>* out, std::string* what) {
  out->clear();
  s = Trim(s);
  if (s.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view token = Trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // An empty token fails too, so "01,,02" and a trailing comma as in "01," are errors. A value
    // cut off after a comma is caught this way.
    if (token.size() != 2 || GvHexDigit(token[0]) < 0 || GvHexDigit(token[1]) < 0) {
      *what = "bad hex byte \"" + std::string(token) + "\"";
      return false;
    }
    out->push_back(static_cast<BYTE>(GvHexDigit(token[0]) * 16 + GvHexDigit(token[1])));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Parses the data part of a value line (after "=").
bool ReadValueData(std::string_view s, GvRegValue* value, std::string* what) {
  if (!s.empty() && s.front() == '"') {
    std::string text;
    if (!ReadQuoted(&s, &text, what)) return false;
    if (!Trim(s).empty()) {
      *what = "text after the closing quote";
      return false;
    }
    value->type = REG_SZ;
    value->data.assign(text.begin(), text.end());
    // Text is stored with its terminating NUL, so "ab" becomes the three bytes 61 62 00.
    // WritableAsText expects that NUL and AppendValue leaves it out again.
    value->data.push_back(0);
    return true;
  }
  if (s.substr(0, 6) == "dword:") {
    std::string_view digits = s.substr(6);
    uint32_t v = 0;
    // Exactly eight digits are required; shorter forms such as "dword:1" are refused.
    if (digits.size() != 8 || !GvParseHex32(digits, &v)) {
      *what = "bad dword \"" + std::string(digits) + "\" (8 hex digits expected)";
      return false;
    }
    value->type = REG_DWORD;
    // Stored low byte first: dword:00000102 becomes 02 01 00 00. AppendValue reassembles it in the
    // same order.
    value->data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                   static_cast<BYTE>(v >> 24)};
    return true;
  }
  if (s.substr(0, 4) == "hex:") {
    value->type = REG_BINARY;
    return ReadHexBytes(s.substr(4), &value->data, what);
  }
  if (s.substr(0, 4) == "hex(") {
    size_t close = s.find("):");
    uint32_t type = 0;
    // In "hex(7):" close is 5, so substr(4, 1) gives the type "7". The type is kept as a number
    // without checking that it is a known one.
    if (close == std::string_view::npos || !GvParseHex32(s.substr(4, close - 4), &type)) {
      *what = "bad hex type \"" + std::string(s.substr(0, close == std::string_view::npos ? 12 : close + 2)) + "\"";
      return false;
    }
    value->type = type;
    return ReadHexBytes(s.substr(close + 2), &value->data, what);
  }
  if (s == "-") {
    *what = "value deletions are not allowed in a hive";
    return false;
  }
  *what = "unknown value data \"" + std::string(s.substr(0, 20)) + "\"";
  return false;
}

// True when a value can be written in the text form "...".
bool WritableAsText(const GvRegValue& v) {
  // Data without a final NUL would gain one when read back, so such strings go out as hex(1) to
  // keep their exact bytes.
  if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
  std::string_view text(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1);
  if (text.find('\0') != std::string_view::npos || HasControl(text)) return false;
  return IsUtf8(text);
}

// Undone by ReadQuoted, which knows just these two escapes. A line break in s would split the
// line, so names must have been checked beforehand.
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// lineStart is the offset in *out where the current line begins, so the value's name and the
// "hex:" prefix count towards the wrapping width.
void AppendHex(std::string* out, size_t lineStart, const std::vector<BYTE>& data) {
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out->append(buf);
    if (i + 1 < data.size()) {
      out->push_back(',');
      // Breaks come only after a comma, so a byte's two digits are never split and the last byte
      // is never followed by a backslash. Parse drops the backslash and the indent when joining.
      if (out->size() - lineStart > 76) {
        out->append("\\\n  ");
        // The two indent spaces already belong to the new line.
        lineStart = out->size() - 2;
      }
    }
  }
}

void AppendValue(std::string* out, const GvRegValue& v) {
  size_t lineStart = out->size();
  // An empty name is the key's default value, written as @; the reader leaves the name empty for
  // it.
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(out, v.name);
  }
  out->push_back('=');
  if (WritableAsText(v)) {
    // Leaves out the stored NUL, which ReadValueData adds again.
    AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    // The top byte is widened first because shifting a promoted int of 0x80 or more by 24 would
    // reach the sign bit.
    uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", x);
    out->append(buf);
  } else {
    char buf[24];
    if (v.type == REG_BINARY) {
      std::snprintf(buf, sizeof buf, "hex:");
    } else {
      // Also takes a REG_DWORD whose data is not four bytes long, written as hex(4):, so that odd
      // sizes survive a round trip.
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    }
    out->append(buf);
    AppendHex(out, lineStart, v.data);
  }
  out->push_back('\n');
}

void AppendKey(std::string* out, const std::string& path, const GvRegNode& node, bool isRoot) {
  // The root gets a line only if it has values, since parsing starts from an existing root. Other
  // keys are written even when empty, or they would be lost on reading.
  if (!isRoot || !node.values().empty()) {
    out->append("\n[").append(path).append("]\n");
    for (const GvRegValue& v : node.values()) AppendValue(out, v);
  }
  for (const auto& [name, child] : node.subkeys) AppendKey(out, path + "\\" + name, *child, false);
}

}  // namespace

// Orders names with ASCII letters folded, so names differing only in such case are equivalent. A
// name that is a prefix of another comes first: "Soft" before "Software".
bool GvRegNameLess::operator()(const std::string& a, const std::string& b) const {
  const char* x = a.data();
  const char* y = b.data();
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char p = GvAsciiLower(x[i]), q = GvAsciiLower(y[i]);
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII even where char is signed.
    if (p != q) return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
  }
  return a.size() < b.size();
}

bool GvRegNameEqual(std::string_view a, std::string_view b) { return GvAsciiEqualNoCase(a, b); }

// The pointer refers into values_ and is good only until the node's values next change.
const GvRegValue* GvRegNode::FindValue(const std::string& name) const {
  auto it = valueIndex_.find(name);
  return it == valueIndex_.end() ? nullptr : &values_[it->second];
}

GvRegNode* GvRegNode::FindSubkey(const std::string& name) const {
  auto it = subkeys.find(name);
  return it == subkeys.end() ? nullptr : it->second.get();
}

// An existing subkey is returned with its contents and its first spelling, so a key that appears
// twice in a hive is merged. created may be null.
GvRegNode* GvRegNode::AddSubkey(const std::string& name, bool* created) {
  auto it = subkeys.find(name);
  if (it != subkeys.end()) {
    if (created) *created = false;
    return it->second.get();
  }
  if (created) *created = true;
  auto [pos, ok] = subkeys.emplace(name, std::make_unique<GvRegNode>());
  return pos->second.get();
}

void GvRegNode::SetValue(GvRegValue value) {
  // The index recorded is the slot push_back fills below, so nothing may be added to values_ in
  // between. The name is copied here because value is moved later.
  auto [it, added] = valueIndex_.try_emplace(value.name, values_.size());
  // Replacing keeps the value's position and the spelling of its name; with duplicates the last
  // data wins.
  if (!added) {
    values_[it->second].type = value.type;
    values_[it->second].data = std::move(value.data);
    return;
  }
  values_.push_back(std::move(value));
}

bool GvRegNode::DeleteValue(const std::string& name) {
  auto it = valueIndex_.find(name);
  if (it == valueIndex_.end()) return false;
  size_t removed = it->second;
  valueIndex_.erase(it);
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(removed));
  // Later values moved down one slot, so their indexes follow: after removing slot 1, slots 2 and
  // 3 become 1 and 2. Skipping this would make lookups return the wrong value.
  for (auto& [n, pos] : valueIndex_) {
    if (pos > removed) --pos;
  }
  return true;
}

void GvRegNode::Clear() {
  values_.clear();
  valueIndex_.clear();
  subkeys.clear();
}

// An empty path yields no names and stands for the root. One trailing backslash is tolerated, but
// a leading or doubled one fails. On failure *names may hold the parts before the bad one.
bool GvRegSplitPath(std::string_view path, std::vector<std::string>* names) {
  names->clear();
  if (path.empty()) return true;
  if (path.front() == '\\') return false;
  if (path.back() == '\\') path.remove_suffix(1);
  size_t start = 0;
  // The last name sets start to size() + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (name.empty() || name.size() > kGvRegMaxKeyName || HasControl(name)) return false;
    names->emplace_back(name);
    start = end + 1;
  }
  return true;
}

bool GvRegValidValueName(std::string_view name) { return !HasControl(name); }

GvRegHive::GvRegHive(std::string rootName) : rootName_(std::move(rootName)) {}

// Creates nothing: a missing step gives nullptr, and an empty path gives the root.
GvRegNode* GvRegHive::Find(const std::vector<std::string>& path) {
  GvRegNode* node = &root_;
  for (const std::string& name : path) {
    node = node->FindSubkey(name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

bool GvRegHive::ParseKeyLine(std::string_view s, GvRegNode** current, std::string* what) {
  // Since s starts with '[', passing this test also means it has at least two characters, which
  // the substr below needs.
  if (s.back() != ']') {
    *what = "key line does not end in \"]\"";
    return false;
  }
  std::string_view path = s.substr(1, s.size() - 2);
  if (!path.empty() && path.front() == '-') {
    *what = "key deletions are not allowed in a hive";
    return false;
  }
  // The root name must be followed by a backslash or the end: with a root called ROOT, "ROOT\A"
  // passes and "ROOTX\A" does not.
  if (!GvRegNameEqual(path.substr(0, rootName_.size()), rootName_) ||
      (path.size() > rootName_.size() && path[rootName_.size()] != '\\')) {
    *what = "key \"" + std::string(path) + "\" is not below " + rootName_;
    return false;
  }
  // For the root key itself there is no backslash to remove, and remove_prefix must not go past
  // the end.
  path.remove_prefix(std::min(path.size(), rootName_.size() + 1));
  std::vector<std::string> names;
  if (!GvRegSplitPath(path, &names)) {
    *what = "bad key name \"" + std::string(path) + "\"";
    return false;
  }
  *current = &root_;
  // Missing parents are created on the way, so a hive need not list them.
  for (const std::string& name : names) *current = (*current)->AddSubkey(name, nullptr);
  return true;
}

bool GvRegHive::ParseLine(std::string_view s, GvRegNode** current, std::string* what) {
  s = Trim(s);
  if (s.empty() || s.front() == ';') return true;
  if (s.front() == '[') return ParseKeyLine(s, current, what);
  if (s.front() != '"' && s.front() != '@') {
    *what = "line is neither a key nor a value";
    return false;
  }
  // current stays null until the first key line has been accepted.
  if (*current == nullptr) {
    *what = "value before any key";
    return false;
  }
  GvRegValue value;
  if (s.front() == '@') {
    s.remove_prefix(1);
  } else {
    if (!ReadQuoted(&s, &value.name, what)) return false;
    if (!GvRegValidValueName(value.name)) {
      *what = "control character in a value name";
      return false;
    }
  }
  s = Trim(s);
  if (s.empty() || s.front() != '=') {
    *what = "\"=\" expected after the value name";
    return false;
  }
  // The value is built in a local and stored only once its whole line has been read.
  if (!ReadValueData(Trim(s.substr(1)), &value, what)) return false;
  (*current)->SetValue(std::move(value));
  return true;
}

// Adds to what the tree already holds, while a failure empties it entirely. error must not be
// null, as Fail writes to it.
bool GvRegHive::Parse(std::string_view text, GvRegParseError* error) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  GvRegNode* current = nullptr;
  std::string joined;  // a hex value going on over lines ending in a backslash
  int joinedFrom = 0;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    // Accepts CRLF files; the check line still covers the raw bytes, so converting line endings
    // breaks the check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (number == 1) {
      if (line != kGvRegHeader) return Fail(1, std::string("the first line is not \"") + kGvRegHeader + "\"", error);
      continue;
    }
    // Only a comment in this place is taken as a check line. A hive with another second line is
    // read without verification.
    if (number == 2 && !line.empty() && line.front() == ';') {
      std::string what;
      // When the check line ends the file without a newline, pos is one past the end, where substr
      // would throw; min prevents that.
      if (!CheckHolds(line, text.substr(std::min(pos, text.size())), &what)) return Fail(2, std::move(what), error);
      continue;
    }
    // A key line or a comment ends at its line whatever its last character.
    bool goesOn = !line.empty() && line.back() == '\\' && Trim(line).front() != '[' &&
                  !(joined.empty() && Trim(line).front() == ';');
    if (goesOn || !joined.empty()) {
      if (joined.empty()) joinedFrom = number;
      // Joins "hex:01,\" and "  02" into "hex:01,02". The first line stays untrimmed because
      // ParseLine trims the result.
      joined.append(joined.empty() ? line : Trim(line));
      if (goesOn) {
        joined.pop_back();
        continue;
      }
    }
    std::string what;
    // Errors in a joined value are reported at the line where it began.
    int lineNumber = joined.empty() ? number : joinedFrom;
    bool ok = joined.empty() ? ParseLine(line, &current, &what) : ParseLine(joined, &current, &what);
    joined.clear();
    if (!ok) return Fail(lineNumber, std::move(what), error);
  }
  if (number == 0) return Fail(1, std::string("the first line is not \"") + kGvRegHeader + "\"", error);
  // Every hive written here goes on after its first line (its check line at
  // least), and one written by hand has at least the blank line after it: a
  // file that ends with its first line was cut there.
  if (number == 1) return Fail(1, "the hive is damaged: it ends after its first line (the file was cut short)", error);
  // The file ended on a continued line. What was collected is parsed anyway, and a hex list left
  // with a trailing comma fails there.
  if (!joined.empty()) {
    std::string what;
    if (!ParseLine(joined, &current, &what)) return Fail(joinedFrom, std::move(what), error);
  }
  return true;
}

// Returns false so that callers can return its result directly, and clears the root so that no
// half-read tree remains.
bool GvRegHive::Fail(int line, std::string what, GvRegParseError* error) {
  root_.Clear();
  error->line = line;
  error->what = std::move(what);
  return false;
}

std::string GvRegHive::Serialize() const {
  std::string body;
  // The body comes first because the check line is computed from it. It begins with the newline
  // AppendKey puts before a key, and that byte is counted as well.
  AppendKey(&body, rootName_, root_, true);
  std::string out = kGvRegHeader;
  out.push_back('\n');
  out += CheckLine(body);
  out.push_back('\n');
  return out + body;
}
