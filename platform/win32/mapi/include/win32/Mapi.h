// Simple MAPI as the system uses it: log on to a mail profile, resolve
// recipient names, send a message with attached files, free what the library
// handed out. On Linux this is our library libgvmapi.so, loaded at run time
// (dlopen) where the system loads the platform's mail library; it sends with
// SMTP. A profile name maps to the registry key
// HKLM\SYSTEM\Mail\Profiles\<name> with the values
//   "ServerUrl"    smtp://host:port or smtps://host:port (required)
//   "Sender"       the envelope and From address (required)
//   "User"         the SMTP login, if the server wants one
//   "PasswordFile" a file holding the SMTP password on its first line; it
//                  must be a regular file owned by root and readable by its
//                  owner only, or it is refused (no password is ever kept in
//                  the registry)
//   "CaFile"       a file of certificates to trust for the server's TLS, in
//                  place of the system's (a site's own authority)
//   "AddressBook"  a text file of "display name = address" lines; a name
//                  that is not in it resolves only when it is itself a mail
//                  address
// The entry points are safe across threads; sessions live until logoff or
// the end of the process (the library is never unloaded once loaded).
#pragma once

#include <cstddef>

#include "win32/Types.h"

// A session handle; 0 is none.
using LHANDLE = ULONG;
using FLAGS = ULONG;

// Results.
constexpr ULONG SUCCESS_SUCCESS = 0;
constexpr ULONG MAPI_USER_ABORT = 1;
constexpr ULONG MAPI_E_FAILURE = 2;
constexpr ULONG MAPI_E_LOGIN_FAILURE = 3;
constexpr ULONG MAPI_E_INSUFFICIENT_MEMORY = 5;
constexpr ULONG MAPI_E_ATTACHMENT_NOT_FOUND = 11;
constexpr ULONG MAPI_E_ATTACHMENT_OPEN_FAILURE = 12;
constexpr ULONG MAPI_E_UNKNOWN_RECIPIENT = 14;
constexpr ULONG MAPI_E_BAD_RECIPTYPE = 15;
constexpr ULONG MAPI_E_INVALID_SESSION = 19;
constexpr ULONG MAPI_E_AMBIGUOUS_RECIPIENT = 21;
constexpr ULONG MAPI_E_INVALID_MESSAGE = 22;
constexpr ULONG MAPI_E_INVALID_RECIPS = 25;
constexpr ULONG MAPI_E_NOT_SUPPORTED = 26;

// Recipient classes.
constexpr ULONG MAPI_ORIG = 0;
constexpr ULONG MAPI_TO = 1;
constexpr ULONG MAPI_CC = 2;
constexpr ULONG MAPI_BCC = 3;

// Flags (user-interface flags are accepted and ignored: there is no UI).
constexpr FLAGS MAPI_LOGON_UI = 0x1;
constexpr FLAGS MAPI_NEW_SESSION = 0x2;
constexpr FLAGS MAPI_DIALOG = 0x8;

// One recipient. Entry ids given out by MAPIResolveName are the address.
struct MapiRecipDesc {
  ULONG ulReserved;
  ULONG ulRecipClass;   // MAPI_ORIG, MAPI_TO, MAPI_CC or MAPI_BCC
  LPSTR lpszName;       // display name
  LPSTR lpszAddress;    // "SMTP:user@host", or none
  ULONG ulEIDSize;
  LPVOID lpEntryID;
};

// One attached file.
struct MapiFileDesc {
  ULONG ulReserved;
  ULONG flFlags;
  ULONG nPosition;      // place in the note text; (ULONG)-1 for none
  LPSTR lpszPathName;   // the file to send
  LPSTR lpszFileName;   // name shown to the receiver; none = the path's own
  LPVOID lpFileType;
};

// One message.
struct MapiMessage {
  ULONG ulReserved;
  LPSTR lpszSubject;
  LPSTR lpszNoteText;
  LPSTR lpszMessageType;
  LPSTR lpszDateReceived;
  LPSTR lpszConversationID;
  FLAGS flFlags;
  MapiRecipDesc* lpOriginator;
  ULONG nRecipCount;
  MapiRecipDesc* lpRecips;
  ULONG nFileCount;
  MapiFileDesc* lpFiles;
};

