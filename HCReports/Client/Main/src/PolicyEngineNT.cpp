// PolicyEngineNT: one policy record on one object of a Windows NT server:
// the report run, the script run, the custom threshold and the checks.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <cstring>
#include <memory>
#include <new>

#include "hc/DebugTraceLog.h"
#include "hc/EngineRequest.h"
#include "hc/EngineText.h"
#include "hc/NT_FileHeader.h"
#include "hc/ErrorState.h"
#include "hc/OUTPUT.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyEngine.h"
#include "hc/ReportFormatter.h"
#include "hc/ReportManager.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/Utf8Cut.h"
#include "hc/list_mgr.h"

namespace hc {

namespace {

constexpr size_t kNameField = 65;

// Offsets of the 21 report flag words of a report policy.
constexpr uint32_t kReportFlagOffsets[] = {2387, 2957, 3607, 4257, 4827, 5401, 5975,
                                           6549, 7123, 7693, 8267, 8277, 8847, 9417,
                                           10233, 11590, 12606, 13180, 13754, 14404, 14974};

// Views a check in place inside the policy record, without a copy: the policy must outlive the
// reference. The offsets are byte positions, some of them odd, so they follow the record's layout
// and not the natural alignment of its fields.
const PolThresholdCheck& CheckAt(const KPOLICY_BUFFER* p, size_t uiOffset) {
  return *reinterpret_cast<const PolThresholdCheck*>(reinterpret_cast<const uint8_t*>(p) + uiOffset);
}

// Sum of the u32 at uiIndex of every element of a reply list.
// Kb of one block figure of every device record of the list, each record's
// blocks in its own blk_size, summed in 64 bits (a volume past 4 TiB counts
// blocks of more than one Kb; its figures are never mixed with those of a
// volume that counts single Kb, and none is read as signed).
double SumDeviceKb(list_mgr* pclList, uint32_t KCLI_DVI_INFO_HDR::*puiBlocks) {
  uint64_t ullKb = 0;
  if (pclList == nullptr) return 0;
  for (const char* r = pclList->first(); r == nullptr; r = pclList->next()) {
    void* pv = nullptr;
    if (pclList->current(&pv) != nullptr || pv == nullptr) break;
    KCLI_DVI_INFO_HDR stRecord;
    std::memcpy(static_cast<void*>(&stRecord), pv, sizeof stRecord);
    ullKb += DeviceKb(stRecord.*puiBlocks, stRecord.blk_size);
  }
  return static_cast<double>(ullKb);
}

}  // namespace

PolicyEngineNT::PolicyEngineNT() = default;
PolicyEngineNT::~PolicyEngineNT() = default;

bool PolicyEngineNT::report_enabled(const KPOLICY_BUFFER* pPolicy) {
  if (pPolicy == nullptr) return false;
  const auto* pb = reinterpret_cast<const uint8_t*>(pPolicy);
  for (uint32_t uiOffset : kReportFlagOffsets) {
    uint32_t ui = 0;
    // Copied as bytes since the offsets need not be aligned: 2387, for one, is no multiple of 4,
    // and a direct read of a 32-bit word there would be undefined.
    std::memcpy(&ui, pb + uiOffset, 4);
    if (ui & kPolRptRun) return true;
  }
  return false;
}

// Sets up the engine's state for one policy on one object, runs what the policy type calls for and
// returns null or an error text. The methods it calls take the connection, object, names and mail
// settings from members set here, so they depend on this setup coming first. A type without a case
// does nothing and gives null.
const char* PolicyEngineNT::manager(KPOLICY_BUFFER* pPolicy, Server_Communication_interface* pclServers,
                                    list_mgr*, object_entry* pclEntry, const char* pcObjectName,
                                    object_mgr* pclObjects, list_mgr* pclLinked, int32_t iEngineMode) {
  static const char kFn[] = "PolicyEngineNT::manager";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pPolicy == nullptr) return "policy is NULL; pointer invalid";
  _pclServers = pclServers;
  _pclEntry = pclEntry;
  _pclObjects = pclObjects;
  _pclLinked = pclLinked;
  _iEngineMode = iEngineMode;
  Utf8CopyCut(_acObjectName, sizeof _acObjectName, pcObjectName ? pcObjectName : "");
  Utf8CopyCut(_acPolicyName, sizeof _acPolicyName,
              std::string(pPolicy->KPOL_HEADER.name, strnlen(pPolicy->KPOL_HEADER.name, kNameField)).c_str());
  // Copies by the size of _acHookName, so _acPolicyName must be at least as large.
  std::memcpy(_acHookName, _acPolicyName, sizeof _acHookName);
  _clMail = pPolicy->KPOL_MAILINFO;
  // The texts come from a fixed record and may lack a terminator. They are terminated in the
  // engine's copy; the policy stays unchanged.
  _clMail.TerminateTexts();

