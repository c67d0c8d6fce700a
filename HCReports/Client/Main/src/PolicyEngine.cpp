// The policy engine's actions: alarms (texts, mail, alert batch, user
// command, follow-ups), template expansion, report outputs, automatic mails
// and post-report scripts.
#include "hc/PolicyEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/EngineRequest.h"
#include "hc/EngineText.h"
#include "hc/ErrorState.h"
#include "hc/OUTPUT.h"
#include "hc/ObjectManager.h"
#include "hc/ReportFolder.h"
#include "hc/ReportFormatter.h"
#include "hc/Transfer.h"
#include "hc/Utf8Cut.h"
#include "hc/list_mgr.h"
#include "win32/Process.h"

namespace hc {

namespace {

// The text that expand_template hands back. One buffer serves the whole process, so the next
// expansion overwrites it; evaluate_threshold copies the text into a string before it raises the
// alarm.
char gacExpanded[1024];
char gacRunOutputFolder[1024];

constexpr char kShell[] = "/bin/sh";

std::string Bounded(const char* pc, size_t n) { return pc ? std::string(pc, strnlen(pc, n)) : ""; }

// A file's copy at a new name; the old file is removed only when the copy
// succeeded. Engine paths. 0, or the errno of the step that failed.
int RenameByCopy(const std::string& strFrom, const std::string& strTo) {
  const std::string from = EngineHostPath(strFrom.c_str());
  const std::string to = EngineHostPath(strTo.c_str());
  // Compared after the mapping to host paths, so two engine spellings of one file count as equal.
  // Without this test the file would be written over itself and then removed.
  if (from == to) return 0;
  // The copy is written only into a regular file of its own name: the
  // report folder may be one its user can write.
  int iIn = OpenReportFileForReading(from);
  // EIO stands in when errno was left at 0, because a plain 0 would be read as success by the
  // caller.
  if (iIn < 0) return errno != 0 ? errno : EIO;
  int iOut = OpenReportFileForWriting(to);
  int iError = iOut >= 0 ? 0 : (errno != 0 ? errno : EIO);
  char acBuffer[64 * 1024];
  while (iError == 0) {
    ssize_t n = ::read(iIn, acBuffer, sizeof acBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) iError = errno;
    if (n <= 0) break;
    // write may take less than it was given. If 65536 bytes were read and the first write takes
    // 40000, the next one starts at offset 40000 with the remaining 25536.
    for (ssize_t done = 0; iError == 0 && done < n;) {
      ssize_t w = ::write(iOut, acBuffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) iError = errno;
      else if (w == 0) iError = EIO;
      else done += w;
    }
  }
  ::close(iIn);
  // A failed write may be reported only at close, so this result counts too, and it is known
  // before the source is removed. An earlier error is kept in preference to this one.
  if (iOut >= 0 && ::close(iOut) != 0 && iError == 0) iError = errno != 0 ? errno : EIO;
  if (iError != 0) return iError;
  RemoveReportFile(from);
  return 0;
}

}  // namespace

// Sets state for the whole process, not for one engine, so it has to be called before the report
// policies that should use the folder. Null clears it.
void SetRunOutputFolder(const char* pcFolder) {
  Utf8CopyCut(gacRunOutputFolder, sizeof gacRunOutputFolder, pcFolder ? pcFolder : "");
}
const char* RunOutputFolder() { return gacRunOutputFolder; }

// Both overloads bring their record to the same view, so the alarm code is written once. The view
// holds only the address of the mail settings: the action record must outlive it.
ThresholdActionsView ThresholdActionsView::Of(const PolThrActions& a) {
  return {a.command, &a.mail, a.delay, a.linked_policy, a.flags};
}
ThresholdActionsView ThresholdActionsView::Of(const PolThrActionsShort& a) {
  return {a.command, &a.mail, a.delay, a.linked_policy, a.flags};
}

PolicyEngine::PolicyEngine() = default;

PolicyEngine::~PolicyEngine() {
  delete _pclOutput;
  _pclOutput = nullptr;
}

void PolicyEngine::log_event(const char*, const char*, int32_t, const char*) {}

// Replaces the bracketed macros of a template by the figures in _clCheck. The caller must store
// its record there first and copy the result before the next expansion. A null template gives an
// empty text.
void PolicyEngine::expand_template(const char* pcTemplate, const char** ppcOut) {
  char acWork[1024];
  Utf8CopyCut(acWork, sizeof acWork, pcTemplate ? pcTemplate : "");
  char acNumber[64];
  const CheckRecord& c = _clCheck;
  auto put = [&](const char* pcMacro, const char* pcValue) {
    STRreplace(acWork, pcMacro, pcValue, sizeof acWork);
  };
  put("[object name]", c.object_name);
  std::snprintf(acNumber, sizeof acNumber, "%8.2f", c.value);
  put("[percent]", acNumber);
  std::snprintf(acNumber, sizeof acNumber, "%8.0f", c.limit);
  put("[limit]", acNumber);
  std::snprintf(acNumber, sizeof acNumber, "%8.0f", c.used);
  put("[usedblks]", acNumber);
  std::snprintf(acNumber, sizeof acNumber, "%8.2f", c.free);
  put("[freeblks]", acNumber);
  std::snprintf(acNumber, sizeof acNumber, "%8.0f", c.files);
  put("[numoffiles]", acNumber);
  std::snprintf(acNumber, sizeof acNumber, "%8.0f", c.extents);
  put("[extents]", acNumber);
  std::snprintf(acNumber, sizeof acNumber, "%8.0f", c.limit);
  put("[days]", acNumber);
  for (const char* m : {"[uics]", "[user]", "[account]", "[directory]"}) put(m, c.owner_or_directory);
  // Copies the full size of the shared buffer, terminator included. Both arrays have 1024 bytes;
  // if gacExpanded alone grew, this would read past the end of acWork.
  std::memcpy(gacExpanded, acWork, sizeof gacExpanded);
  *ppcOut = gacExpanded;
}

// Writes the text to a file opened without a given name, mails that file and then deletes it.
// Errors on the way are cleared, so a failed alarm mail leaves nothing in the global error state
// for the code that follows.
void PolicyEngine::mail_alarm(const MailInfo& rMail, const char* pcText) {
  if (!rMail.IsUserToMailPopulated()) return;
  OUTPUT clOut;
  if (clOut.open_file(nullptr) != nullptr) {
    ErrorState::Reset(GlobalErrorState());
    return;
  }
  clOut.write_line(pcText);
  MailInfo clMail = rMail;
  clMail._pcFileToMail[0] = '\0';
  clOut.mail(clMail);
  clOut.delete_file();
  ErrorState::Reset(GlobalErrorState());
}

// vArgs must hold at least the program: its first element is both the program to start and the
// first argument. The outcome goes to the trace and is not returned, so callers carry on after a
// failure too.
void PolicyEngine::StartAndWait(const std::vector<std::string>& vArgs) {
  _vStarted.push_back(vArgs);
  DWORD dwExit = 0;
  DWORD dw = GvStartProgram(vArgs.front(), vArgs, true, &dwExit);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, "PolicyEngine::StartAndWait",
                          "started '%s': %lu, exit %lu", vArgs.size() > 1 ? vArgs[1].c_str() : "",
                          static_cast<unsigned long>(dw), static_cast<unsigned long>(dwExit));
}

