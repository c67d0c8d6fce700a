// GVHCCli::Execute: builds a type-20 report policy from the caller's
// keywords and runs it on one object through the client interface.
#include "hc/GVHCCli.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "hc/ClientInterface.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/PolicyEngine.h"
#include "hc/PolicyRecords.h"
#include "hc/Utf8Cut.h"
#include "hc/list_mgr.h"
#include "win32/Volume.h"
#include "win32/VolumePath.h"
#include "win32/Error.h"

namespace hc {

namespace {

list_mgr* gpclCurrentObjects = nullptr;

struct Keyword {
  const char* pcWord;
  size_t uiBlockOffset;
  bool bParameter;
  uint32_t uiParameter;
};

constexpr Keyword kKeywords[] = {
    {"NEWFILES", 5985, false, 0},  {"AGEDFILES", 4263, true, 365}, {"DUPLICATES", 4837, true, 2},
    {"LARGE", 5411, true, 2048},    {"DIRUSAGE", 7703, false, 0},  {"SUMMARY", 8283, false, 0},
    {"UICUSAGE", 8853, false, 0},   {"LASTACCESS", 12616, true, 30},
};

// Copies pcText into a field of szField bytes, cut at a character boundary.
void CopyField(char* pcField, size_t szField, const char* pcText) {
  Utf8CopyCut(pcField, szField, pcText ? pcText : "");
}

// A ";"-separated list cut to at most szMax characters without splitting a
// name: whole names only.
std::string CutList(const char* pcList, size_t szMax) {
  std::string s = pcList ? pcList : "";
  if (s.size() <= szMax) return s;
  std::string cut = s.substr(0, szMax);
  if (s[szMax] == ';') return cut;
  size_t k = cut.rfind(';');
  return k == std::string::npos ? std::string() : cut.substr(0, k);
}

void ReturnText(char* pcErrorText, const char* pcText) {
  if (pcErrorText == nullptr) return;
  Utf8CopyCut(pcErrorText, GVHCCli::kErrorTextSize, pcText ? pcText : "");
}

}  // namespace

list_mgr* CurrentObjectList() { return gpclCurrentObjects; }

void EnsureLibraryObjects() {
  static std::once_flag once;
  static std::optional<DebugTraceLog> log;
  std::call_once(once, [] {
    (void)GlobalErrorState();
    if (GlobalTraceLog() == nullptr) log.emplace("CLIMain.dtlog", 3, 1, 0);
  });
}

}  // namespace hc

using namespace hc;

GVHCCli::GVHCCli() { gpclCurrentObjects = nullptr; }
GVHCCli::~GVHCCli() { gpclCurrentObjects = nullptr; }