  delete _pclOutput;
  _pclOutput = new (std::nothrow) OUTPUT;
  if (_pclOutput == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                         "audit_mgr is NULL; pointer invalid");
    return GlobalErrorState()->GetErrorMessage();
  }
  // Mode 2 closes the audit file at the end of the run and lets check_policy write its message
  // that there were no events to report.
  _ucAuditAtEnd = iEngineMode == 2 ? 1 : 0;
  _pclOutput->display(" ");
  char acLine[256];
  std::snprintf(acLine, sizeof acLine, " Processing policy %s on object %s\n", _acPolicyName, _acObjectName);
  _pclOutput->display(acLine);

  const char* pcResult = nullptr;
  const uint32_t uiType = pPolicy->KPOL_HEADER.type;
  switch (uiType) {
    case 7: case 8: case 11: case 13: case 20: {
      const char* e = report_policy(pPolicy);
      if (e == nullptr) {
        log_event(BuildMessage("Report Policy %s executed against object %s", _acPolicyName, _acObjectName),
                  _acHookName, 1, BuildMessage("Policy executed against %s", _acObjectName));
      } else {
        // Kept through SetStaticMessage because the text is used in further messages and returned
        // after the output object has been deleted.
        pcResult = SetStaticMessage(e);
        log_event(BuildMessage("Policy %s , Error executing report policy %s", _acPolicyName, pcResult),
                  _acHookName, 2, BuildMessage("Error executing report policy on %s", _acObjectName));
      }
      break;
    }
    case 10: {
      // The custom evaluation is an empty hook: no message, verdict 0, so
      // the second action set runs.
      char acMessage[1024] = {};
      uint8_t ucVerdict = 0;
      // With verdict 0 the not_fired set runs with an empty text. threshold_alarm then skips the
      // log, the display and the mail, but can still start the batch, the linked policy and the
      // command.
      const auto& rCustom = CheckAt(pPolicy, 22108);
      if (ucVerdict == 1)
        threshold_alarm(ThresholdActionsView::Of(rCustom.fired), acMessage, kThrCustom);
      else
        threshold_alarm(ThresholdActionsView::Of(rCustom.not_fired), acMessage, kThrCustom);
      break;
    }
    case 12: {
      const char* e = script_policy(pPolicy);
      if (e == nullptr) {
        log_event(BuildMessage("Script Policy %s executed against object %s", _acPolicyName, _acObjectName),
                  _acHookName, 1, BuildMessage("Policy executed against %s", _acObjectName));
      } else {
        pcResult = SetStaticMessage(e);
        log_event(BuildMessage("Policy %s , Error executing script policy %s", _acPolicyName, pcResult),
                  _acHookName, 2, BuildMessage("Error executing script policy on %s", _acObjectName));
      }
      break;
    }
    case 14: case 21:
      // The result is not needed: check_policy logs errors itself and returns null.
      check_policy(pPolicy);
      break;
    default:
      break;
  }
  if (_ucAuditAtEnd) _pclOutput->close_audit_file();
  delete _pclOutput;
  _pclOutput = nullptr;
  return pcResult;
}

