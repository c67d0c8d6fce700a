// Mail profiles: a profile name maps to HKLM\SYSTEM\Mail\Profiles\<name>
// with the values "ServerUrl", "Sender", "User", "PasswordFile", "CaFile"
// and "AddressBook", which the mail library reads at logon. These are the
// rules the library, the tool that writes profiles and the tool that names
// one share. Safe across threads.
#pragma once

#include <cstddef>
#include <string>

// The key below HKEY_LOCAL_MACHINE that holds the profiles.
inline constexpr char kGvMailProfilesKey[] = "SYSTEM\\Mail\\Profiles";

// The longest profile name, in bytes.
inline constexpr size_t kGvMaxMailProfileName = 64;

// The longest value of a profile, in bytes (the library reads each into
// 1,024 bytes with its terminator and one byte to spare).
inline constexpr size_t kGvMaxMailProfileValue = 1022;

// The key path below HKEY_LOCAL_MACHINE of the profile named by text
// (blanks around it ignored) in *key. False when the name is empty, too
// long, or holds a backslash or a control character.
bool GvMailProfileKey(const std::string& text, std::string* key);

// True when the profile named by text is a key of the machine's registry.
bool GvMailProfileExists(const std::string& text);

// True for a plain mail address "local@domain": one "@" with text on both
// sides, printable ASCII without blanks or the characters <>()[]\,;:",
// at most 254 bytes.
bool GvIsMailAddress(const std::string& text);