void PolicyEngine::alert_batch(const ThresholdActionsView& rActions, const char* pcTag) {
  if (!rActions.flags.IsFlagOn(2)) return;
  char acPath[kEnginePathSize];
  // Success is recognised by address: the buffer itself comes back, and any other pointer means
  // that no path was built.
  const char* pcPath = BldHalcrenPathNm(acPath, "GRAVONEL_DIR", "bin", "AlertMgr.bat", 0);
  if (pcPath != acPath) {  // not registered, or no install directory
    ErrorState::Reset(GlobalErrorState());
    return;
  }
  std::vector<std::string> vArgs = {kShell, EngineHostPath(acPath)};
  // The tag is ' "NAME" ': the command processor would pass NAME as one
  // word, so it is given as one word here.
  std::string strTag = pcTag ? pcTag : "";
  // The tag "QUOTA ALARM" between two spaces has its quotes at 1 and 13, so 11 characters from
  // position 2 are taken. An empty tag gives npos twice, and the batch starts without an argument.
  const size_t a = strTag.find('"'), b = strTag.rfind('"');
  if (a != std::string::npos && b > a) vArgs.push_back(strTag.substr(a + 1, b - a - 1));
  StartAndWait(vArgs);
}

// Runs the command through the shell, or hands it to schedule_followup when the action has a
// delay. With "-c" the shell takes the word after the command text as $0, so "sh" fills that place
// and the policy name arrives as $1.
void PolicyEngine::run_command(const ThresholdActionsView& rActions, const char* pcPolicy,
                               const char* pcObject) {
  if (rActions.command == nullptr || rActions.command[0] == '\0') return;
  char acCommand[1024];
  Utf8CopyCut(acCommand, sizeof acCommand, Bounded(rActions.command, 80).c_str());
  STRreplace(acCommand, "!OBJECT", nullptr, sizeof acCommand);
  STRreplace(acCommand, "!MSG", nullptr, sizeof acCommand);
  if (rActions.delay != 0) {
    schedule_followup(rActions, pcPolicy, pcObject, acCommand);
    return;
  }
  // The command is the administrator's own text; the policy and object
  // names follow as separate words ($1, $2), never as part of the text.
  StartAndWait({kShell, "-c", acCommand, "sh", pcPolicy ? pcPolicy : "", pcObject ? pcObject : ""});
  const char* pcLog = BuildMessage("Policy %s executed %s", pcPolicy ? pcPolicy : "", acCommand);
  log_event(pcLog, pcPolicy, 1, pcLog);
}

