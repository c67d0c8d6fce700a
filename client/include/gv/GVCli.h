// GVCli: the client end of the request pipe. One object talks to one quota
// server at a time over one pipe handle, one request after the other: each
// member writes the 12-byte header {code, 0, parameter} and the body record
// of its request code, reads the reply record (or one element of a reply
// stream) and returns its status word. The pipe opens at the first request
// and stays open; the server keeps the enumeration cursors of the
// connection. Disconnect (also run by the destructor) ends the connection.
//
// Results are u32 Win32 codes: 0, the reply's status word, or the error of
// the failed step. A reply of another size than its record is never taken
// for a reply: the connection is dropped (the session is out of step) and
// the result is ERROR_MORE_DATA for a longer reply (the platform's answer,
// which callers read as a version mismatch), ERROR_INVALID_DATA for a
// shorter one, ERROR_BROKEN_PIPE for an empty one; nothing of it reaches the
// caller's records. Any failed write or read (a server gone, or silent past
// the platform's pipe wait limit) drops the connection too, so the next
// request opens a new one.
// A name, path, device or owner given to a request that does not fit its
// field is never cut (a cut name would name another folder, owner or file):
// the request is refused with ERROR_FILENAME_EXCED_RANGE and nothing is
// sent (DoesObjectExist answers 0). Likewise an object name (device and
// path) longer than a quota record holds (gv/TextFit.h).
// Texts from the wire are closed inside their fields before they are handed
// on, and every text copied to a caller's buffer is cut to the buffer widths
// named below, at a character boundary.
//
// Not safe for concurrent use: one handle and one header buffer serve every
// request. Each thread uses its own object, or the callers serialise calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "gv/ServerCommunication.h"
#include "hc/list_mgr.h"

namespace gv {

// What a client says of a quota server it cannot reach (one "%s": the
// computer's name).
inline constexpr char kServerNotRunningFormat[] =
    "Unable to retrieve data from server %s.\nEither GVServer is not running or the GVDriver is not\ninstalled.  "
    "Consult the System Administrator.";

class GVCli {
 public:
  static constexpr size_t kPipeNameSize = 260;
  static constexpr uint32_t kHeaderLength = sizeof(GVServerCommunicationBoolRec);
  // Widths of the caller's buffers for the texts a reply hands back.
  static constexpr size_t kPathOutSize = 100;    // codes 13 and 14
  static constexpr size_t kDeviceListSize = 260; // code 16
  static constexpr size_t kUserNameSize = 260;   // code 24
  // Times a busy server is waited for before ERROR_PIPE_BUSY is given up.
  static constexpr int kBusyRetries = 10;

  // Bound to the local machine ("."); opens nothing.
  GVCli();
  // Disconnect.
  ~GVCli();
  GVCli(const GVCli&) = delete;
  GVCli& operator=(const GVCli&) = delete;

  // Binds the object to a server: pipe name "\\<server>\pipe\GVServerNamedPipe"
  // (null: the local machine); clears the no-disconnect flag. Opens nothing
  // and leaves an open pipe in use. Returns 0, or ERROR_INVALID_NAME for an
  // empty name, a name holding "\" or "/", or one too long for the pipe
  // name; every later open then fails with ERROR_INVALID_NAME.
  uint32_t Connect(const char* server);

  // Opens the pipe unless a handle is held that the server still serves. A
  // busy server is waited for, at most kBusyRetries times; returns 0 or the
  // open error (ERROR_PIPE_BUSY when every wait ended busy). Only a server
  // that runs as root or as the service account is talked to: the open
  // checks the socket's owner and the server's credentials (for another
  // computer the far side's "gvmachine pipe-connect" checks them there) and
  // gives ERROR_ACCESS_DENIED for any other, which is returned at once.
  uint32_t CreateGVPipe();
  // True when result is ERROR_FILE_NOT_FOUND and this object's server cannot
  // be reached now: no connection the server still serves is held and a new
  // one cannot be opened. The server answers "not found" (2) for an object
  // or entry it does not hold, and the open fails with the same 2 when the
  // request pipe is gone (the server stopped); this tells the two apart. A
  // 2 the server answered leaves the connection open, so this costs no
  // request then.
  bool ServerUnreachable(uint32_t result);
  // The text for a server that cannot be reached, the console's and the
  // tools' alike: kServerNotRunningFormat with the computer's name; with
  // one_line its line breaks become blanks (for a command line's message).
  static std::string ServerNotRunningText(const char* computer, bool one_line = false);
  // How many connections this object has opened so far. A caller that keeps
  // what the server told it notes the count; a different count later means
  // the session was made again (the server restarted, or ended the
  // session), and what the old session said may be out of date.
  uint64_t Sessions() const { return _ullSessions; }

