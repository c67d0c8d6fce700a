/*
 * Clears, converts and prints object records made of three nested parts: flags inside a data block
 * inside the buffer. Each part's constructor offers its layout to the trace log and clears itself,
 * and since members are constructed first, the innermost part goes first. Printing nests the same
 * way, each operator calling the one for the part it holds. The numbers are kept in host order
 * except between the two conversion calls.
 */
#include "hc/ObjectRecords.h"

#include <cstring>

#include "hc/DebugTraceLog.h"

namespace hc {
namespace {

// One flag per record type, so the first KOBJ_BUFFER can log three layouts, each of them once.
std::atomic<bool> gbFlagsLayoutPending{true};
std::atomic<bool> gbDataLayoutPending{true};
std::atomic<bool> gbBufferLayoutPending{true};

}  // namespace

KOBJ_FLAGS::KOBJ_FLAGS() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KOBJ_FLAGS::KOBJ_FLAGS");
  LogLayoutOnce(gbFlagsLayoutPending, kKobjFlagsLayout);
  Clear();
}

// The order of the tests decides when several class bits are set: OpenVMS wins over Unix, and Unix
// over Windows NT. Without any of them the code is 0.
int32_t KOBJ_FLAGS::OperatingSystemCode() const {
  if (IsFlagOn(kObjClassVms)) return 1;
  if (IsFlagOn(kObjClassUnix)) return 2;
  if (IsFlagOn(kObjClassWindowsNT)) return 4;
  return 0;
}

KOBJ_DATA::KOBJ_DATA() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KOBJ_DATA::KOBJ_DATA");
  LogLayoutOnce(gbDataLayoutPending, kKobjDataLayout);
  Clear();
}

// Runs twice while a KOBJ_BUFFER is built: once from this block's own constructor and once from
// KOBJ_BUFFER::Clear.
void KOBJ_DATA::Clear() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KOBJ_DATA::Clear");
  std::memset(KOBJ_T_ALTNAME, 0, sizeof KOBJ_T_ALTNAME);
  std::memset(KOBJ_T_USERNAME, 0, sizeof KOBJ_T_USERNAME);
  std::memset(KOBJ_T_PASSWORD, 0, sizeof KOBJ_T_PASSWORD);
  std::memset(KOBJ_T_NODE, 0, sizeof KOBJ_T_NODE);
  std::memset(KOBJ_T_DEVICE, 0, sizeof KOBJ_T_DEVICE);
  std::memset(KOBJ_T_FILESPEC, 0, sizeof KOBJ_T_FILESPEC);
  std::memset(KOBJ_T_ENTRY, 0, sizeof KOBJ_T_ENTRY);
  KOBJ_B_FLAGS.Clear();
}

KOBJ_BUFFER::KOBJ_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KOBJ_BUFFER::KOBJ_BUFFER");
  LogLayoutOnce(gbBufferLayoutPending, kKobjBufferLayout);
  // The fillers are zeroed only here, since Clear does not touch them. Without this a new record
  // would carry undefined bytes in them.
  std::memset(_filler1, 0, sizeof _filler1);
  std::memset(_filler2, 0, sizeof _filler2);
  Clear();
}

void KOBJ_BUFFER::Clear() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KOBJ_BUFFER::Clear");
  KOBJ_L_OID = 0;
  KOBJ_L_SEQID = 0;
  KOBJ_L_PARENT_ID = 0;
  KOBJ_L_TYPE = 0;
  std::memset(KOBJ_T_NAME, 0, sizeof KOBJ_T_NAME);
  std::memset(KOBJ_T_TIME, 0, sizeof KOBJ_T_TIME);
  KOBJ_L_OWNER = 0;
  KOBJ_L_PROT = 0;
  KOBJ_R_DATA.Clear();
}

// Covers the numbers and the flags; texts are plain bytes and need no swap. Call it once per
// direction, because a second call undoes the first, and do not print or compare the numbers in
// between.
void KOBJ_BUFFER::ConvertHostToNetworkByteOrder() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KOBJ_BUFFER::ConvertHostToNetworkByteOrder");
  KOBJ_L_OID = NetU32(KOBJ_L_OID);
  KOBJ_L_SEQID = NetU32(KOBJ_L_SEQID);
  KOBJ_L_PARENT_ID = NetU32(KOBJ_L_PARENT_ID);
  KOBJ_L_TYPE = NetU32(KOBJ_L_TYPE);
  KOBJ_L_OWNER = NetU32(KOBJ_L_OWNER);
  KOBJ_L_PROT = NetU32(KOBJ_L_PROT);
  KOBJ_R_DATA.KOBJ_B_FLAGS.ConvertHostToNetworkByteOrder();
}

