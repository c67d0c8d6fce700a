/*
 * Supplies the name and processor type of the current machine and, separately, turns a node name
 * into text fit for a file extension. The host name comes from gethostname, with GetComputerNameA
 * as the fallback. GetCurrentNodeInformation reports success as a null pointer and failure as an
 * error text, while CleanNodeName edits the caller's buffer and returns it.
 */
#include "hc/NodeName.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/Utf8Cut.h"
#include "win32/ComputerName.h"

namespace hc {
namespace {

constexpr size_t kCleanNameMax = 255;

// The second character of a four-character name is not compared, so "i386" and "i686" both give
// 586. Other machines and a failing uname give 0.
uint16_t ProcessorType() {
  struct utsname un {};
  if (uname(&un) != 0) return 0;
  std::string strMachine = un.machine;
  if (strMachine == "x86_64") return 8664;
  if (strMachine.size() == 4 && strMachine[0] == 'i' && strMachine.compare(2, 2, "86") == 0) return 586;
  return 0;
}

}  // namespace

// pcNodeName needs room for kNodeNameSize bytes. On failure neither output is written, and the
// returned message comes from the global error state.
const char* GetCurrentNodeInformation(char* pcNodeName, uint16_t* puHardwareModel,
                                      int32_t iWithPrefix) {
  static constexpr char kFn[] = "GetCurrentNodeInformation";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcNodeName == nullptr || puHardwareModel == nullptr) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                      "pcNodeName is NULL; pointer invalid");
    return GlobalErrorState()->GetErrorMessage();
  }
  char acHost[1025] = {};
  // The length leaves out the last byte, which stays zero from the initialiser, so a name cut off
  // without a terminator still ends.
  if (gethostname(acHost, sizeof acHost - 1) != 0 || acHost[0] == '\0') {
    DWORD dwSize = sizeof acHost;
    if (!GetComputerNameA(acHost, &dwSize) || acHost[0] == '\0') {
      RecordEngineError(__FILE__, __LINE__, kFn, kErrInternal, kSevSevere, 1,
                        "TCP/IP host information not found for the system.\nPlease contact the "
                        "system administrator.");
      return GlobalErrorState()->GetErrorMessage();
    }
  }
  acHost[sizeof acHost - 1] = '\0';
  // Only the value 1 adds the prefix, which counts towards the size limit: host "alpha" becomes
  // "//alpha".
  std::string strName = (iWithPrefix == 1 ? "//" : "") + std::string(acHost);
  Utf8CopyCut(pcNodeName, kNodeNameSize, strName.c_str());
  *puHardwareModel = ProcessorType();
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "puHardwareModel = 0x%02x, NodeName = '%s'", *puHardwareModel, pcNodeName);
  return nullptr;
}

char* CleanNodeName(char* pcNodeName) {
  if (pcNodeName == nullptr) return nullptr;
  char acCopy[kCleanNameMax + 1];
  Utf8CopyCut(acCopy, sizeof acCopy, pcNodeName);
  std::string strName = acCopy;
  // Together with the next line this makes "1alpha1" of "<alpha>".
  if (!strName.empty() && strName.front() == '<') strName.front() = '1';
  if (!strName.empty() && strName.back() == '>') strName.back() = '1';
  // A name containing "//" loses its first two characters, so "//alpha" becomes "alpha"; the next
  // line does the same for "::" on what is left.
  if (strName.find("//") != std::string::npos) strName.erase(0, strName.size() < 2 ? strName.size() : 2);
  if (strName.find("::") != std::string::npos) strName.erase(0, strName.size() < 2 ? strName.size() : 2);
  // The name ends up as a file extension: it must not lead anywhere else.
  for (char& c : strName) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  // Each round turns the first dot of a pair into "_", so the loop must end: "..." becomes "_.."
  // and then "__.".
  for (size_t at = strName.find(".."); at != std::string::npos; at = strName.find("..")) {
    strName[at] = '_';
  }
  // Replacements keep the length and erasures reduce it, so the result and its terminator fit
  // where the input was.
  std::memcpy(pcNodeName, strName.c_str(), strName.size() + 1);
  return pcNodeName;
}

}  // namespace hc
