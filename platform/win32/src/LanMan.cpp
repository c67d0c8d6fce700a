/*
 * Answers LAN Manager calls about servers, shares, domains, users and groups from registry keys
 * under SYSTEM and from the accounts NSS lists. A typical call checks its pointers, clears the
 * output, checks the level and resolves the server name with ServerOf before it gathers data.
 * Results are built in a Block, a single allocation holding the records and the texts they point
 * to, which the caller releases with NetApiBufferFree. Domain reads the domain settings afresh on
 * each call, so nothing is cached between calls.
 */
#include "win32/LanMan.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <new>
#include <string>
#include <vector>

#include "Ascii.h"
#include "Nss.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "nt/Sid.h"
#include "win32/Registry.h"

namespace {

constexpr char kSharesKey[] = "SYSTEM\\Network\\Shares";
constexpr char kComputersKey[] = "SYSTEM\\Network\\Computers";
constexpr char kDomainsKey[] = "SYSTEM\\Network\\Domains";
constexpr char kDomainKey[] = "SYSTEM\\Domain";
constexpr char kTrustedKey[] = "SYSTEM\\Domain\\Trusted";

std::string Upper(std::string text) {
  for (char& c : text) c = GvAsciiUpper(c);
  return text;
}

// Gives an empty string for a missing key, a missing value, a value of another type or one too
// long for the buffer, so callers can't tell these from a value that is set but empty.
std::string TextValue(const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  char text[1024];
  // One byte is held back because registry text may be stored without its terminator; the line
  // after the type check then adds one within the buffer.
  DWORD size = sizeof text - 1, type = REG_NONE;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
  text[std::min<DWORD>(size, sizeof text - 1)] = '\0';
  return text;
}

std::vector<std::string> SubKeys(const char* path) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char name[260];
    // Reset on each round, because the call overwrites it with the length of the name just read.
    DWORD size = sizeof name;
    // Any failure ends the list, not only the end of the keys, so the names read so far are
    // returned.
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name);
  }
  RegCloseKey(key);
  return names;
}

std::string ThisComputer() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return GvHostComputerName();
  return name;
}

// Strips one leading pair of backslashes, so "\\SRV" becomes "SRV" and "SRV" stays as it is. Null
// becomes an empty string, which ServerOf takes as this computer.
std::string Bare(const char* server) {
  if (!server) return "";
  if (server[0] == '\\' && server[1] == '\\') server += 2;
  return server;
}

// The server a call names: this computer (null, "", ".") or a computer of
// the network, upper case; false for any other.
bool ServerOf(const char* server, std::string* name) {
  std::string bare = Bare(server);
  std::string self = ThisComputer();
  if (bare.empty() || bare == "." || GvAsciiEqualNoCase(bare, self)) {
    *name = Upper(self);
    return true;
  }
  // What remains must be a single name: "\\SRV\share" leaves "SRV\share" and is refused here.
  if (bare.find_first_of("\\/") != std::string::npos) return false;
  for (const std::string& computer : SubKeys(kComputersKey)) {
    if (GvAsciiEqualNoCase(computer, bare)) {
      *name = Upper(computer);
      return true;
    }
  }
  return false;
}

struct DomainFacts {
  std::string name;  // empty: a workgroup
  std::string primary;
  std::vector<std::string> backups;
};

// Names are upper-cased and controllers lose their leading backslashes here, so callers can
// compare them with bare server names and put "\\" in front themselves.
DomainFacts Domain() {
  DomainFacts facts;
  facts.name = Upper(TextValue(kDomainKey, "Name"));
  facts.primary = Upper(Bare(TextValue(kDomainKey, "PrimaryController").c_str()));
  std::string list = TextValue(kDomainKey, "BackupControllers");
  size_t start = 0;
  // Runs up to and including the end of the text, where the last item may be empty. For "B1,
  // \\B2,," the items are "B1", " \\B2" and two empty ones, giving the backups B1 and B2.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    // An item of spaces only is emptied by this erase; the next one then gets npos + 1, which is
    // 0, and stays valid on the empty string.
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) facts.backups.push_back(Upper(Bare(item.c_str())));
    start = end + 1;
  }
  return facts;
}

