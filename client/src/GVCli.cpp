#include "gv/GVCli.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "FieldText.h"
#include "gv/TextFit.h"
#include "gvsvc/Text.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/NamedPipe.h"

namespace gv {

namespace {

// Copies a text from the wire (a field of width bytes, not necessarily
// closed) into a caller's buffer of out_size bytes, closed and cut at a
// character boundary. Null out: nothing.
void CopyOut(char* out, size_t out_size, const char* field, size_t width) {
  if (out != nullptr) gvsvc::CopyText(out, out_size, field, width);
}

// The bytes of a drive list ("C:\" NUL "D:\" NUL NUL) before its closing
// empty root, or SIZE_MAX when the text holds no closing empty root.
size_t DriveListLength(const char* list, size_t width) {
  size_t at = 0;
  while (at < width && list[at] != '\0') {
    const void* end = std::memchr(list + at, '\0', width - at);
    if (end == nullptr) return SIZE_MAX;
    at = static_cast<size_t>(static_cast<const char*>(end) - list) + 1;
  }
  return at < width ? at : SIZE_MAX;
}

// Writes one message. Returns 0, the write's error, or ERROR_WRITE_FAULT
// for a short write.
uint32_t PutMessage(HANDLE pipe, const void* buffer, uint32_t size) {
  DWORD written = 0;
  BOOL ok = WriteFile(pipe, buffer, size, &written, nullptr);
  if (ok && written == size) return 0;
  DWORD error = ok ? 0 : GetLastError();
  return error != 0 ? error : ERROR_WRITE_FAULT;
}

// Whether text (null: empty) fits a field of width bytes with its
// terminator. A text that does not is never cut: a cut name would name
// another folder, owner or file.
bool Fits(const char* text, size_t width) { return text == nullptr || std::strlen(text) < width; }

// The body of the requests that name an object (and an owner): path,
// device and owner in their fields. 0, or ERROR_FILENAME_EXCED_RANGE (body
// untouched) when one does not fit.
uint32_t ObjectBody(GVServerCommunicationGenericRec* body, const char* device, const char* path,
                    const char* owner = nullptr) {
  if (!Fits(path, sizeof body->_acPath) || !Fits(device, sizeof body->_acDevice) ||
      !Fits(owner, sizeof body->_acOwner))
    return ERROR_FILENAME_EXCED_RANGE;
  field::Set(body->_acPath, sizeof body->_acPath, path);
  field::Set(body->_acDevice, sizeof body->_acDevice, device);
  field::Set(body->_acOwner, sizeof body->_acOwner, owner);
  return 0;
}

// Whether device + path fits a quota's object name.
bool ObjectNameFits(const char* device, const char* path) {
  return ObjectNameTooLong(device ? device : "", path ? path : "").empty();
}

// A server name that makes a pipe name of this machine's form: not empty,
// no path separators.
bool ServerNameUsable(const char* server) {
  return *server != '\0' && std::strpbrk(server, "\\/") == nullptr;
}

// The error of the exchange, else the status of a record reply; on status 0 the reply's quota record,
// closed, goes to the caller's record.
template <typename Reply, typename Record>
uint32_t TakeRecord(uint32_t error, Reply& reply, Record* record) {
  if (error != 0) return error;
  if (reply._uiStatus == 0) {
    reply.TerminateTexts();
    *record = reply._clRecord;
  }
  return reply._uiStatus;
}

// A record of the machine-wide walk, which also comes for an entry whose
// names no record holds (206, 123): it names that entry in its mapped name,
// so that a listing can say which entry it passes over.
template <typename Reply, typename Record>
uint32_t TakeWalkRecord(uint32_t error, Reply& reply, Record* record) {
  if (error == 0 && (reply._uiStatus == ERROR_FILENAME_EXCED_RANGE || reply._uiStatus == ERROR_INVALID_NAME)) {
    reply.TerminateTexts();
    *record = reply._clRecord;
    return reply._uiStatus;
  }
  return TakeRecord(error, reply, record);
}

// The status of a stream element, which goes closed to the caller's record.
template <typename Element>
uint32_t TakeElement(Element& element, Element* record) {
  element.TerminateTexts();
  *record = element;
  return element._uiStatus;
}

}  // namespace

GVCli::GVCli() : _hPipe(nullptr), _uiHeaderLength(kHeaderLength), _uiNoDisconnect(0), _uiStreamCode(kNoStream) {
  _acPipeName[0] = '\0';
  _clHeader.Clear();
  _clScratchUser.Clear();
  Connect(".");
}

GVCli::~GVCli() { Disconnect(); }

uint32_t GVCli::Connect(const char* server) {
  _uiNoDisconnect = 0;
  if (server == nullptr) server = ".";
  std::memset(_acPipeName, 0, sizeof _acPipeName);
  if (!ServerNameUsable(server)) return ERROR_INVALID_NAME;
  int n = std::snprintf(_acPipeName, sizeof _acPipeName, "\\\\%s\\pipe\\GVServerNamedPipe", server);
  if (n < 0 || size_t(n) >= sizeof _acPipeName) {
    // A cut name could name another pipe: none at all instead.
    std::memset(_acPipeName, 0, sizeof _acPipeName);
    return ERROR_INVALID_NAME;
  }
  return 0;
}

bool GVCli::ServerUnreachable(uint32_t result) { return result == ERROR_FILE_NOT_FOUND && CreateGVPipe() != 0; }

std::string GVCli::ServerNotRunningText(const char* computer, bool one_line) {
  char text[sizeof kServerNotRunningFormat + 300];
  std::snprintf(text, sizeof text, kServerNotRunningFormat, computer ? computer : "");
  if (one_line) {
    for (char* c = text; *c; ++c) {
      if (*c == '\n') *c = ' ';
    }
  }
  return text;
}

uint32_t GVCli::CreateGVPipe() {
  if (_hPipe != nullptr) {
    if (GetNamedPipeHandleStateA(_hPipe, nullptr, nullptr, nullptr, nullptr, nullptr, 0)) return 0;
    // The server ended the session: a new connection.
    DropPipe();
  }
  if (_acPipeName[0] == '\0') return ERROR_INVALID_NAME;
  for (int attempt = 0;; ++attempt) {
    HANDLE h = CreateFileA(_acPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      _hPipe = h;
      ++_ullSessions;
      return 0;
    }
    DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) return error;
    // Every instance busy: wait for one, a bounded number of times.
    if (attempt >= kBusyRetries) return ERROR_PIPE_BUSY;
    if (!WaitNamedPipeA(_acPipeName, NMPWAIT_USE_DEFAULT_WAIT)) return GetLastError();
  }
}