void PolicyEngine::schedule_followup(const ThresholdActionsView&, const char* pcPolicy,
                                     const char* pcObject, const char* pcCommand) {
  std::string strCommand;
  if (pcCommand != nullptr) {
    strCommand = pcCommand;
  } else {
    strCommand = std::string("HC -c EXECUTE -p \"") + (pcPolicy ? pcPolicy : "") + "\" -o \"" +
                 (pcObject ? pcObject : "") + "\"";
  }
  // The engine opens no schedule database: the add fails, nothing is stored.
  const char* pcLog = BuildMessage("Policy %s not Scheduled, %s", pcPolicy ? pcPolicy : "",
                                   "no schedule database");
  log_event(pcLog, pcPolicy, 1, pcLog);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, "PolicyEngine::schedule_followup",
                          "not scheduled: '%s'", strCommand.c_str());
}

// Carries out one action set: log, display and mail of the text, then the alert batch, the linked
// policy and the user command. Fired and not-fired sets both come through here, so reaching this
// method does not by itself mean that a limit was exceeded.
void PolicyEngineNT::threshold_alarm(const ThresholdActionsView& A, const char* pcText, int32_t iKind) {
  char acText[1024];
  Utf8CopyCut(acText, sizeof acText, pcText ? pcText : "");
  const char* pcObject = _acObjectName;
  std::string strHeader;
  char acHeader[2200];
  switch (iKind) {
    case 3: std::snprintf(acHeader, sizeof acHeader, "Object Forecast Full Threshold Triggered on %s", pcObject); break;
    case 4: std::snprintf(acHeader, sizeof acHeader, "Max Files Threshold Triggered on %s", pcObject); break;
    case 6: std::snprintf(acHeader, sizeof acHeader, "Quota Threshold Triggered on %s", pcObject); break;
    case 7: std::snprintf(acHeader, sizeof acHeader, "Space Threshold Triggered on %s", pcObject); break;
    case 8: std::snprintf(acHeader, sizeof acHeader, "User Space Threshold Triggered on %s", pcObject); break;
    case 9: std::snprintf(acHeader, sizeof acHeader, "Owner Space Threshold Triggered on %s", pcObject); break;
    case 11: std::snprintf(acHeader, sizeof acHeader, "Custom Threshold Triggered %s", pcObject); break;
    default: std::snprintf(acHeader, sizeof acHeader, "%s User Defined Threshold on %s", acText, pcObject); break;
  }
  // The first flag that is on decides, in the order 4, 8, 16: with 8 and 16 both on the severity
  // is 2. With none of them it is 4.
  int32_t iSeverity = A.flags.IsFlagOn(4) ? 4 : A.flags.IsFlagOn(8) ? 2 : A.flags.IsFlagOn(16) ? 1 : 4;
  // An empty text skips only the log, the display and the mail; the batch, the linked policy and
  // the command below can still run.
  if (acText[0] != '\0') {
    log_event(acText, _acHookName, iSeverity, acHeader);
    size_t n = std::strlen(acText);
    // The newline and the new terminator need two bytes. A text of 1022 bytes puts them at 1022
    // and 1023, the last places of the buffer; one of 1023 bytes stays without a newline.
    if (n < 1023) {
      acText[n] = '\n';
      acText[n + 1] = '\0';
    }
    if (_pclOutput) _pclOutput->display(acText);
    mail_alarm(*A.mail, acText);
  }
  const char* pcName = nullptr;
  switch (iKind) {
    case 3: pcName = "OBJECT FULL ALARM"; break;
    case 4: pcName = "MAX FILES ALARM"; break;
    case 6: pcName = "QUOTA ALARM"; break;
    case 7: pcName = "SPACE ALARM"; break;
    case 8: pcName = "USERNAME SPACE ALARM"; break;
    case 9: pcName = "UIC SPACE ALARM"; break;
    case 11: pcName = "CUSTOM ALARM"; break;
    default: break;
  }
  std::string strTag;
  if (A.flags.IsFlagOn(2) && pcName != nullptr) strTag = std::string(" \"") + pcName + "\" ";
  alert_batch(A, strTag.c_str());
  if (A.linked_policy != nullptr && A.linked_policy[0] != '\0') {
    if (A.delay == 0) {
      if (_pclLinked != nullptr) {
        auto* pc = new (std::nothrow) char[1024]();
        if (pc != nullptr) {
          Utf8CopyCut(pc, 1024, Bounded(A.linked_policy, 80).c_str());
          // A non-null result means that the append failed, so the buffer is freed here. After a
          // success it is left to the list, and whoever frees it must use delete[].
          if (_pclLinked->append(pc) != nullptr) delete[] pc;
        }
      }
    } else {
      schedule_followup(A, _acPolicyName, _acObjectName, nullptr);
    }
  }
  run_command(A, _acPolicyName, _acObjectName);
}