// Builds the type bits that NetServerEnum filters on and NetServerGetInfo reports. In a workgroup
// only the base bits are set; in a domain the controller bits are added to the member bit, so a
// filter for members also finds controllers.
DWORD ServerType(const std::string& server, const DomainFacts& domain) {
  DWORD type = SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_NT | SV_TYPE_SERVER_NT;
  if (domain.name.empty()) return type;
  type |= SV_TYPE_DOMAIN_MEMBER;
  if (GvAsciiEqualNoCase(server, domain.primary)) type |= SV_TYPE_DOMAIN_CTRL;
  for (const std::string& b : domain.backups) {
    if (GvAsciiEqualNoCase(server, b)) type |= SV_TYPE_DOMAIN_BAKCTRL;
  }
  return type;
}

// One block of returned records: n records of type T, then their texts.
class Block {
 public:
  // Room for the records and texts of total bytes of text.
  template <typename T>
  static T* Make(size_t count, size_t text_bytes, Block* block) {
    // A count of 0 still reserves one record, so an empty result gets a real buffer and null can
    // only mean that memory ran out. The memory is zeroed, so fields a caller does not set read as
    // 0 or null.
    size_t size = sizeof(T) * std::max<size_t>(count, 1) + text_bytes;
    block->base_ = static_cast<char*>(std::calloc(1, size));
    if (!block->base_) return nullptr;
    block->texts_ = block->base_ + sizeof(T) * std::max<size_t>(count, 1);
    return reinterpret_cast<T*>(block->base_);
  }
  // Appends the text with its terminator and returns its address for a record's pointer field.
  // Nothing checks the room left, so the text_bytes given to Make must cover each text appended
  // plus one byte for each terminator.
  LPSTR Text(const std::string& text) {
    LPSTR at = texts_;
    std::memcpy(at, text.c_str(), text.size() + 1);
    texts_ += text.size() + 1;
    return at;
  }
  LPBYTE Release() { return reinterpret_cast<LPBYTE>(base_); }

 private:
  char* base_ = nullptr;
  char* texts_ = nullptr;
};

// A block holding one text, or null when no memory.
LPBYTE TextBlock(const std::string& text) {
  char* result = static_cast<char*>(std::calloc(1, text.size() + 1));
  if (result) std::memcpy(result, text.c_str(), text.size() + 1);
  return reinterpret_cast<LPBYTE>(result);
}

// Counts the terminators too: "AB" and "" need 3 + 1 = 4 bytes.
size_t TextBytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size() + 1;
  return n;
}

// names and types run in parallel and must have the same length; types is indexed by the position
// in names.
NET_API_STATUS ServerInfo101(const std::vector<std::string>& names, const std::vector<DWORD>& types,
                             LPBYTE* bufptr) {
  Block block;
  std::vector<std::string> texts(names);
  // The extra names.size() bytes hold the terminators of the empty comments, one per record.
  auto* info = Block::Make<SERVER_INFO_101>(names.size(), TextBytes(texts) + names.size(), &block);
  if (!info) return ERROR_NOT_ENOUGH_MEMORY;
  for (size_t i = 0; i < names.size(); ++i) {
    info[i].sv101_platform_id = PLATFORM_ID_NT;
    info[i].sv101_name = block.Text(names[i]);
    info[i].sv101_version_major = 4;
    info[i].sv101_version_minor = 0;
    info[i].sv101_type = types[i];
    info[i].sv101_comment = block.Text("");
  }
  *bufptr = block.Release();
  return NERR_Success;
}

// The accounts NSS lists, sorted by name, without duplicates.
struct Account {
  std::string name;
  std::string full_name;
  DWORD id;
};

std::mutex g_nss_mutex;  // getpwent and getgrent keep one cursor per process