void GVCli::DropPipe() {
  if (_hPipe != nullptr) CloseHandle(_hPipe);
  _hPipe = nullptr;
  _uiStreamCode = kNoStream;
}

uint32_t GVCli::WriteMessage(const void* buffer, uint32_t size) {
  uint32_t error = PutMessage(_hPipe, buffer, size);
  if (error != 0) DropPipe();
  return error;
}

uint32_t GVCli::WriteHeader(uint32_t code, uint32_t parameter) {
  _clHeader.Clear();
  _clHeader._uiCode = code;
  _clHeader._uiValue = parameter;
  uint32_t error = PutMessage(_hPipe, &_clHeader, _uiHeaderLength);
  // The walks (codes 0 and 1) write once more into a pipe that was not yet
  // connected.
  if (error == ERROR_PIPE_NOT_CONNECTED && (code == GVGet__1 || code == GVGet__2)) {
    error = PutMessage(_hPipe, &_clHeader, _uiHeaderLength);
  }
  if (error != 0) DropPipe();
  return error;
}

uint32_t GVCli::SendRequest(uint32_t code, uint32_t parameter, const void* body, uint32_t bodySize) {
  // The rest of a stream the caller left unread would be taken for this
  // request's reply: such a connection starts anew.
  if (_uiStreamCode != kNoStream) DropPipe();
  uint32_t error = CreateGVPipe();
  if (error != 0) return error;
  if (body == nullptr || bodySize == 0 || code == GVGet__1 || code == GVGet__2) {
    error = WriteHeader(code, parameter);
    if (error != 0 || body == nullptr) return error;
    return WriteMessage(body, bodySize);
  }
  // Header and body in one write: the server, woken by the header, finds
  // the body already there rather than waiting for it.
  _clHeader.Clear();
  _clHeader._uiCode = code;
  _clHeader._uiValue = parameter;
  if (GvWritePipeMessages(_hPipe, &_clHeader, _uiHeaderLength, body, bodySize)) return 0;
  DWORD failure = GetLastError();
  DropPipe();
  return failure != 0 ? failure : ERROR_WRITE_FAULT;
}

