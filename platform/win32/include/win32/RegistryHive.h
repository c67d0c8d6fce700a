// One registry hive in memory (a tree of keys, each with named values) and
// its text form, the registry-export format:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Corvath]
//   "Name"="text with \\ and \" escaped"
//   "Count"=dword:0000002a
//   "Blob"=hex:01,02,ff
//   "Path"=hex(2):25,53,...       REG_EXPAND_SZ, the value's bytes as stored
//   "List"=hex(7):61,00,62,00,00  REG_MULTI_SZ, likewise
//   @="the default value"
//
// The file is UTF-8 with LF line ends (CR LF is read too); hex data may go on
// over lines that end in a backslash; lines that begin with ";" are comments.
// A hive written here has a check line second:
//
//   ; check: <N> bytes, SHA-256 <64 hex digits>
//
// giving the length and digest of everything after that line, so a file cut
// short or changed outside the registry is refused as damaged, never read
// as a smaller hive. A file whose second line is not a comment (one written
// by hand) is read without a check; a second line that is a comment must be
// a check line that holds.
// A text value is written as text only when it is one terminated string of
// printable characters; otherwise its bytes go out as hex(1). Key and value
// names compare without regard to (ASCII) case and keep their case.
// Not safe across threads; the registry guards each hive by itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/Types.h"

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// The first line of every hive file.
inline constexpr char kGvRegHeader[] = "Windows Registry Editor Version 5.00";

// Longest key name (one path component), in bytes.
constexpr size_t kGvRegMaxKeyName = 255;

// Orders names without regard to ASCII case.
struct GvRegNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// True when two names are equal without regard to ASCII case.
bool GvRegNameEqual(std::string_view a, std::string_view b);

// One value: its name ("" is the default value), type and bytes.
struct GvRegValue {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// One key: its values in the order they were made, its subkeys by name.
class GvRegNode {
 public:
  std::map<std::string, std::unique_ptr<GvRegNode>, GvRegNameLess> subkeys;

  const std::vector<GvRegValue>& values() const { return values_; }
  // The value of that name, or null.
  const GvRegValue* FindValue(const std::string& name) const;
  // The subkey of that name, or null.
  GvRegNode* FindSubkey(const std::string& name) const;
  // The subkey of that name, made when missing (*created says which).
  GvRegNode* AddSubkey(const std::string& name, bool* created);
  // Sets (replaces or adds) a value.
  void SetValue(GvRegValue value);
  // Removes a value; false when there was none.
  bool DeleteValue(const std::string& name);
  // Removes every value and subkey.
  void Clear();

 private:
  std::vector<GvRegValue> values_;
  std::map<std::string, size_t, GvRegNameLess> valueIndex_;  // name -> position in values_
};

// Where and why a hive text is malformed.
struct GvRegParseError {
  int line = 0;
  std::string what;
};

// Splits a key path ("SOFTWARE\Corvath\Gravonel") into names. An empty path
// gives no names; a trailing backslash is allowed. Returns false for a
// leading backslash, an empty name inside, a name longer than
// kGvRegMaxKeyName or one holding a control character.
bool GvRegSplitPath(std::string_view path, std::vector<std::string>* names);

// True when a value name can be stored (no control characters).
bool GvRegValidValueName(std::string_view name);

// A whole hive: the root key and the name it goes by in the file
// ("HKEY_LOCAL_MACHINE").
class GvRegHive {
 public:
  explicit GvRegHive(std::string rootName);
  GvRegHive(const GvRegHive&) = delete;
  GvRegHive& operator=(const GvRegHive&) = delete;

  const std::string& rootName() const { return rootName_; }
  GvRegNode& root() { return root_; }
  const GvRegNode& root() const { return root_; }

  // The key at a path of names, or null when a name on the way is missing.
  GvRegNode* Find(const std::vector<std::string>& path);

  // Reads a hive text into this (empty) hive. Returns false with *error set
  // on malformed text; the hive is then left empty.
  bool Parse(std::string_view text, GvRegParseError* error);

  // The hive in its text form.
  std::string Serialize() const;

 private:
  bool ParseLine(std::string_view line, GvRegNode** current, std::string* what);
  bool ParseKeyLine(std::string_view line, GvRegNode** current, std::string* what);
  bool Fail(int line, std::string what, GvRegParseError* error);

  std::string rootName_;
  GvRegNode root_;
};