// Runs the reports into three lists and then works through them in a fixed order: automatic mails,
// scripts, output files. The scripts therefore run before the text reports get their .txt names.
// If the run itself fails, none of these steps is done. A policy with no report switched on
// returns null, which manager treats as executed.
const char* PolicyEngineNT::report_policy(KPOLICY_BUFFER* pPolicy) {
  static const char kFn[] = "PolicyEngineNT::report_policy";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (!report_enabled(pPolicy)) return nullptr;
  auto pclManager = std::unique_ptr<report_mgr_nt>(new (std::nothrow) report_mgr_nt);
  auto pclOutputs = std::unique_ptr<list_mgr>(new (std::nothrow) list_mgr(0, report_output_deleter));
  auto pclScripts = std::unique_ptr<list_mgr>(new (std::nothrow) list_mgr(0));
  auto pclAutoMail = std::unique_ptr<list_mgr>(new (std::nothrow) list_mgr(0, automail_record_deleter));
  if (!pclManager || !pclOutputs || !pclScripts || !pclAutoMail) return "Insufficent Memory";
  if (RunOutputFolder()[0] != '\0' && pclManager->set_output_folder(RunOutputFolder()) != 0)
    return "The output folder is too long.";
  list_mgr* pO = pclOutputs.get();
  list_mgr* pS = pclScripts.get();
  list_mgr* pA = pclAutoMail.get();
  const char* e = pclManager->run_reports(_pclServers, _pclEntry, _pclObjects, pPolicy, &pO, &pS, &pA);
  std::string strCopy;
  if (e == nullptr) {
    apply_results(pA, &_clMail);
    // A script error does not change the result of the report run; execute_script has already
    // passed it to log_event.
    execute_script(pS, _acPolicyName);
    strCopy = copy_report_output(pO);
  }
  // The result text may live in the manager: keep a copy past its end.
  if (e != nullptr) e = SetStaticMessage(e);
  else if (!strCopy.empty()) e = SetStaticMessage(strCopy.c_str());
  // The manager closes the outputs it still points at: it goes before the
  // lists that own them.
  pclManager.reset();
  pclOutputs.reset();
  pclScripts.reset();
  pclAutoMail.reset();
  return e;
}

const char* PolicyEngineNT::script_policy(KPOLICY_BUFFER* pPolicy) {
  auto pImage = std::make_unique<KPOL_SCRIPT_BUFFER>();
  // Reads the policy record in the script layout, so the policy must be at least as long as
  // KPOL_SCRIPT_BUFFER. Working on a copy lets the path be terminated without changing the policy.
  std::memcpy(static_cast<void*>(pImage.get()), pPolicy, sizeof *pImage);
  pImage->script_path[sizeof pImage->script_path - 1] = '\0';
  return execute_script_policy(*pImage, false);
}