// Closes text and CSV outputs, mails those with recipients and gives text reports the extension
// .txt. The walk from last to first decides which texts survive: with text then CSV in the list,
// the CSV is seen first and the text is deleted; with CSV then text, both are kept. Returns the
// first rename failure, or an empty string.
std::string PolicyEngine::copy_report_output(list_mgr* pclOutputs) {
  std::string strFailure;
  if (pclOutputs == nullptr || list_mgr::count(pclOutputs) == 0) return strFailure;
  bool bCsvSeen = false, bHtmlSeen = false;
  auto mail = [this](report_output* r, OUTPUT* o, const char* pcFile) {
    if (r->to_list[0] == '\0' || o == nullptr) return;
    MailInfo clMail = _clMail;
    Utf8CopyCut(clMail._pcUserToMail, MailInfo::kLineSize, r->to_list);
    Utf8CopyCut(clMail._pcFileToMail, MailInfo::kLineSize, pcFile);
    if (clMail._pcSubject[0] == '\0') {
      std::string strBase = pcFile;
      size_t k = strBase.find_last_of("\\/");
      if (k != std::string::npos) strBase.erase(0, k + 1);
      std::snprintf(clMail._pcSubject, MailInfo::kLineSize, "Gravonel %s", strBase.c_str());
    }
    o->mail(clMail);
    ErrorState::Reset(GlobalErrorState());
  };
  for (const char* r = pclOutputs->last(); r == nullptr; r = pclOutputs->prev()) {
    void* pv = nullptr;
    if (pclOutputs->current(&pv) != nullptr || pv == nullptr) break;
    auto* pRec = static_cast<report_output*>(pv);
    if (pRec->text == nullptr) {
      if (pRec->csv != nullptr) {
        pRec->csv->close_file();
        mail(pRec, pRec->csv, pRec->csv->file_name());
        bCsvSeen = true;
      } else if (pRec->html != nullptr) {
        mail(pRec, pRec->html, pRec->html->file_name());
        bHtmlSeen = true;
      }
      continue;
    }
    pRec->text->close_file();
    if (bCsvSeen || bHtmlSeen) {
      pRec->text->delete_file();
      ErrorState::Reset(GlobalErrorState());
      continue;
    }
    std::string strOld = pRec->text->file_name();
    char* pcNew = nullptr;
    // The old name is the one to mail if no new name could be built or the copy failed. The old
    // file is then still there, as RenameByCopy removes it only after a full copy.
    std::string strNew = strOld;
    if (AddReplaceFileNameExtension(&pcNew, strOld.c_str(), ".txt") == 0 && pcNew != nullptr) {
      if (int iError = RenameByCopy(strOld, pcNew); iError == 0) {
        strNew = pcNew;
      } else if (strFailure.empty()) {
        // The report is not where its reader looks for it: the run says so.
        strFailure = BuildMessage("the text report %s could not be written as %s: %s", strOld.c_str(),
                                  pcNew, std::strerror(iError));
      }
    }
    delete[] pcNew;
    ErrorState::Reset(GlobalErrorState());
    mail(pRec, pRec->text, strNew.c_str());
  }
  return strFailure;
}

