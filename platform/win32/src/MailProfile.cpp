/*
 * Turns user-entered profile names into registry keys, tests whether such a key exists, and checks
 * the form of mail addresses.
 */
#include "win32/MailProfile.h"

#include <string_view>

#include "win32/Registry.h"

bool GvMailProfileKey(const std::string& text, std::string* key) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return false;
  size_t end = text.find_last_not_of(" \t\r\n");
  std::string name = text.substr(begin, end - begin + 1);
  if (name.size() > kGvMaxMailProfileName) return false;
  // A backslash would make the name reach into a subkey. The bytes are unsigned, so those from
  // 0x80 up pass instead of comparing as negative.
  for (unsigned char c : name) {
    if (c < ' ' || c == 0x7F || c == '\\') return false;
  }
  *key = std::string(kGvMailProfilesKey) + "\\" + name;
  return true;
}

bool GvMailProfileExists(const std::string& text) {
  std::string path;
  if (!GvMailProfileKey(text, &path)) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool GvIsMailAddress(const std::string& text) {
  size_t at = text.find('@');
  // Both sides of the @ must be non-empty: "a@b" passes, while "a@" fails because 1 + 1 reaches
  // its size of 2.
  if (at == std::string::npos || at == 0 || at + 1 >= text.size()) return false;
  if (text.find('@', at + 1) != std::string::npos) return false;
  if (text.size() > 254) return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7F) return false;
    if (std::string_view("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}
