/*
 * Names the request codes and empties or closes the records that client and server exchange.
 * Records made of plain fields are zeroed whole through ZeroFrom, while those holding a quota
 * record are cleared part by part, so that record's own Clear runs. The TerminateTexts methods go
 * on after an open text is found and return 1 if at least one was, else 0.
 */
#include "gv/ServerCommunication.h"

#include <cstring>

#include "FieldText.h"

namespace gv {

namespace {

// Indexed by request code, so the order must follow the numbering of the codes: code 7 gives
// "GVSave". With the size fixed by kGVServerRequestCount, a code added without a name would leave
// a null entry here rather than fail to compile.
const char* const kRequestNames[kGVServerRequestCount] = {
    "GVGet__1",        "GVGet__2",      "GVGet__3",        "GVGet__4",        "GVGet__5",
    "GVDelete__1",     "GVDelete__2",   "GVSave",          "GVRename",        "GVDoesObjectExist",
    "EndContext",      "GVGetAllUsers", "GVDisconnect",    "GVParseObject",   "GVParseDevice",
    "GVStateChanged",  "GVGetDevices",  "GVGetFiles",      "GVGetDeviceInfo", "GVScan",
    "GVGetDomains",    "GVGetProperties", "GVIsPdcBdc",    "GVGet__6",        "GVUserInfo",
    "GVGetById",       "GVDeleteById",
};

// Zeroes the bytes of a record from offset `from` to its end.
void ZeroFrom(void* record, size_t from, size_t size) {
  // from must not exceed size, because the unsigned subtraction would wrap to a huge length. The
  // bytes are overwritten without regard to members, so this suits only records without virtual
  // functions or owned memory.
  std::memset(static_cast<char*>(record) + from, 0, size - from);
}

}  // namespace

// A code at or past kGVServerRequestCount gives null, so a caller printing a code taken from a
// message has to test for it first.
const char* GVServerRequestName(uint32_t code) {
  return code < kGVServerRequestCount ? kRequestNames[code] : nullptr;
}

// Starting at offset 0 also zeroes what the record inherits, and its padding, so no old memory
// contents remain in the bytes.
void GVServerCommunicationGenericRec::Clear() {
  ZeroFrom(this, 0, sizeof(GVServerCommunicationGenericRec));
}

int32_t GVServerCommunicationGenericRec::TerminateTexts() {
  bool open = field::Terminate(_acPath, sizeof _acPath);
  open |= field::Terminate(_acDevice, sizeof _acDevice);
  open |= field::Terminate(_acText, sizeof _acText);
  open |= field::Terminate(_acOwner, sizeof _acOwner);
  return open ? 1 : 0;
}

void GVServerCommunicationRenameRec::Clear() { ZeroFrom(this, 0, sizeof(GVServerCommunicationRenameRec)); }

// Both the old and the new name consist of a device and a path in separate fields, so four texts
// are closed.
int32_t GVServerCommunicationRenameRec::TerminateTexts() {
  bool open = field::Terminate(_acNewDevice, sizeof _acNewDevice);
  open |= field::Terminate(_acNewPath, sizeof _acNewPath);
  open |= field::Terminate(_acOldDevice, sizeof _acOldDevice);
  open |= field::Terminate(_acOldPath, sizeof _acOldPath);
  return open ? 1 : 0;
}

// Fields are reset by name here, so one added to this record needs its own line, unlike in the
// records zeroed whole.
void GVServerCommunicationDbRec::Clear() {
  GVServerCommunicationRec::Clear();
  _clRecord.Clear();
  _uiGetOption = 0;
  _uiSaveOption = 0;
}

void GVServerCommunicationBaseDbRec::Clear() {
  GVServerCommunicationRec::Clear();
  _clRecord.Clear();
  _uiValue = 0;
}

// The base call resets the inherited quota record and value; only what this type adds is left to
// do.
void GVServerCommunicationParseRec::Clear() {
  GVServerCommunicationBaseDbRec::Clear();
  std::memset(_acName, 0, sizeof _acName);
  _uiDriveType = 0;
  _uiNotNtfs = 0;
}

int32_t GVServerCommunicationParseRec::TerminateTexts() {
  // The inherited texts are closed first and their result is carried into open, so an open text in
  // the base part is reported too.
  bool open = GVServerCommunicationBaseDbRec::TerminateTexts() != 0;
  open |= field::Terminate(_acName, sizeof _acName);
  return open ? 1 : 0;
}

void GVServerCommunicationUserRec::Clear() { ZeroFrom(this, 0, sizeof(GVServerCommunicationUserRec)); }

int32_t GVServerCommunicationUserRec::TerminateTexts() {
  return field::Terminate(_acName, sizeof _acName) ? 1 : 0;
}

void GVServerCommunicationNodeRec::Clear() { ZeroFrom(this, 0, sizeof(GVServerCommunicationNodeRec)); }

// The domain and the machine are closed independently, so one that arrives full cannot run on into
// the other when read as a C string.
int32_t GVServerCommunicationNodeRec::TerminateTexts() {
  bool open = field::Terminate(_acDomain, sizeof _acDomain);
  open |= field::Terminate(_acMachine, sizeof _acMachine);
  return open ? 1 : 0;
}

void GVServerCommunicationFileRec::Clear() { ZeroFrom(this, 0, sizeof(GVServerCommunicationFileRec)); }

int32_t GVServerCommunicationFileRec::TerminateTexts() {
  // A drive list ends with an empty root, so the last two bytes are closed;
  // a file name needs only the last.
  bool open = field::Terminate(_acText, sizeof _acText);
  // Done after open was settled, so the return value does not tell whether this byte had to be
  // changed.
  _acText[sizeof _acText - 2] = '\0';
  return open ? 1 : 0;
}

void GVServerCommunicationStateChangedRec::Clear() {
  ZeroFrom(this, 0, sizeof(GVServerCommunicationStateChangedRec));
}

// Both texts are closed in place; whatever follows a terminator inside a field is not examined.
int32_t GVServerCommunicationStateChangedRec::TerminateTexts() {
  bool open = field::Terminate(_acObject, sizeof _acObject);
  open |= field::Terminate(_acText, sizeof _acText);
  return open ? 1 : 0;
}

void GVServerCommunicationPropertiesRec::Clear() {
  ZeroFrom(this, 0, sizeof(GVServerCommunicationPropertiesRec));
}

int32_t GVServerCommunicationPropertiesRec::TerminateTexts() {
  bool open = field::Terminate(_acCurrentVersion, sizeof _acCurrentVersion);
  open |= field::Terminate(_acReleaseBuild, sizeof _acReleaseBuild);
  open |= field::Terminate(_acProductType, sizeof _acProductType);
  open |= field::Terminate(_acRegisteredOwner, sizeof _acRegisteredOwner);
  open |= field::Terminate(_acRegisteredOrganization, sizeof _acRegisteredOrganization);
  // The reserved field is closed like the others, so it too can be handled as a C string.
  open |= field::Terminate(_acReserved, sizeof _acReserved);
  open |= field::Terminate(_acProductDirectory, sizeof _acProductDirectory);
  return open ? 1 : 0;
}

void GVServerCommunicationSaveRetRec::Clear() { ZeroFrom(this, 0, sizeof(GVServerCommunicationSaveRetRec)); }

// Only the two texts are touched; any other value in the record keeps what it had.
int32_t GVServerCommunicationSaveRetRec::TerminateTexts() {
  bool open = field::Terminate(_acLastOwnerWhoModified, sizeof _acLastOwnerWhoModified);
  open |= field::Terminate(_acMappedName, sizeof _acMappedName);
  return open ? 1 : 0;
}

}  // namespace gv