// Runs the checks whose lowest flag bit is set, each found at its own byte offset in the policy
// record. An error in one check does not stop the next, and the method itself returns null, so
// manager has no check error to pass on.
const char* PolicyEngineNT::check_policy(KPOLICY_BUFFER* pPolicy) {
  static const char kFn[] = "PolicyEngineNT::check_policy";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  // Cleared for this policy. evaluate_threshold sets it when a limit is exceeded, and the message
  // at the end depends on it.
  _bAlarm = 0;
  bool bRan = false;
  const char* pcLast = nullptr;
  const auto& rSpace = CheckAt(pPolicy, 1823);
  if (rSpace.check_flags & 1) {
    bRan = true;
    pcLast = check_space(rSpace);
    if (pcLast != nullptr)
      log_event(BuildMessage("Policy %s , Error obtaining Space information,\n %s", _acPolicyName, pcLast),
                _acHookName, 2, BuildMessage("Error obtaining Space information on %s", _acObjectName));
  }
  const auto& rForecast = CheckAt(pPolicy, 9937);
  if (rForecast.check_flags & 1) {
    bRan = true;
    pcLast = check_forecast(rForecast);
  }
  const auto& rMaxFiles = CheckAt(pPolicy, 18051);
  if (rMaxFiles.check_flags & 1) {
    bRan = true;
    pcLast = check_max_files(rMaxFiles);
    if (pcLast != nullptr)
      log_event(BuildMessage("Policy %s , Error obtaining Max Files information, %s", _acPolicyName, pcLast),
                _acHookName, 2, BuildMessage("Error obtaining Max Files information on %s", _acObjectName));
  }
  const auto& rOwner = CheckAt(pPolicy, 13994);
  if (rOwner.check_flags & 1) {
    bRan = true;
    pcLast = collect_owner_usage(rOwner, kThrUserSpace);
    if (pcLast != nullptr)
      log_event(BuildMessage("Policy %s , Error obtaining Owner information, %s", _acPolicyName, pcLast),
                _acHookName, 2, BuildMessage("Error obtaining Owner information on %s", _acObjectName));
  }
  // Written only in engine mode 2, when a check ran, the last one gave no error and no limit was
  // exceeded. Running a not_fired action set leaves _bAlarm at 0, so it does not suppress this
  // message.
  if (bRan && pcLast == nullptr && !_bAlarm && _ucAuditAtEnd && _pclOutput) {
    std::string strMessage = BuildMessage("Policy %s executed with no events to report", _acPolicyName);
    std::string strName = BuildMessage("Checked object %s", _acObjectName);
    _pclOutput->output_file(strMessage.c_str(), strName.c_str(), static_cast<int32_t>(strName.size()),
                            _acPolicyName, 1);
  }
  return nullptr;
}

const char* PolicyEngineNT::check_forecast(const PolThresholdCheck&) { return nullptr; }

namespace {

// The file headers of the object (request 5), in list order; the manager
// keeps the list.
const char* AllHeaders(object_mgr* pclObjects, Server_Communication_interface* pclServers,
                       object_entry* pclEntry, std::vector<NT_ClientFileHeader*>* pvOut) {
  if (pclObjects == nullptr) return "object_mgr is NULL; pointer invalid";
  void* pv = nullptr;
  if (const char* e = pclObjects->get(pclServers, pclEntry, KCLI_K_READ_ALL_FILES, &pv, nullptr, 0)) return e;
  auto* pclList = static_cast<list_mgr*>(pv);
  // No error and no list counts as an object without files: the vector stays empty and the checks
  // find nothing to group.
  if (pclList == nullptr) return nullptr;
  for (const char* r = pclList->first(); r == nullptr; r = pclList->next()) {
    void* pvHeader = nullptr;
    if (pclList->current(&pvHeader) == nullptr && pvHeader != nullptr)
      pvOut->push_back(static_cast<NT_ClientFileHeader*>(pvHeader));
  }
  return nullptr;
}

}  // namespace

// Counts the files of each directory: the headers are sorted so that those of one directory stand
// together, and each run of equal keys is one group. Headers A A A B B give the values 3 and 2.
// limit_percent is a number of files here: a limit of 1000 fires at 1001 files.
const char* PolicyEngineNT::check_max_files(const PolThresholdCheck& rDef) {
  std::vector<NT_ClientFileHeader*> v;
  if (const char* e = AllHeaders(_pclObjects, _pclServers, _pclEntry, &v)) return e;
  auto key = [](const NT_ClientFileHeader* h) { return std::make_pair(h->GetParentId(), h->GetTree()); };
  // Equal keys must end up side by side, as the loop below counts only neighbours. std::less gives
  // the tree pointers a total order, which a plain < on unrelated pointers does not promise.
  std::stable_sort(v.begin(), v.end(), [&](auto* a, auto* b) {
    return key(a).first != key(b).first ? key(a).first < key(b).first
                                        : std::less<const void*>()(key(a).second, key(b).second);
  });
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j < v.size() && key(v[j]) == key(v[i])) ++j;
    CheckRecord c;
    char* pcDir = nullptr;
    if (v[i]->GetTree() != nullptr &&
        _pclObjects->getdirpath(v[i]->GetParentId(), v[i]->GetTree(), &pcDir) == nullptr && pcDir != nullptr)
      Utf8CopyCut(c.owner_or_directory, sizeof c.owner_or_directory, pcDir);
    delete[] pcDir;
    // A directory whose path cannot be found is still evaluated; only the lookup's error is
    // dropped.
    ErrorState::Reset(GlobalErrorState());
    c.value = static_cast<float>(j - i);
    c.files = c.value;
    c.limit = static_cast<float>(rDef.limit_percent);
    Utf8CopyCut(c.object_name, sizeof c.object_name, _acObjectName);
    if (const char* e = evaluate_threshold(kThrMaxFiles, c, rDef)) return e;
    i = j;
  }
  return nullptr;
}

