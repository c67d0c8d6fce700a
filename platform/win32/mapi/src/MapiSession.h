// Sessions of the mail library: the profile a session was opened on (server,
// sender, login, address book) and the table of open sessions. Safe across
// threads: the table is guarded by one mutex and hands out copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gvmapi {

struct AddressBookEntry {
  std::string name;     // display name
  std::string address;  // bare mail address
};

struct Profile {
  std::string server_url;
  std::string sender;
  std::string user;
  std::string password;  // from the password file or the logon; memory only
  std::string ca_file;   // certificates to trust for TLS, when not the system's
  std::vector<AddressBookEntry> address_book;
};

// Reads profile pcName from the registry (HKLM\SYSTEM\Mail\Profiles\<name>)
// with its password file and address book. Returns false with *pstrWhy set
// when the profile is missing, incomplete or its password file is unsafe.
bool LoadProfile(const char* pcName, Profile* pclProfile, std::string* pstrWhy);

// Opens a session on a profile; returns its handle (never 0).
uint32_t OpenSession(Profile clProfile);
// Closes a session; false when the handle is unknown.
bool CloseSession(uint32_t uiHandle);
// A copy of a session's profile, or nothing for an unknown handle.
std::optional<Profile> SessionProfile(uint32_t uiHandle);

// True when pcText is a plain mail address (local@domain, printable ASCII,
// no blanks, brackets, quotes or separators).
bool IsMailAddress(const std::string& strText);

// Parses an address book text ("name = address" lines, "#" comments).
// Entries whose address is not a mail address are left out.
std::vector<AddressBookEntry> ParseAddressBook(const std::string& strText);

}  // namespace gvmapi