uint32_t GVHCCli::Execute(const char* pcReportList, char* pcObjectName, char* pcOutputDirectory,
                          const char* pcUserToMail, const char* pcSubject, const char* pcCCToMail,
                          const char* pcMailPassword, const char* pcMailProfile, uint32_t lhSession,
                          int bHtml, int bCsv, char* pcErrorText) {
  EnsureLibraryObjects();
  static const char kFn[] = "GVHCCli::Execute";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcObjectName == nullptr || pcOutputDirectory == nullptr) {
    ReturnText(pcErrorText, "GVHCCli::Execute: the object name and the output folder are required.");
    return 1;
  }
  const char* pcList = pcReportList ? pcReportList : "";
  const char* pcTo = pcUserToMail ? pcUserToMail : "";

  // 1. Object name: a folder gets "*.*" or "\*.*" when it still fits.
  {
    const size_t n = strnlen(pcObjectName, kObjectNameSize);
    if (n >= kObjectNameSize) {
      ReturnText(pcErrorText, "GVHCCli::Execute: the object name is too long.");
      return 1;
    }
    // A folder of a volume is recognised through the volume table (no
    // link followed); anything else asks the file attributes.
    DWORD dwAttributes = 0;
    int iFolder = -1;
    GvVolume clVolume;
    if (GvOpenVolumeFolder(pcObjectName, &iFolder, &clVolume) == ERROR_SUCCESS) {
      ::close(iFolder);
      dwAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
      dwAttributes = GetFileAttributesA(pcObjectName);
      if (dwAttributes == INVALID_FILE_ATTRIBUTES) dwAttributes = 0;
    }
    const char* pcSuffix = nullptr;
    if (n > 0 && pcObjectName[n - 1] == '\\')
      pcSuffix = "*.*";
    else if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
      pcSuffix = "\\*.*";
    if (pcSuffix != nullptr && n + std::strlen(pcSuffix) < kObjectNameSize)
      std::strcat(pcObjectName, pcSuffix);
  }
  // 2. Output folder: the current directory when empty.
  if (pcOutputDirectory[0] == '\0') {
    if (::getcwd(pcOutputDirectory, kOutputDirectorySize) == nullptr) pcOutputDirectory[0] = '\0';
  }
  const size_t uiFolderLength = strnlen(pcOutputDirectory, kOutputDirectorySize);
  if (uiFolderLength >= kOutputDirectorySize) {
    ReturnText(pcErrorText, "GVHCCli::Execute: the output folder is too long.");
    return 1;
  }
  for (size_t i = 0; i < uiFolderLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(pcOutputDirectory[i]);
    if (c < 0x20 || c == 0x7f) {
      ReturnText(pcErrorText, "GVHCCli::Execute: the output folder holds a control character.");
      return 1;
    }
  }
  // 3. Sockets need no start-up on this platform.
  // 4. The client interface.
  std::unique_ptr<Main_ClientInterface> pclClient(new (std::nothrow) Main_ClientInterface);
  if (!pclClient) return 8;
  // 5. and 6. The local image and the policy record.
  std::unique_ptr<KPOL_NTREPORT_BUFFER> pclImage(new (std::nothrow) KPOL_NTREPORT_BUFFER);
  if (!pclImage) return 8;
  std::memset(static_cast<void*>(pclImage.get()), 0, sizeof *pclImage);
  std::unique_ptr<KPOLICY_BUFFER> pclPolicy(new (std::nothrow) KPOLICY_BUFFER);
  if (!pclPolicy) return 8;
  std::memset(static_cast<void*>(pclPolicy.get()), 0, sizeof *pclPolicy);

  // 7. Type, mail settings, policy flags.
  KPOL_HEAD& rHead = pclImage->head;
  rHead.KPOL_HEADER.type = kPolicyNtReports;
  MailInfo& rMail = rHead.KPOL_MAILINFO;
  // A To or CC list longer than its line keeps its whole names only.
  CopyField(rMail._pcUserToMail, MailInfo::kLineSize, CutList(pcTo, MailInfo::kLineSize - 1).c_str());
  CopyField(rMail._pcSubject, MailInfo::kLineSize, pcSubject);
  CopyField(rMail._pcCCToMail, MailInfo::kLineSize,
            CutList(pcCCToMail, MailInfo::kLineSize - 1).c_str());
  CopyField(rMail._pcMailProfile, sizeof rMail._pcMailProfile, pcMailProfile);
  CopyField(rMail._pcMailPassword, sizeof rMail._pcMailPassword, pcMailPassword);
  if (pcTo[0] != '\0') rHead.KPOL_OUTPUT_FLAGS |= kPolicyOutputMail;
  rMail.SetSession(lhSession);

  // 8. One report block per keyword found.
  auto* pbImage = reinterpret_cast<uint8_t*>(pclImage.get());
  for (const Keyword& k : kKeywords) {
    if (std::strstr(pcList, k.pcWord) == nullptr) continue;
    auto* pclBlock = reinterpret_cast<policy_report_structure_nodef*>(pbImage + k.uiBlockOffset);
    pclBlock->TurnFlagOn(1);
    // A folder too long for the block's field leaves it empty: the report
    // manager is given the whole folder (below).
    if (pclBlock->SetOutputFolder(pcOutputDirectory) != 0) {
      pclBlock->output_folder[0] = '\0';
      ErrorState::Reset(GlobalErrorState());
    }
    if (k.bParameter) std::memcpy(pbImage + k.uiBlockOffset + 570, &k.uiParameter, 4);
    if (_bStampNames) pclBlock->flags.TurnFlagOn(0x0800);
    if (bHtml) pclBlock->flags.TurnFlagOn(0x4000);
    if (bCsv) pclBlock->flags.TurnFlagOn(0x1000);
    if (pcTo[0] != '\0') pclBlock->flags.TurnFlagOn(0x200);
  }
  // 9. The image over the start of the policy record.
  static_assert(sizeof(KPOL_NTREPORT_BUFFER) == 15651);
  std::memcpy(static_cast<void*>(pclPolicy.get()), pclImage.get(), sizeof *pclImage);

  // 10. The object list.
  auto* pcName = new (std::nothrow) char[kObjectNameSize]();
  auto* pclObjects = new (std::nothrow) list_mgr(0, [](void** ppv) {
    if (ppv && *ppv) delete[] static_cast<char*>(*ppv);
    if (ppv) *ppv = nullptr;
  });
  if (pcName == nullptr || pclObjects == nullptr) {
    delete[] pcName;
    delete pclObjects;
    return 8;
  }
  CopyField(pcName, kObjectNameSize, pcObjectName);
  gpclCurrentObjects = pclObjects;
  pclObjects->append(pcName);

  // 11. and 12. The run.
  SetRunOutputFolder(pcOutputDirectory);
  const char* pcResult = pclClient->perform_policy(pclPolicy.release(), pclObjects);
  uint32_t uiResult = 0;
  if (pcResult != nullptr) {
    uiResult = 1;
    ReturnText(pcErrorText, pcResult);
  }
  SetRunOutputFolder("");
  // 13. The interface frees the policy record, the object list and the
  // records made from it.
  pclClient.reset();
  gpclCurrentObjects = nullptr;
  // 14. The error state's texts go; code and severity stay.
  GlobalErrorState()->_Delete();
  return uiResult;
}