uint32_t GVCli::ReadReply(void* reply, uint32_t size) {
  if (_hPipe == nullptr) return ERROR_INVALID_HANDLE;
  DWORD read = 0;
  BOOL ok = ReadFile(_hPipe, reply, size, &read, nullptr);
  DWORD error = ok ? 0 : GetLastError();
  if (ok && read == size) return 0;
  // Anything but a whole reply leaves the session out of step: the rest of
  // a longer message, or a vanished server. The next request starts anew.
  DropPipe();
  if (!ok) return error != 0 ? error : ERROR_BROKEN_PIPE;
  return read == 0 ? ERROR_BROKEN_PIPE : ERROR_INVALID_DATA;
}

uint32_t GVCli::Transact(uint32_t code, uint32_t parameter, const void* body, uint32_t bodySize, void* reply,
                         uint32_t replySize) {
  uint32_t error = SendRequest(code, parameter, body, bodySize);
  if (error != 0) return error;
  return ReadReply(reply, replySize);
}

uint32_t GVCli::StreamNext(uint32_t code, const void* body, uint32_t bodySize, int* first,
                           GVServerCommunicationRec* element, uint32_t elementSize) {
  if (*first == 1) {
    uint32_t error = SendRequest(code, 0, body, bodySize);
    if (error != 0) return error;
    *first = 0;
    _uiStreamCode = code;
  } else if (_uiStreamCode != code) {
    // No stream of this code is under way: there is nothing to read.
    return ERROR_INVALID_PARAMETER;
  }
  uint32_t error = ReadReply(element, elementSize);
  if (error == 0 && element->_uiStatus != 0) _uiStreamCode = kNoStream;
  return error;
}

uint32_t GVCli::Get(GravonelDbRec* record) {
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  GVServerCommunicationDbRec reply;
  uint32_t error = Transact(GVGet__1, 0, nullptr, 0, &reply, sizeof reply);
  if (error == 0 && reply._uiStatus == kGVStatusMoreData) _uiNoDisconnect = 1;
  return TakeWalkRecord(error, reply, record);
}

uint32_t GVCli::Get(GravonelBaseDbRec* record, int option) {
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  GVServerCommunicationBaseDbRec reply;
  uint32_t error = Transact(GVGet__2, uint32_t(option), nullptr, 0, &reply, sizeof reply);
  // A reply too long for the record: the server speaks another version.
  if (error == ERROR_MORE_DATA || (error == 0 && reply._uiStatus == kGVStatusMoreData)) _uiNoDisconnect = 1;
  return TakeWalkRecord(error, reply, record);
}

uint32_t GVCli::Get(GravonelDbRec* record, const char* device, const char* path, int option) {
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  GVServerCommunicationDbRec body;
  if (uint32_t refused = body._clRecord.SetObjectName(device, path)) return refused;
  body._uiGetOption = uint32_t(option);
  GVServerCommunicationDbRec reply;
  uint32_t error = Transact(GVGet__3, uint32_t(option), &body, sizeof body, &reply, sizeof reply);
  return TakeRecord(error, reply, record);
}

uint32_t GVCli::Get(GravonelBaseDbRec* record, const char* device, const char* path, int option) {
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  GVServerCommunicationBaseDbRec body;
  if (uint32_t refused = body._clRecord.SetObjectName(device, path)) return refused;
  body._uiValue = uint32_t(option);
  GVServerCommunicationBaseDbRec reply;
  uint32_t error = Transact(GVGet__4, 0, &body, sizeof body, &reply, sizeof reply);
  return TakeRecord(error, reply, record);
}

uint32_t GVCli::Get(GravonelDbRec* record, const char* device, const char* path, const char* owner, int option) {
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  GVServerCommunicationGenericRec body;
  if (uint32_t refused = ObjectBody(&body, device, path, owner)) return refused;
  body._uiValue = uint32_t(option);
  GVServerCommunicationDbRec reply;
  uint32_t error = Transact(GVGet__5, 0, &body, sizeof body, &reply, sizeof reply);
  return TakeRecord(error, reply, record);
}

uint32_t GVCli::Get(GravonelBaseDbRec* record, const char* device, const char* path, const char* owner) {
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  GVServerCommunicationGenericRec body;
  if (uint32_t refused = ObjectBody(&body, device, path, owner)) return refused;
  GVServerCommunicationBaseDbRec reply;
  uint32_t error = Transact(GVGet__6, 0, &body, sizeof body, &reply, sizeof reply);
  return TakeRecord(error, reply, record);
}

uint32_t GVCli::GetById(GravonelDbRec* record, uint32_t id) {
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  GVServerCommunicationDbRec reply;
  uint32_t error = Transact(GVGetById, id, nullptr, 0, &reply, sizeof reply);
  return TakeRecord(error, reply, record);
}

