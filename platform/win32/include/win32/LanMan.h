// LAN Manager calls of the user side: shares, domains and their controllers,
// servers, users and groups, answered from NSS and the registry:
//   HKLM\SYSTEM\Network\Shares\<NAME>     values "Path" ("X:\folder"),
//                                         "Remark"
//   HKLM\SYSTEM\Domain                    values "Name" (the domain this
//                                         computer belongs to; none: a
//                                         workgroup computer),
//                                         "PrimaryController" (a computer
//                                         name), "BackupControllers" (names
//                                         parted by ",")
//   HKLM\SYSTEM\Domain\Trusted\<DOMAIN>   a domain this one trusts; value
//                                         "Controller"
//   HKLM\SYSTEM\Network\Domains\<DOMAIN>  a domain the network announces
//                                         (this computer's and the trusted
//                                         ones are announced too)
//   HKLM\SYSTEM\Network\Computers\<NAME>  another computer of the network;
//                                         value "Domain" when it is not in
//                                         this computer's domain
// A server name (with or without "\\") must be this computer or a computer
// of HKLM\SYSTEM\Network\Computers; the accounts of the domain are the one
// directory NSS sees, so every computer of the domain answers from it.
// Users are NSS's users (getpwent), global groups NSS's groups (getgrent),
// the local groups the built-in "Administrators".
//
// Texts are ANSI. Buffers the calls return are one block each, freed with
// NetApiBufferFree. Results are Win32 or NERR_ codes. Safe across threads.
#pragma once

#include <sys/types.h>

#include <string>

#include "win32/Error.h"
#include "win32/Types.h"

using NET_API_STATUS = DWORD;

// NERR_Success, NERR_DCNotFound and the other LAN Manager results are
// win32/Error.h's.
constexpr NET_API_STATUS NERR_NetNameNotFound = 2310;

constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;

constexpr DWORD SV_TYPE_WORKSTATION = 0x00000001;
constexpr DWORD SV_TYPE_SERVER = 0x00000002;
constexpr DWORD SV_TYPE_DOMAIN_CTRL = 0x00000008;
constexpr DWORD SV_TYPE_DOMAIN_BAKCTRL = 0x00000010;
constexpr DWORD SV_TYPE_DOMAIN_MEMBER = 0x00000100;
constexpr DWORD SV_TYPE_NT = 0x00001000;
constexpr DWORD SV_TYPE_SERVER_NT = 0x00008000;
constexpr DWORD SV_TYPE_DOMAIN_ENUM = 0x80000000;
constexpr DWORD PLATFORM_ID_NT = 500;

constexpr DWORD STYPE_DISKTREE = 0;

struct SHARE_INFO_2 {
  LPSTR shi2_netname;
  DWORD shi2_type;
  LPSTR shi2_remark;
  DWORD shi2_permissions;
  DWORD shi2_max_uses;
  DWORD shi2_current_uses;
  LPSTR shi2_path;
  LPSTR shi2_passwd;  // always null: no share password is kept
};

struct SERVER_INFO_101 {
  DWORD sv101_platform_id;
  LPSTR sv101_name;
  DWORD sv101_version_major;
  DWORD sv101_version_minor;
  DWORD sv101_type;
  LPSTR sv101_comment;
};

struct WKSTA_INFO_100 {
  DWORD wki100_platform_id;
  LPSTR wki100_computername;
  LPSTR wki100_langroup;  // the domain, or "WORKGROUP"
  DWORD wki100_ver_major;
  DWORD wki100_ver_minor;
};

struct USER_MODALS_INFO_2 {
  LPSTR usrmod2_domain_name;
  PSID usrmod2_domain_id;  // null: domains have no SIDs of their own here
};

struct USER_INFO_0 {
  LPSTR usri0_name;
};

struct NET_DISPLAY_USER {
  LPSTR usri1_name;
  LPSTR usri1_comment;
  DWORD usri1_flags;
  LPSTR usri1_full_name;
  DWORD usri1_user_id;
  DWORD usri1_next_index;
};

struct NET_DISPLAY_GROUP {
  LPSTR grpi3_name;
  LPSTR grpi3_comment;
  DWORD grpi3_group_id;
  DWORD grpi3_attributes;
  DWORD grpi3_next_index;
};

struct LOCALGROUP_INFO_0 {
  LPSTR lgrpi0_name;
};

// Frees a buffer of these calls (null is allowed). Returns NERR_Success.
NET_API_STATUS NetApiBufferFree(LPVOID Buffer);

// Level 2 information of a share of the server. NERR_NetNameNotFound for a
// share that does not exist, ERROR_INVALID_LEVEL, ERROR_BAD_NETPATH for an
// unknown server.
NET_API_STATUS NetShareGetInfo(LPCSTR servername, LPCSTR netname, DWORD level, LPBYTE* bufptr);