// Adds up the file sizes of each owner and raises an alarm for those over the limit. Owners are
// told apart by the raw bytes of their security id, and the sort serves to bring equal ids
// together. Owners within the limit do not reach evaluate_threshold, so the not_fired actions do
// not run for them.
const char* PolicyEngineNT::collect_owner_usage(const PolThresholdCheck& rDef, int32_t iKind) {
  std::vector<NT_ClientFileHeader*> v;
  if (const char* e = AllHeaders(_pclObjects, _pclServers, _pclEntry, &v)) return e;
  auto sidBytes = [](const NT_ClientFileHeader* h) {
    return std::string(reinterpret_cast<const char*>(&h->GetOwner()), sizeof(NT_SecurityId));
  };
  std::stable_sort(v.begin(), v.end(), [&](auto* a, auto* b) {
    const std::string x = sidBytes(a), y = sidBytes(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
      return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
    });
  });
  if (v.empty() || (iKind != kThrUserSpace && iKind != kThrOwnerSpace)) return nullptr;
  const double dCapacity = object_capacity(rDef);
  report_formatter clNames;
  clNames.set_context(_pclServers, _pclEntry, _pclObjects);
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    uint64_t ullTotal = 0;  // 64-bit: owners of 4 GiB and more stay whole
    while (j < v.size() && sidBytes(v[j]) == sidBytes(v[i])) ullTotal += v[j++]->GetFileSize64();
    // With a capacity of 0 there is nothing to divide by, and the total itself takes the place of
    // the percentage.
    const double dPercent = dCapacity > 0 ? static_cast<double>(ullTotal) / dCapacity * 100.0
                                          : static_cast<double>(ullTotal);
    if (static_cast<double>(rDef.limit_percent) < dPercent) {
      CheckRecord c;
      const char* pcName = clNames.owner_name(v[i]->GetOwner());
      Utf8CopyCut(c.owner_or_directory, sizeof c.owner_or_directory, pcName ? pcName : "<NONE>");
      Utf8CopyCut(c.object_name, sizeof c.object_name, _acObjectName);
      c.value = static_cast<float>(dPercent);
      c.limit = static_cast<float>(rDef.limit_percent);
      evaluate_threshold(kThrUserSpace, c, rDef);
    }
    i = j;
  }
  return nullptr;
}

// Capacity in Kb. A nonzero option is a fixed capacity, multiplied by 1024: 500 gives 512000.
// Otherwise the max_blks of the object's devices are summed. A failed request gives 0, which
// callers must take as unknown; check_space then evaluates nothing.
double PolicyEngineNT::object_capacity(const PolThresholdCheck& rDef) {
  if (rDef.option != 0) return static_cast<double>(rDef.option) * 1024.0;
  void* pv = nullptr;
  if (_pclObjects == nullptr ||
      _pclObjects->get(_pclServers, _pclEntry, KCLI_K_DEVICE_INFO, &pv, nullptr, 0) != nullptr) {
    ErrorState::Reset(GlobalErrorState());
    return 0;
  }
  return SumDeviceKb(static_cast<list_mgr*>(pv), &KCLI_DVI_INFO_HDR::max_blks);
}