// Uses the mail settings of each record, not the second argument. A record without an output is
// passed over, while one that cannot be read from the list ends the walk.
void PolicyEngine::apply_results(list_mgr* pclAutoMail, const MailInfo*) {
  if (pclAutoMail == nullptr) return;
  for (const char* r = pclAutoMail->first(); r == nullptr; r = pclAutoMail->next()) {
    void* pv = nullptr;
    if (pclAutoMail->current(&pv) != nullptr || pv == nullptr) break;
    auto* pRec = static_cast<automail_record*>(pv);
    if (pRec->output == nullptr) continue;
    pRec->output->mail(pRec->mail);
    pRec->output->delete_file();
    ErrorState::Reset(GlobalErrorState());
  }
}

// For "run.bat (P1)" the program is run.bat, the part before the first space, and the command text
// is what stands before (P1) followed by the whole command. execute_script sends only the program;
// the command text goes into its messages. An empty command leaves both empty.
void PolicyEngine::build_script_command(const report_script_record& rRecord,
                                        std::string* pstrCommand, std::string* pstrProgram) {
  std::string strCommand = Bounded(rRecord.command, sizeof rRecord.command);
  pstrCommand->clear();
  pstrProgram->clear();
  if (strCommand.empty()) return;
  size_t k = strCommand.find("(P1)");
  *pstrCommand = (k == std::string::npos ? strCommand : strCommand.substr(0, k)) + " " + strCommand;
  size_t b = strCommand.find(' ');
  *pstrProgram = b == std::string::npos ? strCommand : strCommand.substr(0, b);
}