uint32_t GVCli::DeleteById(uint32_t id, const char* device, const char* path) {
  GVServerCommunicationGenericRec body;
  if (uint32_t refused = ObjectBody(&body, device, path)) return refused;
  body._uiValue = id;
  uint32_t error = Transact(GVDeleteById, 0, &body, sizeof body, &_clHeader, _uiHeaderLength);
  return error != 0 ? error : _clHeader._uiStatus;
}

uint32_t GVCli::Delete(const char* device, const char* path) {
  GVServerCommunicationGenericRec body;
  if (uint32_t refused = ObjectBody(&body, device, path)) return refused;
  uint32_t error = Transact(GVDelete__1, 0, &body, sizeof body, &_clHeader, _uiHeaderLength);
  return error != 0 ? error : _clHeader._uiStatus;
}

uint32_t GVCli::Delete(const char* device, const char* path, const char* owner) {
  GVServerCommunicationGenericRec body;
  if (uint32_t refused = ObjectBody(&body, device, path, owner)) return refused;
  uint32_t error = Transact(GVDelete__2, 0, &body, sizeof body, &_clHeader, _uiHeaderLength);
  return error != 0 ? error : _clHeader._uiStatus;
}

uint32_t GVCli::Save(GravonelDbRec* record, int option) {
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  GVServerCommunicationDbRec body;
  body._clRecord = *record;
  body._uiSaveOption = uint32_t(option);
  GVServerCommunicationSaveRetRec reply;
  uint32_t error = Transact(GVSave, 0, &body, sizeof body, &reply, sizeof reply);
  if (error != 0) return error;
  if (reply._uiStatus == 0) {
    record->SetRecordId(reply._uiRecordId);
    record->SetCreationTime(reply._iCreationTime);
    record->SetModifiedTime(reply._iModifiedTime);
    field::SetFrom(record->_acLastOwnerWhoModified, sizeof record->_acLastOwnerWhoModified,
                   reply._acLastOwnerWhoModified, sizeof reply._acLastOwnerWhoModified);
    field::SetFrom(record->_acMappedName, sizeof record->_acMappedName, reply._acMappedName,
                   sizeof reply._acMappedName);
    record->_uiAttributes = reply._uiAttributes;
  }
  return reply._uiStatus;
}

uint32_t GVCli::Rename(const char* oldDevice, const char* oldPath, const char* newDevice, const char* newPath) {
  GVServerCommunicationRenameRec body;
  if (!Fits(oldDevice, sizeof body._acOldDevice) || !Fits(oldPath, sizeof body._acOldPath) ||
      !Fits(newDevice, sizeof body._acNewDevice) || !Fits(newPath, sizeof body._acNewPath) ||
      !ObjectNameFits(newDevice, newPath))
    return ERROR_FILENAME_EXCED_RANGE;
  field::Set(body._acOldDevice, sizeof body._acOldDevice, oldDevice);
  field::Set(body._acOldPath, sizeof body._acOldPath, oldPath);
  field::Set(body._acNewDevice, sizeof body._acNewDevice, newDevice);
  field::Set(body._acNewPath, sizeof body._acNewPath, newPath);
  uint32_t error = Transact(GVRename, 0, &body, sizeof body, &_clHeader, _uiHeaderLength);
  return error != 0 ? error : _clHeader._uiStatus;
}

int GVCli::DoesObjectExist(const char* name) {
  GVServerCommunicationGenericRec body;
  // A name longer than the field is no quota object's.
  if (!Fits(name, sizeof body._acPath)) return 0;
  field::Set(body._acPath, sizeof body._acPath, name);
  uint32_t error = Transact(GVDoesObjectExist, 0, &body, sizeof body, &_clHeader, _uiHeaderLength);
  return error != 0 ? int(error) : int(_clHeader._uiValue);
}

void GVCli::EndContext() { SendRequest(gv::EndContext, 0, nullptr, 0); }

uint32_t GVCli::GetAllUsers(GVServerCommunicationUserRec* record, int* first) {
  if (record == nullptr || first == nullptr) return ERROR_INVALID_PARAMETER;
  GVServerCommunicationUserRec body;
  field::SetFrom(body._acName, sizeof body._acName, record->_acName, sizeof record->_acName);
  body._uiValue = record->_uiValue;
  GVServerCommunicationUserRec element;
  uint32_t error = StreamNext(GVGetAllUsers, &body, sizeof body, first, &element, sizeof element);
  if (error != 0) return error;
  return TakeElement(element, record);
}