  // Code 0: next record of the machine-wide walk. 8 for a null record.
  // With 206 or 123 (an entry whose names no record holds; the walk goes on
  // after it) the record names that entry in its mapped name only.
  uint32_t Get(GravonelDbRec* record);
  // Code 1: next base record of the machine-wide walk; option in the
  // header's parameter. 8 for a null record.
  uint32_t Get(GravonelBaseDbRec* record, int option);
  // Code 2: next entry of the object device + path (repeated calls walk its
  // entries until 259). 8 for a null record.
  uint32_t Get(GravonelDbRec* record, const char* device, const char* path, int option);
  // Code 3: as code 2 with base records. 8 for a null record.
  uint32_t Get(GravonelBaseDbRec* record, const char* device, const char* path, int option);
  // Code 4: the entry of one owner. 8 for a null record.
  uint32_t Get(GravonelDbRec* record, const char* device, const char* path, const char* owner, int option);
  // Code 23: the base record of one owner's entry. 8 for a null record.
  uint32_t Get(GravonelBaseDbRec* record, const char* device, const char* path, const char* owner);

  // Code 25: the quota whose policy record id is id (the filter's entry
  // that keeps it, wherever its folder is named now, merged with that
  // record). 2 when no entry of the filter keeps the id (the quota is
  // gone); 87 for id 0 or one past 65,535; 8 for a null record.
  uint32_t GetById(GravonelDbRec* record, uint32_t id);

  // Code 5: deletes every entry and policy record of the object.
  uint32_t Delete(const char* device, const char* path);
  // Code 6: deletes one owner's entry.
  uint32_t Delete(const char* device, const char* path, const char* owner);
  // Code 26: the quota folder's removal told by the filter: deletes the
  // policy record with id id, only when no entry of the filter keeps that
  // id any more, and the records of its last name that no entry keeps
  // (never an entry, never a record an entry keeps). For id 0 (a quota of
  // before record ids) only the records named device + path that no entry
  // keeps. 0 when a record was deleted; 2 when there was none to delete;
  // 183 (ERROR_ALREADY_EXISTS) when an entry still keeps the id (nothing
  // deleted); 1314 for a caller who may not change quotas.
  uint32_t DeleteById(uint32_t id, const char* device, const char* path);
  // Code 7: stores the record; on status 0 the record id, both times, the
  // last owner who modified, the mapped name and the attribute word of the
  // reply are copied into it. ERROR_INVALID_PARAMETER for a null record.
  uint32_t Save(GravonelDbRec* record, int option);
  // Code 8.
  uint32_t Rename(const char* oldDevice, const char* oldPath, const char* newDevice, const char* newPath);
  // Code 9: the reply's value word (non-zero: the object has quotas), or the
  // open, write or read error, which a caller must not take for an answer.
  int DoesObjectExist(const char* name);
  // Code 10: resets the server's enumeration cursors; no reply.
  void EndContext();
  // Code 11, a stream: users and groups of a domain (record value 1) or a
  // server (0) named in the caller's record. *first starts at 1; the first
  // call sends the request and sets it to 0. Each call reads one element
  // into the record: 0 while elements come, then the end status (259).
  // ERROR_INVALID_PARAMETER for a null record or flag, or for *first 0 when
  // no stream of this code is under way (after its end, or after another
  // request). Any other request before the end drops the connection, so the
  // stream's rest is never taken for its reply.
  uint32_t GetAllUsers(GVServerCommunicationUserRec* record, int* first);
  // Code 12 (unless the no-disconnect flag is set), then closes the pipe.
  // Opens the pipe first when it is not open, so the server learns that the
  // connection ends.
  void Disconnect();
  // Code 13: the local path (kPathOutSize bytes), volume size and not-NTFS
  // flag of an object name, copied whenever a whole reply came, whatever its
  // status. The int is not sent. Null outputs are skipped.
  uint32_t ParseObjectName(const char* name, int unused, char* localPath, uint64_t* volumeSize, int* notNtfs);
  // Code 14: the NT device and the path after the colon of "X:\path" into
  // device and path (kPathOutSize bytes each), copied whenever a whole reply
  // came. Null outputs are skipped.
  uint32_t ParseDeviceFile(char* device, char* path, const char* name);
  // Code 15: appends a new copy of every pending state change to list (key
  // 0); the list owns them (freed with operator delete). Returns the end
  // status (259 when all were fetched), 8 when a copy cannot be allocated
  // (those appended stay), ERROR_INVALID_PARAMETER for a null list, or the
  // read error.
  uint32_t GetStateChanged(hc::list_mgr* list);
  // Code 16: the server's drive roots ("C:\", each closed by a zero byte,
  // then one more) into buffer, whose size must be kDeviceListSize (else
  // ERROR_BAD_LENGTH, nothing sent). A status that is the length of the list
  // the reply carries gives 0; status 0 (no drives) gives 234; any other
  // status is the server's error and is returned, the buffer left as it was.
  uint32_t GetDevices(char* buffer, int size);
  // Code 17, a stream: the entries of a directory, one per call into record
  // (as GetAllUsers); ends with the listing's error, normally 18.
  uint32_t GetFiles(const char* directory, GVServerCommunicationFileRec* record, int* first);
  // Code 18: drive type and not-NTFS flag of a path, copied whenever a whole
  // reply came. Null outputs are skipped.
  uint32_t GetDeviceInfo(const char* path, uint32_t* driveType, int* notNtfs);
  // Code 19: the object's usage is counted again.
  uint32_t Scan(const char* device, const char* path);
  // Code 20, a stream: the domains the caller's domain trusts (as
  // GetAllUsers), ending with 259.
  uint32_t GetDomains(GVServerCommunicationUserRec* record, int* first);
  // Code 21: on status 0 the product properties into the seven buffers, each
  // at least its field's width (GVServerCommunicationPropertiesRec sizes:
  // 8, 8, 20, 80, 80, 30, 260). Null buffers are skipped.
  uint32_t GetProperties(char* currentVersion, char* releaseBuild, char* productType, char* registeredOwner,
                         char* registeredOrganization, char* reserved, char* productDirectory);
  // Code 22: 0 when machine is a primary or backup controller of domain, 5
  // when not, or the error.
  uint32_t IsMachinePDCBDCofDomain(const char* machine, const char* domain);
  // Code 24: on status 0 the caller's "DOMAIN\user" into name
  // (kUserNameSize bytes) and 1 into isAdmin when the caller is an
  // administrator, else 0. ERROR_INVALID_PARAMETER for a null name.
  uint32_t UserInfo(char* name, int& isAdmin);
  // The system message text of code into buffer (size bytes); for
  // ERROR_BADDB, the quota server's answer when its policy database cannot
  // be used, a text naming that database; for ERROR_DIRECTORY, its refusal
  // of a quota on a file, that a quota applies to a folder. Returns the text's length, 0 when
  // there is none or it does not fit (buffer then empty), or
  // ERROR_INVALID_PARAMETER for a null buffer or a size below 1.
  static uint32_t CvtErrorCodeToMsg(uint32_t code, char* buffer, int size);