// The list is sorted so that a position in it means the same account from one call to the next
// while the accounts stay unchanged; NetQueryDisplayInformation relies on this to continue from an
// index.
std::vector<Account> Users() {
  std::vector<Account> users;
  std::lock_guard<std::mutex> lock(g_nss_mutex);
  ::setpwent();
  while (passwd* pw = ::getpwent()) {
    // The full name is the part before the first comma: "Front Desk,Room 5" gives "Front Desk",
    // and a text without a comma is kept whole. The strings are copied because the next getpwent
    // may overwrite them.
    std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
    users.push_back({pw->pw_name, gecos.substr(0, gecos.find(',')), static_cast<DWORD>(pw->pw_uid)});
  }
  ::endpwent();
  std::sort(users.begin(), users.end(), [](const Account& a, const Account& b) { return a.name < b.name; });
  // unique drops only neighbours, so it needs the sort before it. Duplicates can arise when
  // several NSS sources list the same account name.
  users.erase(std::unique(users.begin(), users.end(),
                          [](const Account& a, const Account& b) { return a.name == b.name; }),
              users.end());
  return users;
}

std::vector<Account> Groups() {
  std::vector<Account> groups;
  std::lock_guard<std::mutex> lock(g_nss_mutex);
  ::setgrent();
  while (group* gr = ::getgrent()) groups.push_back({gr->gr_name, "", static_cast<DWORD>(gr->gr_gid)});
  ::endgrent();
  std::sort(groups.begin(), groups.end(), [](const Account& a, const Account& b) { return a.name < b.name; });
  groups.erase(std::unique(groups.begin(), groups.end(),
                           [](const Account& a, const Account& b) { return a.name == b.name; }),
               groups.end());
  return groups;
}

}  // namespace

// Pairs with the calloc in Block::Make and TextBlock; a null buffer is accepted because free
// ignores it.
NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  std::free(buffer);
  return NERR_Success;
}

// The server name only decides whether the call is accepted; the shares come from the same
// registry list for any known server.
NET_API_STATUS NetShareGetInfo(LPCSTR servername, LPCSTR netname, DWORD level, LPBYTE* bufptr) {
  if (!bufptr || !netname) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 2) return ERROR_INVALID_LEVEL;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  std::string wanted = netname;
  // A separator is refused because share names are matched against single subkey names.
  if (wanted.empty() || wanted.find_first_of("\\/") != std::string::npos) return NERR_NetNameNotFound;
  for (const std::string& share : SubKeys(kSharesKey)) {
    if (!GvAsciiEqualNoCase(share, wanted)) continue;
    std::string key = std::string(kSharesKey) + "\\" + share;
    std::string path = TextValue(key, "Path");
    std::string remark = TextValue(key, "Remark");
    Block block;
    auto* info = Block::Make<SHARE_INFO_2>(1, TextBytes({share, path, remark}), &block);
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    info->shi2_netname = block.Text(share);
    info->shi2_type = STYPE_DISKTREE;
    info->shi2_remark = block.Text(remark);
    info->shi2_max_uses = 0xFFFFFFFFu;
    info->shi2_path = block.Text(path);
    info->shi2_passwd = nullptr;
    *bufptr = block.Release();
    return NERR_Success;
  }
  return NERR_NetNameNotFound;
}

// Answers for this computer's own domain only; a null or empty domain name means that domain. A
// workgroup, a missing primary controller and any other domain all give NERR_DCNotFound.
NET_API_STATUS NetGetDCName(LPCSTR servername, LPCSTR domainname, LPBYTE* bufptr) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  DomainFacts domain = Domain();
  if (domain.name.empty() || domain.primary.empty()) return NERR_DCNotFound;
  if (domainname && *domainname && !GvAsciiEqualNoCase(domainname, domain.name)) return NERR_DCNotFound;
  *bufptr = TextBlock("\\\\" + domain.primary);
  return *bufptr ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY;
}