void GVCli::Disconnect() {
  if (CreateGVPipe() != 0) return;
  if (_uiNoDisconnect == 0) {
    _clHeader.Clear();
    _clHeader._uiCode = GVDisconnect;
    DWORD written = 0;
    WriteFile(_hPipe, &_clHeader, _uiHeaderLength, &written, nullptr);
  }
  DropPipe();
}

uint32_t GVCli::ParseObjectName(const char* name, int, char* localPath, uint64_t* volumeSize, int* notNtfs) {
  GVServerCommunicationParseRec body;
  if (!Fits(name, sizeof body._acName)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(body._acName, sizeof body._acName, name);
  GVServerCommunicationBaseDbRec reply;
  uint32_t error = Transact(GVParseObject, 0, &body, sizeof body, &reply, sizeof reply);
  if (error != 0) return error;
  CopyOut(localPath, kPathOutSize, reply._clRecord._acMappedName, sizeof reply._clRecord._acMappedName);
  if (volumeSize != nullptr) *volumeSize = reply._clRecord.GetPermQuota();
  if (notNtfs != nullptr) *notNtfs = int(reply._uiValue);
  return reply._uiStatus;
}

uint32_t GVCli::ParseDeviceFile(char* device, char* path, const char* name) {
  GVServerCommunicationGenericRec body;
  if (!Fits(name, sizeof body._acPath)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(body._acPath, sizeof body._acPath, name);
  GVServerCommunicationGenericRec reply;
  uint32_t error = Transact(GVParseDevice, 0, &body, sizeof body, &reply, sizeof reply);
  if (error != 0) return error;
  CopyOut(device, kPathOutSize, reply._acDevice, sizeof reply._acDevice);
  CopyOut(path, kPathOutSize, reply._acText, sizeof reply._acText);
  return reply._uiStatus;
}

uint32_t GVCli::GetStateChanged(hc::list_mgr* list) {
  if (list == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t error = SendRequest(GVStateChanged, 0, nullptr, 0);
  if (error != 0) return error;
  // Until the end record is read the stream is under way; a call that stops
  // early leaves it so, and the next request starts a new connection.
  _uiStreamCode = GVStateChanged;
  for (;;) {
    GVServerCommunicationStateChangedRec change;
    error = ReadReply(&change, sizeof change);
    if (error != 0) return error;
    if (change._uiStatus != 0) {
      _uiStreamCode = kNoStream;
      return change._uiStatus;
    }
    change.TerminateTexts();
    auto* copy = new (std::nothrow) GVServerCommunicationStateChangedRec(change);
    if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (list->append(copy) != nullptr) {
      delete copy;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
}

uint32_t GVCli::GetDevices(char* buffer, int size) {
  if (size != int(kDeviceListSize) || buffer == nullptr) return kGVCliBadLength;
  GVServerCommunicationFileRec reply;
  uint32_t error = Transact(GVGetDevices, 0, nullptr, 0, &reply, sizeof reply);
  if (error != 0) return error;
  if (reply._uiStatus == 0) return ERROR_MORE_DATA;
  // The status is the list's length when the server read its drives, else
  // the error that stopped it: only a list of that very length is handed on.
  if (DriveListLength(reply._acText, sizeof reply._acText) != reply._uiStatus) return reply._uiStatus;
  std::memcpy(buffer, reply._acText, kDeviceListSize);
  return 0;
}

uint32_t GVCli::GetFiles(const char* directory, GVServerCommunicationFileRec* record, int* first) {
  if (record == nullptr || first == nullptr) return ERROR_INVALID_PARAMETER;
  GVServerCommunicationFileRec body;
  if (!Fits(directory, sizeof body._acText)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(body._acText, sizeof body._acText, directory);
  GVServerCommunicationFileRec element;
  uint32_t error = StreamNext(GVGetFiles, &body, sizeof body, first, &element, sizeof element);
  if (error != 0) return error;
  return TakeElement(element, record);
}

uint32_t GVCli::GetDeviceInfo(const char* path, uint32_t* driveType, int* notNtfs) {
  GVServerCommunicationParseRec body;
  if (!Fits(path, sizeof body._acName)) return ERROR_FILENAME_EXCED_RANGE;
  field::Set(body._acName, sizeof body._acName, path);
  GVServerCommunicationParseRec reply;
  uint32_t error = Transact(GVGetDeviceInfo, 0, &body, sizeof body, &reply, sizeof reply);
  if (error != 0) return error;
  if (driveType != nullptr) *driveType = reply._uiDriveType;
  if (notNtfs != nullptr) *notNtfs = int(reply._uiNotNtfs);
  return reply._uiStatus;
}

uint32_t GVCli::Scan(const char* device, const char* path) {
  GVServerCommunicationGenericRec body;
  if (uint32_t refused = ObjectBody(&body, device, path)) return refused;
  uint32_t error = Transact(GVScan, 0, &body, sizeof body, &_clHeader, _uiHeaderLength);
  return error != 0 ? error : _clHeader._uiStatus;
}

uint32_t GVCli::GetDomains(GVServerCommunicationUserRec* record, int* first) {
  if (record == nullptr || first == nullptr) return ERROR_INVALID_PARAMETER;
  GVServerCommunicationUserRec element;
  uint32_t error = StreamNext(GVGetDomains, nullptr, 0, first, &element, sizeof element);
  if (error != 0) return error;
  return TakeElement(element, record);
}

uint32_t GVCli::GetProperties(char* currentVersion, char* releaseBuild, char* productType, char* registeredOwner,
                              char* registeredOrganization, char* reserved, char* productDirectory) {
  GVServerCommunicationPropertiesRec reply;
  uint32_t error = Transact(GVGetProperties, 0, nullptr, 0, &reply, sizeof reply);
  if (error != 0) return error;
  if (reply._uiStatus != 0) return reply._uiStatus;
  using P = GVServerCommunicationPropertiesRec;
  CopyOut(currentVersion, P::kVersionSize, reply._acCurrentVersion, P::kVersionSize);
  CopyOut(releaseBuild, P::kBuildSize, reply._acReleaseBuild, P::kBuildSize);
  CopyOut(productType, P::kProductTypeSize, reply._acProductType, P::kProductTypeSize);
  CopyOut(registeredOwner, P::kOwnerSize, reply._acRegisteredOwner, P::kOwnerSize);
  CopyOut(registeredOrganization, P::kOrganizationSize, reply._acRegisteredOrganization, P::kOrganizationSize);
  CopyOut(reserved, P::kReservedSize, reply._acReserved, P::kReservedSize);
  CopyOut(productDirectory, P::kDirectorySize, reply._acProductDirectory, P::kDirectorySize);
  return 0;
}

uint32_t GVCli::IsMachinePDCBDCofDomain(const char* machine, const char* domain) {
  GVServerCommunicationNodeRec body;
  field::Set(body._acDomain, sizeof body._acDomain, domain);
  field::Set(body._acMachine, sizeof body._acMachine, machine);
  uint32_t error = Transact(GVIsPdcBdc, 0, &body, sizeof body, &_clHeader, _uiHeaderLength);
  return error != 0 ? error : _clHeader._uiStatus;
}

uint32_t GVCli::UserInfo(char* name, int& isAdmin) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  GVServerCommunicationUserRec reply;
  uint32_t error = Transact(GVUserInfo, 0, nullptr, 0, &reply, sizeof reply);
  if (error != 0) return error;
  if (reply._uiStatus == 0) {
    CopyOut(name, kUserNameSize, reply._acName, sizeof reply._acName);
    isAdmin = int(reply._uiValue);
  }
  return reply._uiStatus;
}

uint32_t GVCli::CvtErrorCodeToMsg(uint32_t code, char* buffer, int size) {
  if (buffer == nullptr || size < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  buffer[0] = '\0';
  if (code == ERROR_BADDB) {
    // The quota server answers this when its policy database cannot be
    // used: the system text would name the registry instead.
    static constexpr char kPolicyDatabase[] =
        "The quota server's policy database (Policy.dat) is damaged; the event log says what is wrong.";
    if (sizeof kPolicyDatabase > static_cast<size_t>(size)) return 0;
    std::memcpy(buffer, kPolicyDatabase, sizeof kPolicyDatabase);
    return sizeof kPolicyDatabase - 1;
  }
  if (code == ERROR_DIRECTORY) {
    // The quota server's refusal of a quota on a file.
    static constexpr char kNotAFolder[] = "The object is a file: a quota applies to a folder.";
    if (sizeof kNotAFolder > static_cast<size_t>(size)) return 0;
    std::memcpy(buffer, kNotAFolder, sizeof kNotAFolder);
    return sizeof kNotAFolder - 1;
  }
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, DWORD(size), nullptr);
  if (n == 0) buffer[0] = '\0';
  return n;
}

}  // namespace gv