// "\\" and the primary controller of the domain (null or empty: this
// computer's domain). NERR_DCNotFound when the domain is not this
// computer's or has no primary controller, ERROR_BAD_NETPATH.
NET_API_STATUS NetGetDCName(LPCSTR servername, LPCSTR domainname, LPBYTE* bufptr);

// "\\" and a controller of the domain, found through the server's domain:
// its own domain, or a domain it trusts. ERROR_NO_SUCH_DOMAIN for any other
// domain, ERROR_BAD_NETPATH.
NET_API_STATUS NetGetAnyDCName(LPCSTR servername, LPCSTR domainname, LPBYTE* bufptr);

// Level 101 entries of the computers of a domain (servertype without
// SV_TYPE_DOMAIN_ENUM: those of this computer and of Network\Computers whose
// type has a bit of servertype; every computer is SV_TYPE_NT, and
// SV_TYPE_DOMAIN_MEMBER when it is in a domain) or of the announced domains
// (SV_TYPE_DOMAIN_ENUM: each once). A computer of Network\Computers belongs
// to the domain of its value "Domain", else to this computer's; domain null
// or empty names this computer's domain. Entries come at once up to
// prefmaxlen bytes (record and texts each; MAX_PREFERRED_LENGTH: all):
// ERROR_MORE_DATA with the entries that fit when some do not
// (*entriesread < *totalentries), and the buffer to free. resume_handle may
// be null and is set to 0. ERROR_INVALID_LEVEL, ERROR_BAD_NETPATH.
NET_API_STATUS NetServerEnum(LPCSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                             LPDWORD entriesread, LPDWORD totalentries, DWORD servertype, LPCSTR domain,
                             LPDWORD resume_handle);

// Level 101 information of a server: this computer, or one of
// Network\Computers. The type holds SV_TYPE_DOMAIN_CTRL for the domain's
// primary controller and SV_TYPE_DOMAIN_BAKCTRL for a backup controller.
NET_API_STATUS NetServerGetInfo(LPCSTR servername, DWORD level, LPBYTE* bufptr);

// Level 100 information of this computer's workstation.
NET_API_STATUS NetWkstaGetInfo(LPCSTR servername, DWORD level, LPBYTE* bufptr);

// Level 2: the account domain of the server: the domain for a controller of
// it, else the computer's own name.
NET_API_STATUS NetUserModalsGet(LPCSTR servername, DWORD level, LPBYTE* bufptr);

// Level 0 information of a user account of the server (NSS's users).
// NERR_UserNotFound for a name no user has, ERROR_INVALID_LEVEL,
// ERROR_BAD_NETPATH.
NET_API_STATUS NetUserGetInfo(LPCSTR servername, LPCSTR username, DWORD level, LPBYTE* bufptr);

// Level 1 (users, NET_DISPLAY_USER) or 3 (global groups, NET_DISPLAY_GROUP)
// in name order, from Index (0: the first; else an entry's next index) at
// most EntriesRequested entries (and about PreferredMaximumLength bytes,
// at least one entry). ERROR_MORE_DATA when entries remain, NERR_Success
// at the end (*ReturnedEntryCount may be 0), ERROR_INVALID_LEVEL.
NET_API_STATUS NetQueryDisplayInformation(LPCSTR ServerName, DWORD Level, DWORD Index, DWORD EntriesRequested,
                                          DWORD PreferredMaximumLength, LPDWORD ReturnedEntryCount,
                                          LPVOID* SortedBuffer);

// Level 0 names of the local groups of the server, from *resumehandle (may
// be null: from the first); ERROR_MORE_DATA while entries remain beyond
// prefmaxlen, with *resumehandle set to continue.
NET_API_STATUS NetLocalGroupEnum(LPCSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 LPDWORD entriesread, LPDWORD totalentries, DWORD_PTR* resumehandle);

// True when server (with or without its leading backslashes; null, "" and
// "." for this computer) names this computer, a computer of the network
// (HKLM\SYSTEM\Network\Computers) or a controller of this computer's domain
// or of a trusted domain: the computers whose accounts are this computer's.
bool GvIsKnownComputer(const char* server);

// The Linux group that stands for the administrators (S-1-5-32-544), named
// by the value "AdministratorsGroup" of HKLM\SECURITY (a group name, or
// "#" and a gid), applied with GvSetAdministratorsGid. Every process that
// builds tokens (the machine, the services) calls it at start. Returns 0,
// ERROR_FILE_NOT_FOUND when no group is configured (nothing changes),
// ERROR_NO_SUCH_GROUP when NSS does not know the group, or the name
// service's failure when the look-up itself failed (nothing changes).
DWORD GvConfigureAdministrators();

// The gid of a group named by its name or by "#" and its gid, however long
// its member list: ERROR_SUCCESS, ERROR_NO_SUCH_GROUP when the name service
// knows no such group, or its failure (RPC_S_SERVER_UNAVAILABLE,
// ERROR_NOT_ENOUGH_MEMORY) when the look-up itself failed.
DWORD GvFindGroup(const std::string& group, gid_t* gid);