// Unlike NetGetDCName, this accepts a backup controller and also answers for trusted domains.
NET_API_STATUS NetGetAnyDCName(LPCSTR servername, LPCSTR domainname, LPBYTE* bufptr) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  DomainFacts domain = Domain();
  std::string wanted = domainname && *domainname ? domainname : domain.name;
  // Trusted domains are consulted only when this computer is itself in a domain, so a workgroup
  // computer gets this error whatever name it asks for.
  if (domain.name.empty()) return ERROR_NO_SUCH_DOMAIN;
  std::string controller;
  if (GvAsciiEqualNoCase(wanted, domain.name)) {
    // The primary is preferred and the first backup stands in when none is set. With neither,
    // controller stays empty and the call ends in ERROR_NO_SUCH_DOMAIN.
    controller = domain.primary.empty() && !domain.backups.empty() ? domain.backups[0] : domain.primary;
  } else {
    for (const std::string& trusted : SubKeys(kTrustedKey)) {
      if (GvAsciiEqualNoCase(trusted, wanted)) {
        controller = Upper(Bare(TextValue(std::string(kTrustedKey) + "\\" + trusted, "Controller").c_str()));
        // A trusted domain that is listed but has no controller is told apart from an unknown
        // domain, which gets ERROR_NO_SUCH_DOMAIN below.
        if (controller.empty()) return NERR_DCNotFound;
      }
    }
  }
  if (controller.empty()) return ERROR_NO_SUCH_DOMAIN;
  *bufptr = TextBlock("\\\\" + controller);
  return *bufptr ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY;
}

// Lists either domains or computers, depending on the SV_TYPE_DOMAIN_ENUM bit in servertype. The
// full list is built first and then cut to the preferred length, so totalentries can report what
// was left out.
NET_API_STATUS NetServerEnum(LPCSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                             LPDWORD totalentries, DWORD servertype, LPCSTR domainname, LPDWORD resume_handle) {
  if (!bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = *totalentries = 0;
  if (level != 101) return ERROR_INVALID_LEVEL;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  DomainFacts domain = Domain();
  std::vector<std::string> names;
  std::vector<DWORD> types;
  // The first entry with a name wins, without regard to case. This computer and its domain are
  // added before the registry lists, so a repeated listing there does not replace them.
  auto add = [&](const std::string& name, DWORD type) {
    for (const std::string& n : names) {
      if (GvAsciiEqualNoCase(n, name)) return;
    }
    names.push_back(Upper(name));
    types.push_back(type);
  };
  if (servertype & SV_TYPE_DOMAIN_ENUM) {
    if (!domain.name.empty()) add(domain.name, SV_TYPE_DOMAIN_ENUM);
    for (const std::string& d : SubKeys(kTrustedKey)) add(d, SV_TYPE_DOMAIN_ENUM);
    for (const std::string& d : SubKeys(kDomainsKey)) add(d, SV_TYPE_DOMAIN_ENUM);
  } else {
    // The computers of the named domain, or of this computer's own.
    std::string wanted = domainname && *domainname ? Upper(domainname) : domain.name;
    // This computer is offered even if it has no entry of its own under the computers key.
    if (GvAsciiEqualNoCase(wanted, domain.name)) {
      DWORD type = ServerType(Upper(ThisComputer()), domain);
      if (type & servertype) add(ThisComputer(), type);
    }
    for (const std::string& c : SubKeys(kComputersKey)) {
      std::string own = Upper(TextValue(std::string(kComputersKey) + "\\" + c, "Domain"));
      DomainFacts facts = domain;
      // A computer without a Domain value counts as part of this computer's domain. One in another
      // domain gets facts without controllers, since those known here belong to our own: with our
      // domain HQ and a computer set to SALES, a request for SALES lists it as a plain member.
      if (!own.empty() && !GvAsciiEqualNoCase(own, domain.name)) facts = DomainFacts{own, "", {}};
      if (!GvAsciiEqualNoCase(facts.name, wanted)) continue;
      DWORD type = ServerType(Upper(c), facts);
      if (type & servertype) add(c, type);
    }
  }
  // The list can't be resumed; a caller that gets ERROR_MORE_DATA has to ask again with a larger
  // length.
  if (resume_handle) *resume_handle = 0;
  // As many entries as fit the preferred length; ERROR_MORE_DATA with
  // those when some are left out.
  size_t fit = names.size();
  if (prefmaxlen != MAX_PREFERRED_LENGTH) {
    size_t used = 0;
    for (fit = 0; fit < names.size(); ++fit) {
      // The 2 covers the terminators of the name and of the empty comment. If a limit is one
      // record plus 20 bytes and two names have 8 characters each, the first needs a record plus
      // 10 and fits, the second exceeds the limit, and one of two entries is returned with
      // ERROR_MORE_DATA. A limit too small for the first entry returns none.
      used += sizeof(SERVER_INFO_101) + names[fit].size() + 2;
      if (used > prefmaxlen) break;
    }
  }
  // Taken before the resize, which would otherwise hide the entries left out.
  DWORD total = static_cast<DWORD>(names.size());
  names.resize(fit);
  types.resize(fit);
  NET_API_STATUS rc = ServerInfo101(names, types, bufptr);
  if (rc != NERR_Success) return rc;
  *entriesread = static_cast<DWORD>(fit);
  *totalentries = total;
  return fit < total ? ERROR_MORE_DATA : NERR_Success;
}

NET_API_STATUS NetServerGetInfo(LPCSTR servername, DWORD level, LPBYTE* bufptr) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 101) return ERROR_INVALID_LEVEL;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  return ServerInfo101({server}, {ServerType(server, Domain())}, bufptr);
}

