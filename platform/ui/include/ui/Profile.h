// The user profile of a GUI program: sections and entries kept in
// HKEY_CURRENT_USER under "Software\<company>\<application>", one subkey per
// section and one value per entry, through the platform registry (never
// QSettings), so every program of the system reads the same hive.
// Safe across threads (each call opens and closes its key).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

class Profile {
 public:
  // Sets the profile root: HKCU\Software\<company>\<application>.
  static void SetRoot(const std::string& company, const std::string& application);
  // "Software\<company>\<application>", or empty before SetRoot.
  static std::string Root();

  // The text of an entry; `fallback` when the key or value is missing or is
  // not text. A stored text is read at most to its first zero.
  static std::string GetString(const std::string& section, const std::string& entry, const std::string& fallback);
  // The integer of an entry (a DWORD, or a text holding a decimal number);
  // `fallback` when it is missing or damaged.
  static int GetInt(const std::string& section, const std::string& entry, int fallback);
  // A binary entry; false when missing.
  static bool GetBinary(const std::string& section, const std::string& entry, std::vector<uint8_t>* data);

  // Writes an entry, creating the section; false when the registry refused
  // (the registry's last problem says why).
  static bool WriteString(const std::string& section, const std::string& entry, const std::string& value);
  static bool WriteInt(const std::string& section, const std::string& entry, int value);
  static bool WriteBinary(const std::string& section, const std::string& entry, const std::vector<uint8_t>& data);
};

}  // namespace ui