extern "C" {

// Opens a session on the profile lpszProfileName. lpszPassword, when not
// empty, is the SMTP password for this session (kept in memory only).
// Returns SUCCESS_SUCCESS with *lplhSession set, MAPI_E_LOGIN_FAILURE when
// the profile is missing or unusable, MAPI_E_INSUFFICIENT_MEMORY.
ULONG MAPILogon(ULONG_PTR ulUIParam, LPSTR lpszProfileName, LPSTR lpszPassword, FLAGS flFlags,
                ULONG ulReserved, LHANDLE* lplhSession);

// Ends a session. MAPI_E_INVALID_SESSION for an unknown handle.
ULONG MAPILogoff(LHANDLE lhSession, ULONG_PTR ulUIParam, FLAGS flFlags, ULONG ulReserved);

// Sends lpMessage over the session's SMTP server: every recipient of class
// To, CC or BCC, the subject, the note text and the attached files.
// Returns SUCCESS_SUCCESS, MAPI_E_INVALID_SESSION, MAPI_E_INVALID_RECIPS (no
// recipient), MAPI_E_UNKNOWN_RECIPIENT (a recipient without a usable
// address), MAPI_E_BAD_RECIPTYPE, MAPI_E_ATTACHMENT_NOT_FOUND or
// MAPI_E_ATTACHMENT_OPEN_FAILURE, MAPI_E_FAILURE (the server refused or
// could not be reached).
ULONG MAPISendMail(LHANDLE lhSession, ULONG_PTR ulUIParam, MapiMessage* lpMessage,
                   FLAGS flFlags, ULONG ulReserved);

// Resolves a display name or an address to one recipient of class MAPI_TO.
// On SUCCESS_SUCCESS *lppRecip is a block owned by the caller, to be given
// back with MAPIFreeBuffer. MAPI_E_UNKNOWN_RECIPIENT when the name is neither
// in the session's address book nor a mail address, MAPI_E_AMBIGUOUS_RECIPIENT
// when it names more than one entry, MAPI_E_INVALID_SESSION.
ULONG MAPIResolveName(LHANDLE lhSession, ULONG_PTR ulUIParam, LPSTR lpszName, FLAGS flFlags,
                      ULONG ulReserved, MapiRecipDesc** lppRecip);

// The address dialog; there is no user interface: MAPI_E_NOT_SUPPORTED.
ULONG MAPIAddress(LHANDLE lhSession, ULONG_PTR ulUIParam, LPSTR lpszCaption, ULONG nEditFields,
                  LPSTR lpszLabels, ULONG nRecips, MapiRecipDesc* lpRecips, FLAGS flFlags,
                  ULONG ulReserved, ULONG* lpnNewRecips, MapiRecipDesc** lppNewRecips);

// Frees a block handed out by this library; null is allowed.
ULONG MAPIFreeBuffer(LPVOID pv);

// Not part of Simple MAPI: the cause of this thread's last failed MAPILogon
// or MAPISendMail (what is wrong with the profile, the connection error, or
// the server's answer to a refused command); "" after a success or when
// the library knows no more than the result code. Valid until the thread's
// next call.
const char* GvMapiLastError();

}  // extern "C"

// The entry points' types, for callers that look them up at run time.
using LPMAPILOGON = decltype(&MAPILogon);
using LPMAPILOGOFF = decltype(&MAPILogoff);
using LPMAPISENDMAIL = decltype(&MAPISendMail);
using LPMAPIRESOLVENAME = decltype(&MAPIResolveName);
using LPMAPIADDRESS = decltype(&MAPIAddress);
using LPMAPIFREEBUFFER = decltype(&MAPIFreeBuffer);
using LPGVMAPILASTERROR = decltype(&GvMapiLastError);

// The file name of the library, as the loaders open it.
inline constexpr const char kMapiLibraryName[] = "libgvmapi.so";