// Runs the scripts in list order and stops at the first failure, returning its error; later
// scripts are then not started.
const char* PolicyEngine::execute_script(list_mgr* pclScripts, const char* pcPolicy) {
  if (pclScripts == nullptr) return nullptr;
  for (const char* r = pclScripts->first(); r == nullptr; r = pclScripts->next()) {
    void* pv = nullptr;
    if (pclScripts->current(&pv) != nullptr || pv == nullptr) break;
    const auto* pRec = static_cast<const report_script_record*>(pv);
    if (pRec->report_file[0] == '\0') continue;
    auto pImage = std::make_unique<KPOL_SCRIPT_BUFFER>();
    // The zeros matter: already_on_server stays 0, so execute_script_policy transfers the script
    // when the object is on another computer.
    std::memset(static_cast<void*>(pImage.get()), 0, sizeof *pImage);
    pImage->run_in_background = 1;
    pImage->run_with_default_path = 1;
    std::string strCommand, strProgram;
    build_script_command(*pRec, &strCommand, &strProgram);
    Utf8CopyCut(pImage->script_path, sizeof pImage->script_path, strProgram.c_str());
    const char* e = execute_script_policy(*pImage, false);
    if (e == nullptr) {
      const char* pcLong = BuildMessage("Policy %s executed %s\n", pcPolicy ? pcPolicy : "", strCommand.c_str());
      std::string strLong = pcLong ? pcLong : "";
      log_event(strLong.c_str(), pcPolicy, 1, BuildMessage("Executed %s", strCommand.c_str()));
      if (_pclOutput) _pclOutput->display(strLong.c_str());
    } else {
      log_event(e, pcPolicy, 2, "Error Executing Script");
      return e;
    }
  }
  return nullptr;
}

const char* PolicyEngine::execute_script_policy(const KPOL_SCRIPT_BUFFER& rImage, bool bTransferOnly) {
  const std::string strScript = Bounded(rImage.script_path, sizeof rImage.script_path);
  // An object of this computer is served in this process, on the same
  // files: its script is already where the server looks, and copying a
  // file onto itself would empty it.
  KOBJ_BUFFER* pclObject = nullptr;
  // An empty node name on the first object marks it as one of this computer. If the list gives no
  // object, the script is treated as remote and is transferred.
  const bool bLocal = object_mgr::GetFirstObjectInList(_pclEntry, &pclObject) == nullptr && pclObject != nullptr &&
                      pclObject->KOBJ_R_DATA.KOBJ_T_NODE[0] == '\0';
  if (rImage.already_on_server == 0 && !bLocal) {
    Transfer clTransfer("HALCREN_DIR:[TMP]");
    const char* e = clTransfer.TransferToSrv(strScript.c_str(), strScript.c_str(), kTransferBinary,
                                             _pclEntry, _pclObjects, _pclServers);
    if (e != nullptr) return e;
  }
  if (bTransferOnly) return nullptr;
  // Ten leading bytes and 1024 for the path. Bytes 0 and 1 carry the two run options, 2 to 9 stay
  // zero, and the path starts at byte 10.
  char acRequest[1034] = {};
  acRequest[0] = static_cast<char>(rImage.run_in_background);
  acRequest[1] = static_cast<char>(rImage.run_with_default_path);
  Utf8CopyCut(acRequest + 10, sizeof acRequest - 10, strScript.c_str());
  if (_pclObjects == nullptr) return "object_mgr is NULL; pointer invalid";
  void* pvResult = nullptr;
  const char* pcResult = _pclObjects->get(_pclServers, _pclEntry, KCLI_K_EXECUTE_SRV, &pvResult, acRequest,
                                          static_cast<int32_t>(sizeof acRequest));
  // The request's reply list is the caller's.
  if (auto* pclReplies = static_cast<list_mgr*>(pvResult)) {
    // Must be set before the delete, so that the reply records go with the list. This happens even
    // when get returned an error.
    pclReplies->set_delete_element_data(1);
    delete pclReplies;
  }
  return pcResult;
}

}  // namespace hc