NET_API_STATUS NetWkstaGetInfo(LPCSTR servername, DWORD level, LPBYTE* bufptr) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 100) return ERROR_INVALID_LEVEL;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  DomainFacts domain = Domain();
  // The group field is never left empty: outside a domain a fixed workgroup name is reported.
  std::string group = domain.name.empty() ? "WORKGROUP" : domain.name;
  Block block;
  auto* info = Block::Make<WKSTA_INFO_100>(1, TextBytes({server, group}), &block);
  if (!info) return ERROR_NOT_ENOUGH_MEMORY;
  info->wki100_platform_id = PLATFORM_ID_NT;
  info->wki100_computername = block.Text(server);
  info->wki100_langroup = block.Text(group);
  info->wki100_ver_major = 4;
  info->wki100_ver_minor = 0;
  *bufptr = block.Release();
  return NERR_Success;
}

NET_API_STATUS NetUserModalsGet(LPCSTR servername, DWORD level, LPBYTE* bufptr) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 2) return ERROR_INVALID_LEVEL;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  DomainFacts domain = Domain();
  bool controller = ServerType(server, domain) & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL);
  // A domain controller reports the domain as the home of its accounts; any other computer reports
  // itself.
  std::string name = controller ? domain.name : server;
  Block block;
  auto* info = Block::Make<USER_MODALS_INFO_2>(1, name.size() + 1, &block);
  if (!info) return ERROR_NOT_ENOUGH_MEMORY;
  info->usrmod2_domain_name = block.Text(name);
  info->usrmod2_domain_id = nullptr;
  *bufptr = block.Release();
  return NERR_Success;
}

NET_API_STATUS NetUserGetInfo(LPCSTR servername, LPCSTR username, DWORD level, LPBYTE* bufptr) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (!username) return ERROR_INVALID_PARAMETER;
  if (level != 0) return ERROR_INVALID_LEVEL;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  if (username[0] == '\0') return NERR_UserNotFound;
  passwd entry{};
  std::vector<char> scratch;
  if (DWORD rc = gvwin32::NssLookup(::getpwnam_r, username, &entry, &scratch)) {
    return rc == ERROR_NONE_MAPPED ? NERR_UserNotFound : rc;
  }
  // Copied from the entry, whose strings lie in scratch. The result carries the name as NSS
  // returns it, not as the caller typed it.
  std::string name = entry.pw_name;
  Block block;
  auto* info = Block::Make<USER_INFO_0>(1, name.size() + 1, &block);
  if (!info) return ERROR_NOT_ENOUGH_MEMORY;
  info->usri0_name = block.Text(name);
  *bufptr = block.Release();
  return NERR_Success;
}

