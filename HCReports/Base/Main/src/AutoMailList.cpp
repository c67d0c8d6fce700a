/*
 * Reads a node's AutoMail file of fixed-size binary records into a list of AutoMailInfo entries.
 * The node name is cut to size, cleaned and combined with the AutoMail base path, and the file is
 * then read record by record until it ends. Entries get the keys 1, 2, 3 in file order. A missing
 * list is made only after the first record has been read, and a list made here owns its entries.
 */
#include "hc/AutoMailList.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/MailInfo.h"
#include "hc/NodeName.h"
#include "hc/Utf8Cut.h"

namespace hc {
namespace {

constexpr size_t kNodeNameMax = 255;

void FreeAutoMailInfo(void** ppv) {
  delete static_cast<AutoMailInfo*>(*ppv);
  *ppv = nullptr;
}

}  // namespace

// Returns 0 or the recorded error code. A list passed in is appended to, with keys starting again
// at 1; for a null one the caller receives, and must free, a new list. After a failure the list
// keeps the entries already added.
int32_t BuildAutoMailList(const char* pcNodeName, list_mgr** ppclList) {
  static constexpr char kFn[] = "BuildAutoMailList";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcNodeName == nullptr || ppclList == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "%s is NULL; pointer invalid",
                             pcNodeName == nullptr ? "pcNodeName" : "ppclList");
  }
  char acNode[kNodeNameMax + 1];
  Utf8CopyCut(acNode, sizeof acNode, pcNodeName);
  CleanNodeName(acNode);
  const char* pcBase = BldHalcrenPathNm(nullptr, "GRAVONEL_DIR", "bin", "AutoMail", 0);
  if (GlobalErrorState()->HasError() || pcBase == nullptr) {
    return GlobalErrorState()->GetErrorCode();
  }
  char* pcFileName = nullptr;
  int32_t rc = AddReplaceFileNameExtension(&pcFileName, pcBase, acNode);
  if (rc != 0) return rc;
  std::string strHost = EngineHostPath(pcFileName);
  FILE* pf = access(strHost.c_str(), R_OK) == 0 ? std::fopen(strHost.c_str(), "rbe") : nullptr;
  // A node without a readable file is no error: the result is 0 and *ppclList stays as it was,
  // possibly null.
  if (pf == nullptr) {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                            "no readable AutoMail file '%s'", pcFileName);
    delete[] pcFileName;
    return 0;
  }
  uint32_t uiKey = 0;
  for (;;) {
    AutoMailInfo* pclEntry = new (std::nothrow) AutoMailInfo;
    if (pclEntry == nullptr) {
      rc = RecordEngineError(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                             "allocating %d byte%s for pcData",
                             static_cast<int>(sizeof(AutoMailInfo)), Plural(sizeof(AutoMailInfo)));
      break;
    }
    // A short last record thus leaves the rest of its entry zero.
    std::memset(static_cast<void*>(pclEntry), 0, sizeof *pclEntry);
    size_t szRead = std::fread(pclEntry, 1, sizeof *pclEntry, pf);
    if (szRead == 0) {
      delete pclEntry;
      // Nothing read means a read error, a file without a single record, or, with uiKey above 0,
      // the normal end, which keeps rc at 0.
      if (std::ferror(pf)) {
        rc = RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                               "Error reading AutoMail File %s", pcFileName);
      } else if (uiKey == 0) {
        rc = RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                               "Error Opening AutoMail File %s", pcFileName);
      }
      break;
    }
    // The file is made outside the system: no text may run past its field.
    pclEntry->TerminateTexts();
    if (*ppclList == nullptr) {
      *ppclList = new (std::nothrow) list_mgr(0, FreeAutoMailInfo);
      if (*ppclList == nullptr) {
        delete pclEntry;
        rc = RecordEngineError(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                               "allocating %d byte%s for ListOfAutoMailDevices",
                               static_cast<int>(sizeof(list_mgr)), Plural(sizeof(list_mgr)));
        break;
      }
    }
    // The list holds the entry only once this succeeds, so the failing branch frees it.
    if ((*ppclList)->append_key(++uiKey, pclEntry) != nullptr) {
      delete pclEntry;
      rc = RecordEngineError(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                             "allocating a list node for entry %u", static_cast<unsigned>(uiKey));
      break;
    }
    // A short read ends the loop here; a file of whole records ends at the next pass with szRead
    // 0.
    if (szRead < sizeof *pclEntry) break;
  }
  std::fclose(pf);
  delete[] pcFileName;
  return rc;
}

}  // namespace hc