void KOBJ_BUFFER::ConvertNetworkToHostByteOrder() {
  // The swap is its own inverse.
  ConvertHostToNetworkByteOrder();
}

// Keeps at most 64 bytes and zeroes the rest, so nothing of a longer earlier name remains.
void KOBJ_BUFFER::SetName(const char* pcName) {
  CopyFixedText(KOBJ_T_NAME, sizeof KOBJ_T_NAME, pcName, 64);
}

// Works like SetName, with a limit of 12 bytes.
void KOBJ_BUFFER::SetTime(const char* pcTime) {
  CopyFixedText(KOBJ_T_TIME, sizeof KOBJ_T_TIME, pcTime, 12);
}

std::ostream& operator<<(std::ostream& os, const KOBJ_FLAGS& r) {
  os << "Object Settings> " << '\n';
  // A container gets this one line and nothing else; its class and type bits are not looked at.
  // The combined bit counts only together with the container bit.
  if (r.IsFlagOn(kObjContainer)) {
    os << (r.IsFlagOn(kObjCombinedContainer) ? "\tObject is a Combined Container"
                                             : "\tObject is a Container")
       << '\n';
    return os;
  }
  // Tests the classes in the same order as OperatingSystemCode, so the text and the code agree
  // when several bits are set. Keep the two in step.
  if (r.IsFlagOn(kObjClassVms)) {
    os << "\tObject an class OpenVMS " << '\n';
  } else if (r.IsFlagOn(kObjClassUnix)) {
    os << "\tObject an class Unix " << '\n';
  } else if (r.IsFlagOn(kObjClassWindowsNT)) {
    os << "\tObject an class Windows NT/95 " << '\n';
  }
  // The order is a priority, as the loop stops at the first bit that is set: an object with both
  // the device and the file bit prints as Device.
  static constexpr struct {
    uint32_t uiBit;
    const char* pcText;
  } kTypes[] = {
      {kObjTypeDevice, "\tObject of of type Device "},
      {kObjTypeFile, "\tObject of of type File "},
      {kObjTypeDirectory, "\tObject of of type Directory "},
      {kObjTypeVmsSaveset, "\tObject of of type OpenVMS Saveset "},
      {kObjTypeVmsCatalog, "\tObject of of type OpenVMS Catalog "},
  };
  for (const auto& t : kTypes) {
    if (r.IsFlagOn(t.uiBit)) {
      os << t.pcText << '\n';
      break;
    }
  }
  return os;
}

// KOBJ_T_PASSWORD and KOBJ_T_ENTRY are not printed. Keep the password out, as this output is
// readable text.
std::ostream& operator<<(std::ostream& os, const KOBJ_DATA& r) {
  os << "Alternate Name:\t" << FieldText(r.KOBJ_T_ALTNAME) << '\n';
  os << "Node Name:\t\t" << FieldText(r.KOBJ_T_NODE) << '\n';
  os << "Device Name:\t\t" << FieldText(r.KOBJ_T_DEVICE) << '\n';
  os << "File Specification: " << FieldText(r.KOBJ_T_FILESPEC) << '\n';
  os << "Username:\t\t" << FieldText(r.KOBJ_T_USERNAME) << '\n';
  // The flags end with a line break of their own, so this one leaves an empty line.
  os << r.KOBJ_B_FLAGS << '\n';
  return os;
}

// Prints the numbers as stored, so the record has to be in host order.
std::ostream& operator<<(std::ostream& os, const KOBJ_BUFFER& r) {
  os << "Object Name:\t" << FieldText(r.KOBJ_T_NAME) << '\n';
  os << "Object Id:\t" << r.KOBJ_L_OID << '\n';
  os << "Sequence Id:\t" << r.KOBJ_L_SEQID << '\n';
  os << "Parent Id:\t" << r.KOBJ_L_PARENT_ID << '\n';
  os << r.KOBJ_R_DATA << '\n';
  return os;
}

}  // namespace hc