NET_API_STATUS NetQueryDisplayInformation(LPCSTR servername, DWORD level, DWORD index, DWORD requested,
                                          DWORD preferred, LPDWORD returned, LPVOID* buffer) {
  if (!returned || !buffer) return ERROR_INVALID_PARAMETER;
  *returned = 0;
  *buffer = nullptr;
  if (level != 1 && level != 3) return ERROR_INVALID_LEVEL;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  std::vector<Account> accounts = level == 1 ? Users() : Groups();
  // An index past the end is clamped, so such a call succeeds with no records instead of failing.
  size_t first = std::min<size_t>(index, accounts.size());
  size_t record = level == 1 ? sizeof(NET_DISPLAY_USER) : sizeof(NET_DISPLAY_GROUP);
  size_t count = 0, bytes = 0, text = 0;
  // A request for 0 entries is treated as 1, so a caller that loops on ERROR_MORE_DATA moves
  // forward.
  while (first + count < accounts.size() && count < std::max<DWORD>(requested, 1)) {
    const Account& a = accounts[first + count];
    // The 3 counts the terminators of the name, the full name and the empty comment. For groups
    // the full name is empty and not written, so a byte stays spare.
    size_t need = record + a.name.size() + a.full_name.size() + 3;
    // The first record is taken even if it exceeds the preferred size, since a caller could
    // otherwise never get past it.
    if (count > 0 && bytes + need > preferred) break;
    bytes += need;
    text += a.name.size() + a.full_name.size() + 3;
    ++count;
  }
  Block block;
  if (level == 1) {
    auto* users = Block::Make<NET_DISPLAY_USER>(count, text, &block);
    if (!users) return ERROR_NOT_ENOUGH_MEMORY;
    for (size_t i = 0; i < count; ++i) {
      const Account& a = accounts[first + i];
      users[i].usri1_name = block.Text(a.name);
      users[i].usri1_comment = block.Text("");
      users[i].usri1_flags = 0x0201;  // a normal account, with a logon script flag as the platform sets
      users[i].usri1_full_name = block.Text(a.full_name);
      users[i].usri1_user_id = a.id;
      // The index to pass in to continue after this record. With five accounts, index 0 and two
      // requested, the records carry 1 and 2 and the call gives ERROR_MORE_DATA; the next call
      // starts at index 2.
      users[i].usri1_next_index = static_cast<DWORD>(first + i + 1);
    }
  } else {
    auto* groups = Block::Make<NET_DISPLAY_GROUP>(count, text, &block);
    if (!groups) return ERROR_NOT_ENOUGH_MEMORY;
    for (size_t i = 0; i < count; ++i) {
      const Account& a = accounts[first + i];
      groups[i].grpi3_name = block.Text(a.name);
      groups[i].grpi3_comment = block.Text("");
      groups[i].grpi3_group_id = a.id;
      groups[i].grpi3_attributes = 0x7;  // mandatory, enabled by default, enabled
      groups[i].grpi3_next_index = static_cast<DWORD>(first + i + 1);
    }
  }
  *returned = static_cast<DWORD>(count);
  *buffer = block.Release();
  return first + count < accounts.size() ? ERROR_MORE_DATA : NERR_Success;
}