  // The pipe name in use (tests and diagnostics). Belongs to the object.
  const char* GetPipeName() const { return _acPipeName; }

 private:
  uint32_t SendRequest(uint32_t code, uint32_t parameter, const void* body, uint32_t bodySize);
  uint32_t WriteHeader(uint32_t code, uint32_t parameter);
  uint32_t WriteMessage(const void* buffer, uint32_t size);
  uint32_t ReadReply(void* reply, uint32_t size);
  uint32_t Transact(uint32_t code, uint32_t parameter, const void* body, uint32_t bodySize, void* reply,
                    uint32_t replySize);
  uint32_t StreamNext(uint32_t code, const void* body, uint32_t bodySize, int* first,
                      GVServerCommunicationRec* element, uint32_t elementSize);
  void DropPipe();

  void* _hPipe;                                     // none until the first request opens the pipe
  char _acPipeName[kPipeNameSize];                  // "\\%s\pipe\GVServerNamedPipe"
  GVServerCommunicationBoolRec _clHeader;           // the request header; short replies are read into it
  GVServerCommunicationUserRec _clScratchUser;      // cleared by the constructor, otherwise unused
  uint32_t _uiHeaderLength;                         // always 12
  uint32_t _uiNoDisconnect;                         // set: Disconnect sends no code 12
  uint32_t _uiStreamCode;                           // the stream whose end is still unread, or kNoStream
  uint64_t _ullSessions = 0;                        // connections opened so far

  static constexpr uint32_t kNoStream = 0xFFFFFFFFu;
};

// Code given for a device-list buffer of the wrong size (ERROR_BAD_LENGTH).
inline constexpr uint32_t kGVCliBadLength = 24;

}  // namespace gv