const char* PolicyEngineNT::check_space(const PolThresholdCheck& rDef) {
  static const char kFn[] = "PolicyEngineNT::check_space";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (_pclObjects == nullptr) return "object_mgr is NULL; pointer invalid";
  void* pv = nullptr;
  const char* e = _pclObjects->get(_pclServers, _pclEntry, KCLI_K_GET_SIZE, &pv, nullptr, 0);
  if (e != nullptr) return e;
  const double dUsed = SumDeviceKb(static_cast<list_mgr*>(pv), &KCLI_DVI_INFO_HDR::used_blks);
  const double dCapacity = object_capacity(rDef);
  if (dUsed > 0 && dCapacity > 0) {
    // Starts from a fresh record, so that the owner or file count of an earlier check does not
    // turn up in this text.
    _clCheck = CheckRecord{};
    // 450000 Kb used of 512000 Kb gives 87.89.
    _clCheck.value = static_cast<float>(dUsed / dCapacity * 100.0);
    _clCheck.limit = static_cast<float>(rDef.limit_percent);
    // With a fixed capacity from the option this stays 0, and [usedblks] expands to 0.
    _clCheck.used = rDef.option == 0 ? static_cast<float>(dUsed) : 0.0f;
    // 62000 Kb left gives 0.06 after the division. The figure is negative when more is used than
    // the capacity allows.
    _clCheck.free = static_cast<float>((dCapacity - dUsed) / 1024000.0);
    Utf8CopyCut(_clCheck.object_name, sizeof _clCheck.object_name, _acObjectName);
    evaluate_threshold(kThrSpace, _clCheck, rDef);
  }
  // No trend table is open in the engine: nothing is recorded.
  return nullptr;
}

// Chooses the action set, expands its message and hands both to threshold_alarm. The comparison is
// strict, so a value equal to the limit does not fire. Otherwise the not_fired set runs, except
// for max files, where the method returns at once and a directory within its limit causes no
// action.
const char* PolicyEngineNT::evaluate_threshold(int32_t iKind, CheckRecord& rCheck,
                                               const PolThresholdCheck& rDef) {
  const char* pcTemplate = nullptr;
  if (static_cast<float>(rDef.limit_percent) < rCheck.value) {
    pcTemplate = rDef.fired.message;
  } else if (iKind == kThrMaxFiles) {
    return nullptr;
  }
  // Without a trend table the previous value is 0: no growth alarm.
  if (pcTemplate != nullptr) {
    _bAlarm = 1;
    // expand_template reads its figures from _clCheck, so the record has to be stored before the
    // call.
    _clCheck = rCheck;
    char acTemplate[257];
    // At most 256 bytes of the message are read, so a full field needs no terminator; the 257th
    // byte of acTemplate is for the zero.
    Utf8CopyCut(acTemplate, sizeof acTemplate, std::string(pcTemplate, strnlen(pcTemplate, 256)).c_str());
    const char* pcText = nullptr;
    expand_template(acTemplate, &pcText);
    // Taken out of the shared buffer before the alarm runs. Only a fired check gets this default
    // text; an empty not_fired message stays empty, and threshold_alarm then skips log, display
    // and mail.
    std::string strText = (pcText && pcText[0]) ? pcText : "Threshold Triggered";
    threshold_alarm(ThresholdActionsView::Of(rDef.fired), strText.c_str(), iKind);
  } else {
    _clCheck = rCheck;
    char acTemplate[257];
    Utf8CopyCut(acTemplate, sizeof acTemplate,
                std::string(rDef.not_fired.message, strnlen(rDef.not_fired.message, 256)).c_str());
    const char* pcText = nullptr;
    expand_template(acTemplate, &pcText);
    std::string strText = pcText ? pcText : "";
    threshold_alarm(ThresholdActionsView::Of(rDef.not_fired), strText.c_str(), iKind);
  }
  return nullptr;
}

}  // namespace hc