NET_API_STATUS NetLocalGroupEnum(LPCSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 LPDWORD entriesread, LPDWORD totalentries, DWORD_PTR* resumehandle) {
  if (!bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = *totalentries = 0;
  if (level != 0) return ERROR_INVALID_LEVEL;
  std::string server;
  if (!ServerOf(servername, &server)) return ERROR_BAD_NETPATH;
  const std::vector<std::string> names = {"Administrators"};
  // The resume handle is a position in the list, clamped to its size; without one the list starts
  // at the beginning.
  size_t first = resumehandle ? std::min<size_t>(*resumehandle, names.size()) : 0;
  size_t count = 0, bytes = 0;
  while (first + count < names.size()) {
    size_t need = sizeof(LOCALGROUP_INFO_0) + names[first + count].size() + 1;
    if (count > 0 && bytes + need > prefmaxlen) break;
    bytes += need;
    ++count;
  }
  Block block;
  // bytes counts the records as well as the names, so it is more than enough as room for text.
  auto* info = Block::Make<LOCALGROUP_INFO_0>(count, bytes, &block);
  if (!info) return ERROR_NOT_ENOUGH_MEMORY;
  for (size_t i = 0; i < count; ++i) info[i].lgrpi0_name = block.Text(names[first + i]);
  *bufptr = block.Release();
  *entriesread = static_cast<DWORD>(count);
  *totalentries = static_cast<DWORD>(names.size());
  bool more = first + count < names.size();
  // Reset to 0 once the list is finished, so reusing the handle starts over.
  if (resumehandle) *resumehandle = more ? first + count : 0;
  return more ? ERROR_MORE_DATA : NERR_Success;
}

// Accepts more than ServerOf does: controllers of this computer's domain and of trusted domains
// count as known even without an entry under the computers key.
bool GvIsKnownComputer(const char* server) {
  std::string name;
  if (ServerOf(server, &name)) return true;
  std::string bare = Bare(server);
  DomainFacts domain = Domain();
  if (!domain.primary.empty() && GvAsciiEqualNoCase(bare, domain.primary)) return true;
  for (const std::string& backup : domain.backups) {
    if (GvAsciiEqualNoCase(bare, backup)) return true;
  }
  for (const std::string& trusted : SubKeys(kTrustedKey)) {
    std::string controller = Bare(TextValue(std::string(kTrustedKey) + "\\" + trusted, "Controller").c_str());
    if (!controller.empty() && GvAsciiEqualNoCase(bare, controller)) return true;
  }
  return false;
}

// Takes a group name or "#" with a decimal id, as in "#100". A lone "#" is too short for the id
// form and is looked up as a name. gid is written only on success.
DWORD GvFindGroup(const std::string& group, gid_t* gid) {
  if (group.size() > 1 && group[0] == '#') {
    // At most ten digits may follow the "#", so the conversion below can't overflow its 64 bits.
    if (group.find_first_not_of("0123456789", 1) != std::string::npos || group.size() > 11) return ERROR_NO_SUCH_GROUP;
    unsigned long long value = std::strtoull(group.c_str() + 1, nullptr, 10);
    // 4294967294 is the highest id accepted; 4294967295 is (gid_t)-1, which system calls use to
    // mean no group.
    if (value > 0xFFFFFFFEull) return ERROR_NO_SUCH_GROUP;
    ::group entry{};
    std::vector<char> buffer;
    DWORD rc = gvwin32::NssLookup(::getgrgid_r, static_cast<gid_t>(value), &entry, &buffer);
    if (rc == ERROR_SUCCESS) *gid = entry.gr_gid;
    return rc == ERROR_NONE_MAPPED ? ERROR_NO_SUCH_GROUP : rc;
  }
  if (group.empty()) return ERROR_NO_SUCH_GROUP;
  ::group entry{};
  std::vector<char> buffer;
  DWORD rc = gvwin32::NssLookup(::getgrnam_r, group.c_str(), &entry, &buffer);
  if (rc == ERROR_SUCCESS) *gid = entry.gr_gid;
  return rc == ERROR_NONE_MAPPED ? ERROR_NO_SUCH_GROUP : rc;
}

// Sets the administrators' group from the registry. On any error it returns before
// GvSetAdministratorsGid, so the earlier setting stays in force.
DWORD GvConfigureAdministrators() {
  std::string name = TextValue("SECURITY", "AdministratorsGroup");
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  std::optional<gid_t> gid;
  if (name[0] == '#') {
    char* end = nullptr;
    unsigned long value = std::strtoul(name.c_str() + 1, &end, 10);
    // An id is taken without asking NSS, so it need not belong to a listed group. Trailing
    // characters or a lone "#" leave gid unset and give ERROR_NO_SUCH_GROUP.
    if (end && *end == '\0' && name.size() > 1) gid = static_cast<gid_t>(value);
  } else {
    gid_t found = 0;
    if (DWORD rc = GvFindGroup(name, &found)) return rc;
    gid = found;
  }
  if (!gid) return ERROR_NO_SUCH_GROUP;
  GvSetAdministratorsGid(gid);
  return ERROR_SUCCESS;
}
