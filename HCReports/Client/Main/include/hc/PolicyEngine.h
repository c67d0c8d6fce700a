// The policy engine: PolicyEngine (what happens once a threshold has been
// evaluated or a report run has ended: alarm texts, alarm mail, the alert
// batch, the user command, follow-ups, report outputs, automatic mails and
// post-report scripts) and PolicyEngineNT, which carries out one policy
// record on one object of a Windows NT server.
//
// Results are null for success or an error text. Commands never receive
// outside values (object, owner or file names) as shell text: such values
// reach a command only as separate argument words.
//
// Not safe across threads: one engine per client interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hc/MailInfo.h"
#include "hc/PolicyRecords.h"
#include "hc/SecurityId.h"

namespace hc {

class OUTPUT;
class list_mgr;
class object_mgr;
class Server_Communication_interface;
struct object_entry;
struct report_script_record;

// The fields of a threshold's action set that the alarm uses (the fired and
// the not-fired sets share this prefix).
struct ThresholdActionsView {
  const char* command;       // 80 bytes
  const MailInfo* mail;
  uint32_t delay;            // follow-up time; 0 = now
  const char* linked_policy;  // 80 bytes
  PolThrActionsFlags flags;

  static ThresholdActionsView Of(const PolThrActions& a);
  static ThresholdActionsView Of(const PolThrActionsShort& a);
};

// The values a check hands to the alarm texts.
struct CheckRecord {
  float value = 0;   // a percentage or a count
  float limit = 0;
  float used = 0;
  float free = 0;    // megabytes
  float files = 0;
  float extents = 0;
  char object_name[256] = {};
  char owner_or_directory[256] = {};
};

// Threshold kinds.
enum : int32_t {
  kThrObjectFull = 3,
  kThrMaxFiles = 4,
  kThrUserDefined = 5,
  kThrQuota = 6,
  kThrSpace = 7,
  kThrUserSpace = 8,
  kThrOwnerSpace = 9,
  kThrCustom = 11,
};

// The full output folder of the current GVHCCli::Execute (an engine path
// up to 1,023 bytes), handed to every report manager the engine makes, so a
// folder too long for a block's 80-byte field is still used whole. Empty
// outside a run.
void SetRunOutputFolder(const char* pcFolder);
const char* RunOutputFolder();

class PolicyEngine {
 public:
  PolicyEngine();
  virtual ~PolicyEngine();
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // Fills pcTemplate's macros from the check record; *ppcOut points to a
  // library-wide 1,024-byte text valid until the next expansion.
  void expand_template(const char* pcTemplate, const char** ppcOut);
  // Mails pcText as an attachment when rMail's To list is not empty.
  void mail_alarm(const MailInfo& rMail, const char* pcText);
  // With action flag 2: runs the install directory's "bin\AlertMgr.bat"
  // through /bin/sh with the alarm name (without its quotes) as one
  // argument word; an empty tag passes no argument.
  void alert_batch(const ThresholdActionsView& rActions, const char* pcTag);
  // Runs the user command through /bin/sh -c (the policy name and object
  // name follow as the separate words $1 and $2), or schedules it.
  void run_command(const ThresholdActionsView& rActions, const char* pcPolicy,
                   const char* pcObject);
  // Builds the follow-up schedule text; the engine opens no schedule
  // database, so nothing is stored (the hook is told).
  void schedule_followup(const ThresholdActionsView& rActions, const char* pcPolicy,
                         const char* pcObject, const char* pcCommand);
  // Event hook: records nothing.
  void log_event(const char* pcMessage, const char* pcPolicy, int32_t iSeverity,
                 const char* pcShort);
  // Mails, renames and removes the report outputs (report_output records).
  // Empty, or the text of the first text report that could not be written
  // under its final name (the walk goes on with the others).
  std::string copy_report_output(list_mgr* pclOutputs);
  // Mails and deletes each automatic-mail output.
  void apply_results(list_mgr* pclAutoMail, const MailInfo* pclMail);
  // Runs the post-report scripts; the first failure stops the walk and is
  // returned.
  const char* execute_script(list_mgr* pclScripts, const char* pcPolicy);
  void build_script_command(const report_script_record& rRecord, std::string* pstrCommand,
                            std::string* pstrProgram);
  // Copies the script of rImage to the object's server (unless it is there)
  // and, unless bTransferOnly, runs it there (request 25).
  const char* execute_script_policy(const KPOL_SCRIPT_BUFFER& rImage, bool bTransferOnly);

  // Every command started by the alarm actions (program and argument
  // words), for tests and the trace.
  const std::vector<std::vector<std::string>>& started_commands() const { return _vStarted; }

 protected:
  // Runs argv (argv[0] is the program's host path), waiting for the end.
  void StartAndWait(const std::vector<std::string>& vArgs);

  MailInfo _clMail;
  OUTPUT* _pclOutput = nullptr;
  list_mgr* _pclLinked = nullptr;
  char _acHookName[65] = {};
  uint8_t _ucAuditAtEnd = 0;
  CheckRecord _clCheck;
  Server_Communication_interface* _pclServers = nullptr;
  object_entry* _pclEntry = nullptr;
  object_mgr* _pclObjects = nullptr;
  std::vector<std::vector<std::string>> _vStarted;
};

class PolicyEngineNT : public PolicyEngine {
 public:
  PolicyEngineNT();
  ~PolicyEngineNT() override;

  const char* manager(KPOLICY_BUFFER* pPolicy, Server_Communication_interface* pclServers,
                      list_mgr* pclPolicyIds, object_entry* pclEntry, const char* pcObjectName,
                      object_mgr* pclObjects, list_mgr* pclLinked, int32_t iEngineMode);
  const char* report_policy(KPOLICY_BUFFER* pPolicy);
  static bool report_enabled(const KPOLICY_BUFFER* pPolicy);
  const char* script_policy(KPOLICY_BUFFER* pPolicy);
  const char* check_policy(KPOLICY_BUFFER* pPolicy);
  const char* check_space(const PolThresholdCheck& rDef);
  const char* check_forecast(const PolThresholdCheck& rDef);
  // One evaluation per directory with the number of its entries (kind 4).
  const char* check_max_files(const PolThresholdCheck& rDef);
  // Totals the file sizes of each owner (64-bit) and, for kinds 8 and 9,
  // checks each owner's share of the capacity.
  const char* collect_owner_usage(const PolThresholdCheck& rDef, int32_t iKind);
  const char* evaluate_threshold(int32_t iKind, CheckRecord& rCheck, const PolThresholdCheck& rDef);
  // Capacity in bytes: the definition's (Kb), else the device's figures.
  double object_capacity(const PolThresholdCheck& rDef);
  void threshold_alarm(const ThresholdActionsView& rActions, const char* pcText, int32_t iKind);

  bool alarm_fired() const { return _bAlarm != 0; }
  const char* policy_name() const { return _acPolicyName; }

 private:
  char _acObjectName[68] = {};
  int32_t _iEngineMode = 0;
  uint8_t _bAlarm = 0;
  char _acPolicyName[65] = {};
};

}  // namespace hc
