// The report manager: the dispatcher over a policy's reports, the frame of
// the file-list reports, and the stable sort of file lists.
#include "hc/ReportManager.h"
#include "hc/Reports.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/OUTPUT.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/SecurityId.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/report_plot.h"
#include "hc/list_mgr.h"
#include "nt/Clock.h"

namespace hc {

namespace {

// The built reports, in the order of report_kind.
report_generator g_apfGenerators[static_cast<int>(report_kind::count)] = {
    AgedReport,        LastAccessReport, NewFilesReport,      LargeReport,          ZeroReport,
    DuplicatesReport,  AllReport,        NameReport,          DirUsageReport,       TreeReport,
    UserUsageReport,   AccountUsageReport, ProtectionReport,  UndefinedOwnerReport, SummaryReport,
    AnalyzeReport,     FileTypeReport,   CollectTrend,        AclsReport};

// Indexed by report_kind, so the order must match the enum and g_apfGenerators. The names appear
// in the trace log and in the text of ReportNotBuilt.
constexpr const char* kKindNames[] = {
    "aged",       "lastaccess", "newfiles",      "large",       "zero",
    "duplicates", "all",        "name",          "DirUsage",    "tree",
    "UserUsage",  "account_usage", "protection", "undefined_o", "summary",
    "analyze",    "filetype",   "trend",         "acls"};
// This catches a name missing or added at compile time, but not two names that have changed
// places.
static_assert(sizeof kKindNames / sizeof kKindNames[0] == static_cast<size_t>(report_kind::count));

// How the dispatcher treats a report: its passes and whether a failure
// ends the run.
enum class passes { none, first, owner_on_flag, always_two };
// One step of run_reports, which walks these rows in order and skips a kind whose run flag is off.
struct dispatch_row {
  report_kind kind;
  // Pass 0 runs for each value. A second run with pass 1 follows for always_two, and for
  // owner_on_flag when the report's block has flag 1024 set. The dispatcher treats none and first
  // alike.
  passes pass;
  // When true, a failure stops the loop and its message wins. When false, the message is kept and
  // the later reports still run.
  bool ends_run;
};
constexpr dispatch_row kOrder[] = {
    {report_kind::aged, passes::first, false},
    {report_kind::lastaccess, passes::first, false},
    {report_kind::newfiles, passes::first, false},
    {report_kind::large, passes::first, false},
    {report_kind::zero, passes::owner_on_flag, true},
    {report_kind::duplicates, passes::first, false},
    {report_kind::all, passes::owner_on_flag, true},
    {report_kind::name, passes::owner_on_flag, true},
    {report_kind::dirusage, passes::none, true},
    {report_kind::tree, passes::none, false},
    {report_kind::userusage, passes::none, false},
    {report_kind::account_usage, passes::none, true},
    {report_kind::protection, passes::owner_on_flag, true},
    {report_kind::undefined_owner, passes::first, true},
    {report_kind::summary, passes::none, false},
    {report_kind::analyze, passes::first, true},
    {report_kind::filetype, passes::owner_on_flag, true},
    {report_kind::trend, passes::always_two, true},
    {report_kind::acls, passes::first, true},
};

// Callers hand over text held in local strings that die when they return, so they must return this
// result and not their own pointer.
const char* Static(const char* pc) { return SetStaticMessage(pc); }

// Null means that the list could not give its current element, or that the element has no data.
// The walk in run_file_list_report ends on it.
NT_ClientFileHeader* HeaderAt(list_mgr* pclList) {
  void* pv = nullptr;
  if (pclList->current(&pv) != nullptr) return nullptr;
  return static_cast<NT_ClientFileHeader*>(pv);
}

}  // namespace

const char* report_kind_name(report_kind eKind) {
  int i = static_cast<int>(eKind);
  return i >= 0 && i < static_cast<int>(report_kind::count) ? kKindNames[i] : "";
}

// Rounds to the nearest kilobyte, with a floor of 1 for a file that isn't empty: 1535 bytes give
// 1, 1536 give 2, 100 give 1 and 0 gives 0. Testing the remainder, instead of adding 512 first,
// keeps sizes near the top of the range from overflowing.
uint64_t SizeInKb(uint64_t ullBytes) {
  uint64_t ullKb = ullBytes / 1024 + (ullBytes % 1024 >= 512 ? 1 : 0);
  return ullKb == 0 && ullBytes != 0 ? 1 : ullKb;
}

report_mgr_nt::report_mgr_nt()
    : _pclVisited(nullptr),
      _pclPolicy(nullptr),
      _bCsv(false),
      _bChart(false),
      _bHtml(false),
      _bNamed(false),
      _apclOwnLists{} {}

// Only lists that run_reports made itself are in _apclOwnLists, so a list supplied by the caller
// is left alone. A caller that passed in a null list got one of these back and must not use or
// delete it once the manager is gone.
report_mgr_nt::~report_mgr_nt() {
  // run_reports closed the outputs; the records own them.
  _pclText = nullptr;
  _pclCsv = nullptr;
  delete _pclVisited;
  // Lists made for the run: the output and automatic-mail lists free their
  // records (and with them the outputs); the script list its records.
  if (_apclOwnLists[0] != nullptr) {
    // The list was made without these two settings, and they have to be in place before the
    // delete, which is when the records are to be freed.
    _apclOwnLists[0]->set_delete_element_data(1);
    _apclOwnLists[0]->set_element_destructor(report_output_deleter);
    delete _apclOwnLists[0];
  }
  if (_apclOwnLists[1] != nullptr) {
    _apclOwnLists[1]->set_delete_element_data(1);
    _apclOwnLists[1]->set_element_destructor([](void** ppv) {
      delete static_cast<report_script_record*>(*ppv);
      *ppv = nullptr;
    });
    delete _apclOwnLists[1];
  }
  if (_apclOwnLists[2] != nullptr) {
    _apclOwnLists[2]->set_delete_element_data(1);
    _apclOwnLists[2]->set_element_destructor(automail_record_deleter);
    delete _apclOwnLists[2];
  }
  _pclText = nullptr;
  _pclCsv = nullptr;
}

// Replaces the generator of one kind and returns the former one, so that a caller can put it back.
// The table is shared by the whole program, so the change reaches every report_mgr_nt. Registering
// null makes the kind report itself as not available. A null return means either a kind out of
// range or an entry that was empty.
report_generator report_mgr_nt::register_generator(report_kind eKind,
                                                   report_generator pfGenerator) {
  int i = static_cast<int>(eKind);
  if (i < 0 || i >= static_cast<int>(report_kind::count)) return nullptr;
  report_generator pfOld = g_apfGenerators[i];
  g_apfGenerators[i] = pfGenerator;
  return pfOld;
}

// The cast checks nothing: the policy given to run_reports must really have the
// KPOL_NTREPORT_BUFFER layout. Without a policy the result is null, which BlockOf and RunFlag test
// for.
KPOL_NTREPORT_BUFFER* report_mgr_nt::nt_form() const {
  return reinterpret_cast<KPOL_NTREPORT_BUFFER*>(_pclPolicy);
}

// Finds the settings block of a report inside the policy record. The pointer goes into that
// record, so it is good only as long as the policy is. Callers must expect null, both without a
// policy and for kinds that have no block.
policy_report_structure_nodef* report_mgr_nt::BlockOf(report_kind eKind) const {
  KPOL_NTREPORT_BUFFER* f = nt_form();
  if (f == nullptr) return nullptr;
  KPOL_REPORT_COMMON& c = f->common;
  switch (eKind) {
    case report_kind::aged: return &c.aged.block;
    case report_kind::lastaccess: return &f->lastaccess.block;
    case report_kind::newfiles: return &c.newfiles.block;
    case report_kind::large: return &c.large.block;
    case report_kind::zero: return &c.zero;
    case report_kind::duplicates: return &c.duplicates.block;
    case report_kind::all: return &c.all;
    case report_kind::name: return &c.name.block;
    case report_kind::dirusage: return &c.dir_usage.block;
    case report_kind::tree: return &c.tree.block;
    case report_kind::userusage: return &c.user_usage;
    case report_kind::account_usage: return &f->account_usage;
    case report_kind::protection: return &c.protection.block;
    case report_kind::undefined_owner: return &c.undefined_o;
    case report_kind::summary: return &c.summary;
    case report_kind::filetype: return &f->filetype;
    case report_kind::acls: return &f->acls.block;
    default: return nullptr;  // analyze and trend carry flags only
  }
}

// Tells whether the policy asks for the report, which is flag 1. Analyze and trend are read from
// their own flag fields first, because BlockOf gives null for them and they would otherwise count
// as off.
bool report_mgr_nt::RunFlag(report_kind eKind) const {
  KPOL_NTREPORT_BUFFER* f = nt_form();
  if (f == nullptr) return false;
  if (eKind == report_kind::analyze) return f->common.analyze_flags.IsFlagOn(1) != 0;
  if (eKind == report_kind::trend) return f->common.trend_flags.IsFlagOn(1) != 0;
  policy_report_structure_nodef* b = BlockOf(eKind);
  return b != nullptr && b->flags.IsFlagOn(1) != 0;
}

// The one way to a generator, for the dispatcher and the named methods alike. Null means success,
// anything else is the message of the failure. The range is checked before the table is indexed,
// and an empty entry becomes a message instead of a call through null.
const char* report_mgr_nt::run_generator(report_kind eKind, int32_t iPass) {
  int i = static_cast<int>(eKind);
  if (i < 0 || i >= static_cast<int>(report_kind::count)) return "REPMGR: unknown report";
  report_generator pf = g_apfGenerators[i];
  if (pf == nullptr) return SetResult(ReportNotBuilt(eKind));
  return SetResult(pf(this, iPass));
}

const char* ReportNotBuilt(report_kind eKind) {
  std::string s = std::string("REPMGR: the \"") + report_kind_name(eKind) +
                  "\" report is not available in this build";
  return Static(s.c_str());
}

// These methods run one report directly, where p is the pass, 0 or 1. They go through
// run_generator, so a generator set by register_generator is used here too. RunFlag is not
// consulted: the report runs even if the policy did not ask for it.
const char* report_mgr_nt::aged_report(int32_t p) { return run_generator(report_kind::aged, p); }
const char* report_mgr_nt::lastaccess_report(int32_t p) { return run_generator(report_kind::lastaccess, p); }
const char* report_mgr_nt::newfiles_report(int32_t p) { return run_generator(report_kind::newfiles, p); }
const char* report_mgr_nt::large_report(int32_t p) { return run_generator(report_kind::large, p); }
const char* report_mgr_nt::zero_report(int32_t p) { return run_generator(report_kind::zero, p); }
const char* report_mgr_nt::duplicates_report(int32_t p) { return run_generator(report_kind::duplicates, p); }
const char* report_mgr_nt::all_report(int32_t p) { return run_generator(report_kind::all, p); }
const char* report_mgr_nt::name_report(int32_t p) { return run_generator(report_kind::name, p); }
const char* report_mgr_nt::dirusage_report(int32_t p) { return run_generator(report_kind::dirusage, p); }
const char* report_mgr_nt::tree_report(int32_t p) { return run_generator(report_kind::tree, p); }
const char* report_mgr_nt::userusage_report(int32_t p) { return run_generator(report_kind::userusage, p); }
const char* report_mgr_nt::account_usage_report(int32_t p) { return run_generator(report_kind::account_usage, p); }
const char* report_mgr_nt::protection_report(int32_t p) { return run_generator(report_kind::protection, p); }
const char* report_mgr_nt::undefined_owner_report(int32_t p) { return run_generator(report_kind::undefined_owner, p); }
const char* report_mgr_nt::summary_report(int32_t p) { return run_generator(report_kind::summary, p); }
const char* report_mgr_nt::analyze_report(int32_t p) { return run_generator(report_kind::analyze, p); }
const char* report_mgr_nt::filetype_report(int32_t p) { return run_generator(report_kind::filetype, p); }
const char* report_mgr_nt::collect_trend(int32_t p) { return run_generator(report_kind::trend, p); }
const char* report_mgr_nt::acls_report(int32_t p) { return run_generator(report_kind::acls, p); }

// Runs the reports that the policy asks for, in the order of kOrder, then closes the outputs. It
// returns null when all went well. Otherwise the message of a failure that ended the run comes
// first, then that of the last failure that did not, then that of closing the outputs.
const char* report_mgr_nt::run_reports(Server_Communication_interface* pclServers,
                                       object_entry* pclEntry, object_mgr* pclObjects,
                                       KPOLICY_BUFFER* pclPolicy, list_mgr** ppclOutputs,
                                       list_mgr** ppclScripts, list_mgr** ppclAutoMail) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_mgr_nt::run_reports");
  // Taken once, so the reports of a run share one time however long the run takes.
  _tReport = static_cast<time_t>(GvNowSeconds());
  _pclPolicy = pclPolicy;
  set_context(pclServers, pclEntry, pclObjects);
  // The order is fixed: outputs, scripts, automatic mail. The destructor relies on the same
  // indexes when it picks how to free the records of each list.
  list_mgr** appLists[3] = {ppclOutputs, ppclScripts, ppclAutoMail};
  list_mgr* apclLists[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (appLists[i] != nullptr && *appLists[i] != nullptr) {
      apclLists[i] = *appLists[i];
      continue;
    }
    // A list made by an earlier run of this manager is used again, so its records stay in it until
    // the manager is destroyed.
    if (_apclOwnLists[i] == nullptr) {
      _apclOwnLists[i] = new (std::nothrow) list_mgr(1);
      if (_apclOwnLists[i] == nullptr) return SetResult("REPMGR: Insufficent Memory");
    }
    apclLists[i] = _apclOwnLists[i];
    // The caller gets to see the list, but the manager still owns it.
    if (appLists[i] != nullptr) *appLists[i] = apclLists[i];
  }
  set_lists(apclLists[0], apclLists[1], apclLists[2]);
  _pclText = nullptr;
  // A named output left from an earlier run must not carry over into this one.
  delete _pclNamed;
  _pclNamed = nullptr;
  // Tested only after the lists are set up, so a caller gets its lists even when there is no
  // policy. The lines below read the record and depend on this test.
  if (pclPolicy == nullptr) return SetResult("REPMGR: no policy record");
  KPOL_NTREPORT_BUFFER* f = nt_form();
  set_mail_settings((f->head.KPOL_OUTPUT_FLAGS & kPolicyOutputMail) != 0 ? &f->head.KPOL_MAILINFO
                                                                         : nullptr);

  // Only the protection report shows the access-list mark: a run without
  // it has the server read no access lists. The manager's setting is its
  // own again after the run.
  struct marks_for_run {
    object_mgr* objects;
    bool before;
    // Being a destructor, this restores the setting on whichever path run_reports leaves.
    ~marks_for_run() {
      if (objects != nullptr) objects->SetAccessListMarks(before);
    }
  } clMarks{pclObjects, pclObjects != nullptr && pclObjects->AccessListMarks()};
  // The run can switch the marks off but not on: with marks off before, they stay off even if the
  // protection report is asked for. clMarks must be built first, as it holds the earlier value.
  if (pclObjects != nullptr) pclObjects->SetAccessListMarks(clMarks.before && RunFlag(report_kind::protection));

  const char* pcPending = nullptr;
  // The text is copied because more reports run before it is returned, and the pointer a generator
  // gave need not outlast them.
  std::string strPending;
  const char* pcEnd = nullptr;
  std::string strEnd;
  for (const dispatch_row& row : kOrder) {
    if (!RunFlag(row.kind)) continue;
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, "report_mgr_nt::run_reports",
                            "running report \"%s\"", report_kind_name(row.kind));
    const char* pc = run_generator(row.kind, 0);
    // The second pass is tried only when the first one succeeded. With flag 1024 set, for example,
    // zero runs as pass 0 and then pass 1, and a failure of either is handled below in the same
    // way.
    if (pc == nullptr) {
      policy_report_structure_nodef* b = BlockOf(row.kind);
      bool bSecond = row.pass == passes::always_two ||
                     (row.pass == passes::owner_on_flag && b != nullptr &&
                      b->flags.IsFlagOn(1024) != 0);
      if (bSecond) pc = run_generator(row.kind, 1);
    }
    if (pc == nullptr) continue;
    if (row.ends_run) {
      strEnd = pc;
      pcEnd = strEnd.c_str();
      break;
    }
    // A later failure replaces an earlier one, so the caller is told of the last.
    strPending = pc;
    pcPending = strPending.c_str();
  }
  // Reached after a failure too, since the loop is left by break and not by return. What was
  // written up to then still gets closed.
  const char* pcClosed = close_outputs();
  if (pcEnd != nullptr) return SetResult(Static(pcEnd));
  if (pcPending != nullptr) return SetResult(Static(pcPending));
  return SetResult(pcClosed);
}

// Adds up DeviceKb over the device records of the entry, which gives the top of the chart's y
// axis. A failed query gives 0 and leaves its message in the result. A record that can't be read
// ends the sum, and what was added so far is returned.
uint64_t report_mgr_nt::device_blocks(object_entry* pclEntry) {
  if (_pclObjects == nullptr) return 0;
  void* pv = nullptr;
  const char* pc = _pclObjects->get(_pclServers, pclEntry, 15, &pv, nullptr, 0);
  SetResult(pc);
  if (pc != nullptr || pv == nullptr) return 0;
  auto* pclList = static_cast<list_mgr*>(pv);
  uint64_t ullSum = 0;
  void* pvRecord = nullptr;
  // first and next return null while there is an element, so the loop runs as long as p is null.
  for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
    if (pclList->current(&pvRecord) != nullptr || pvRecord == nullptr) break;
    auto* pclRecord = static_cast<KCLI_DVI_INFO_HDR*>(pvRecord);
    ullSum += DeviceKb(pclRecord->max_blks, pclRecord->blk_size);
  }
  return ullSum;
}

namespace {

// One element of a list being sorted: its node key, its data and, for the
// keyed sort, its sort key.
struct sort_item {
  // Travels with the data, so that an element keeps its node key when it moves to another node.
  uint32_t key;
  void* data;
  // Stays 0 except in sort_headers_by_key, which fills it before sorting.
  uint64_t sort_key;
};

// Copies the keys and data pointers out of the list, not the headers. An error in the walk ends it
// early and leaves v shorter than the list, which is why the sorts compare the sizes before they
// report success.
std::vector<sort_item> SortItems(list_mgr* pclList) {
  std::vector<sort_item> v;
  v.reserve(static_cast<size_t>(pclList->count()));
  for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
    sort_item it{};
    if (pclList->currentkey(&it.key, &it.data) != nullptr) break;
    v.push_back(it);
  }
  return v;
}

// Puts the list's elements in the order of v (a permutation of them), in
// the list's own nodes: a sort allocates and frees no node.
const char* Reorder(list_mgr* pclList, const std::vector<sort_item>& v) {
  // Writing a shorter v into the nodes would lose elements and leave others twice, so nothing is
  // touched unless the sizes agree.
  if (v.size() != static_cast<size_t>(pclList->count())) return "LIST_MGR: List changed while sorting";
  pclList->first();
  for (const sort_item& it : v) {
    // Overwrites the node's former element, which is not lost because v holds it and writes it at
    // its own place.
    if (const char* pc = pclList->set_current(it.key, it.data)) return pc;
    pclList->next();
  }
  pclList->first();
  return nullptr;
}

// The data is used unchecked: the sorts may only be given lists whose elements are file headers
// and not null.
const NT_ClientFileHeader& HeaderOf(const sort_item& it) { return *static_cast<const NT_ClientFileHeader*>(it.data); }

// Sorts v stably by less and puts the list in that order. Reports of one run
// share the list, and one often leaves it in the order the next one asks
// for: a list already in order is checked in one pass and left as it is
// (a stable sort would not move anything either).
template <typename Less>
const char* SortAndReorder(list_mgr* pclList, std::vector<sort_item>& v, const Less& less) {
  // Equal neighbours count as in order here, so a list made up of ties is left as it is.
  if (std::is_sorted(v.begin(), v.end(), less)) {
    if (v.size() != static_cast<size_t>(pclList->count())) return "LIST_MGR: List changed while sorting";
    pclList->first();
    return nullptr;
  }
  std::stable_sort(v.begin(), v.end(), less);
  return Reorder(pclList, v);
}

// Sorts v stably by sort_key, ascending: a radix sort, 8 bits a pass from
// the lowest, which skips the bytes every key has alike (a day number
// differs in its low bytes only). Stable as the comparison sort it replaces:
// equal keys keep their order.
void RadixSortByKey(std::vector<sort_item>& v) {
  // A bit differs between keys if it is set in some (ullAny) but not in all (ullAll). Keys 0x0102
  // and 0x0105 give 0x0107 and 0x0100, which differ by 0x07, so only the pass over the lowest byte
  // is made.
  uint64_t ullAny = 0, ullAll = ~0ull;
  for (const sort_item& it : v) {
    ullAny |= it.sort_key;
    ullAll &= it.sort_key;
  }
  const uint64_t ullDiffer = ullAny ^ ullAll;
  std::vector<sort_item> vOut(v.size());
  for (int iShift = 0; iShift < 64; iShift += 8) {
    if (((ullDiffer >> iShift) & 0xFF) == 0) continue;
    // Counts go one place up, so that after the summing aCount[b] is the first slot for byte b.
    // Bytes 5, 2, 5 give aCount[2] = 0 and aCount[5] = 1: the 2 goes to slot 0 and the 5s to slots
    // 1 and 2.
    size_t aCount[257] = {};
    for (const sort_item& it : v) ++aCount[((it.sort_key >> iShift) & 0xFF) + 1];
    for (int i = 0; i < 256; ++i) aCount[i + 1] += aCount[i];
    // Walking forward and moving the slot on after each write keeps items with equal bytes in
    // order. The later passes depend on this, or they would undo the work of the earlier ones.
    for (const sort_item& it : v) vOut[aCount[(it.sort_key >> iShift) & 0xFF]++] = it;
    // The result is back in v after each pass made, so it is there at the end however many passes
    // were skipped.
    v.swap(vOut);
  }
}

}  // namespace

// Sorts file headers in place by rclLess, which must be a strict order. An empty rclLess, or a
// list of fewer than two elements, is a success that changes nothing.
const char* report_mgr_nt::sort_headers(
    list_mgr* pclList,
    const std::function<bool(const NT_ClientFileHeader&, const NT_ClientFileHeader&)>& rclLess,
    bool bDescending) {
  if (pclList == nullptr) return "LIST_MGR: Null List";
  if (!rclLess || pclList->count() < 2) return nullptr;
  std::vector<sort_item> v = SortItems(pclList);
  return SortAndReorder(pclList, v, [&](const sort_item& a, const sort_item& b) {
    // Descending swaps the arguments instead of negating the result. The order stays strict, and
    // equal headers keep the order they had instead of being reversed.
    return bDescending ? rclLess(HeaderOf(b), HeaderOf(a)) : rclLess(HeaderOf(a), HeaderOf(b));
  });
}

// Sorts ascending by a number taken from each header, with rclTieLess deciding between equal
// numbers. If rclTieLess is empty, ties keep their order in the list.
const char* report_mgr_nt::sort_headers_by_key(
    list_mgr* pclList, const std::function<uint64_t(const NT_ClientFileHeader&)>& rclKey,
    const std::function<bool(const NT_ClientFileHeader&, const NT_ClientFileHeader&)>& rclTieLess) {
  if (pclList == nullptr) return "LIST_MGR: Null List";
  if (!rclKey || pclList->count() < 2) return nullptr;
  std::vector<sort_item> v = SortItems(pclList);
  // Keys are read once here; the list is put in key order by a radix sort,
  // and only runs of equal keys are compared, by rclTieLess.
  for (sort_item& it : v) it.sort_key = rclKey(HeaderOf(it));
  // The complete order, used only to see whether the list is already sorted. The sort itself works
  // in two steps, by key and then within ties.
  auto less = [&](const sort_item& a, const sort_item& b) {
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    return rclTieLess && rclTieLess(HeaderOf(a), HeaderOf(b));
  };
  if (std::is_sorted(v.begin(), v.end(), less)) {
    if (v.size() != static_cast<size_t>(pclList->count())) return "LIST_MGR: List changed while sorting";
    pclList->first();
    return nullptr;
  }
  RadixSortByKey(v);
  if (rclTieLess) {
    for (auto itRun = v.begin(); itRun != v.end();) {
      // Finds the end of the run of equal keys. Keys 3, 3, 7 give a run of two, which is sorted by
      // rclTieLess, and a run of one, which is skipped.
      auto itEnd = itRun + 1;
      while (itEnd != v.end() && itEnd->sort_key == itRun->sort_key) ++itEnd;
      if (itEnd - itRun > 1) {
        std::stable_sort(itRun, itEnd, [&](const sort_item& a, const sort_item& b) {
          return rclTieLess(HeaderOf(a), HeaderOf(b));
        });
      }
      itRun = itEnd;
    }
  }
  return Reorder(pclList, v);
}

// Closes a part of the report with a separator and the totals. It must be called before
// reset_counters, or the totals would be those of an empty part. Without an open text output it
// does nothing and succeeds, as for an owner who gets no mail.
const char* report_mgr_nt::EndOwnerPart(const file_list_report& r) {
  if (_pclText == nullptr || !_pclText->is_file_open()) return nullptr;
  if (const char* pc = write_separator('_')) return pc;
  if (r.totals_line) {
    std::string t = r.totals_line();
    if (const char* pc = write_line(t.c_str(), false)) return pc;
  }
  return nullptr;
}

// Writes one file-list report, with r supplying what differs between reports. Pass 0 opens the
// outputs and lists the files once. Pass 1 goes over the same list grouped by owner and writes a
// part for each into the output that automail_owner selects.
const char* report_mgr_nt::run_file_list_report(policy_report_structure_nodef* pclBlock,
                                                const file_list_report& r, int32_t iPass) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_mgr_nt::run_file_list_report");
  // Only pass 0 sets these again, so CSV, chart, HTML and named output are not produced a second
  // time in pass 1.
  _bCsv = _bChart = _bHtml = _bNamed = false;
  if (pclBlock == nullptr) return SetResult("REPMGR: no report block");
  if (_pclObjects == nullptr) return SetResult("REPMGR: no object manager");
  void* pv = nullptr;
  if (const char* pc = _pclObjects->get(_pclServers, _pclEntry, 5, &pv, nullptr, 0)) {
    return SetResult(pc);
  }
  auto* pclList = static_cast<list_mgr*>(pv);
  if (pclList == nullptr) return SetResult("No files found for this object");
  set_mail_flag(0);
  if (iPass == 0) {
    _bCsv = pclBlock->flags.IsFlagOn(4096) != 0;
    _bChart = pclBlock->flags.IsFlagOn(8192) != 0;
    _bHtml = pclBlock->flags.IsFlagOn(16384) != 0;
    _bNamed = pclBlock->flags.IsFlagOn(16) != 0;
    set_mail_flag(pclBlock->flags.IsFlagOn(8) != 0 ? 1 : 0);
    if (const char* pc = open_report(pclBlock, r.short_name)) return pc;
    if (const char* pc = start_report(report_path())) return pc;
    if (_bHtml) stream_html(0);
    if (_bNamed) {
      if (const char* pc = open_named_output(pclBlock)) return pc;
    }
    if (_bCsv) {
      if (const char* pc = open_csv(report_path())) return pc;
    }
  }
  // Copied here because the chart and the HTML export need it after the loop, the latter after the
  // report is closed.
  std::string strPath = report_path();
  // Zero or less means no limit.
  int32_t iLimit = static_cast<int32_t>(pclBlock->entry_limit);
  // With a sort key, less only breaks ties; without one it is the whole order. If neither is
  // given, the files stay in the order in which the list holds them.
  if (r.sort_key) {
    if (const char* pc = sort_headers_by_key(pclList, r.sort_key, r.less)) return SetResult(pc);
  } else if (r.less) {
    if (const char* pc = sort_headers(pclList, r.less)) return SetResult(pc);
  }
  if (iPass == 1) {
    // Each owner's files together; ties keep the report's order.
    sort_headers(pclList, [](const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
      // The order of the bytes means nothing to a reader; it only brings equal owners together.
      // The loop below starts a new part at each change of owner, so scattered files would split
      // an owner into several parts.
      return std::memcmp(static_cast<const void*>(&a.GetOwner()),
                         static_cast<const void*>(&b.GetOwner()), sizeof(KSID)) < 0;
    });
  }
  // Runs after the sorting, so it sees the list in the order in which it will be written.
  if (r.prepare) r.prepare(pclList, iPass);
  reset_headers();
  set_header_line(0, r.title);
  if (r.subtitle != nullptr) set_header_line(1, r.subtitle);
  std::string strObject = "Object: " + clean_name(_pclEntry != nullptr ? _pclEntry->name : "");
  set_header_line(2, strObject.c_str());
  if (iLimit > 0) {
    add_header_line(3, "");
    std::string s = "This report contains the first " + std::to_string(iLimit) + " entries";
    set_header_line(4, s.c_str());
  }
  add_header_line(5, "");
  for (const char* h : r.headings) {
    if (h != nullptr) add_header_line(6, h);
  }
  if (_bCsv) {
    for (const char* h : r.csv_headings) {
      if (h != nullptr) {
        if (const char* pc = write_csv_line(h)) return pc;
      }
    }
  }
  std::unique_ptr<report_plot> pclChart;
  if (_bChart && r.chart_point) {
    pclChart = std::make_unique<report_plot>(r.chart_points);
    std::string strSecond = std::string(header_line(1)) + "   " + header_line(2);
    pclChart->set_titles(header_line(0), strSecond.c_str(), r.chart_x, r.chart_y);
    pclChart->set_kind(r.chart_kind);
  }
  // These are fixed fields of 80 characters that may be full and then have no terminating zero, so
  // the length is bounded here.
  std::string strHead(pclBlock->head_text, strnlen(pclBlock->head_text, 80));
  set_user_header(strHead.c_str());
  std::string strFilter1(pclBlock->filter_text, strnlen(pclBlock->filter_text, 80));
  std::string strFilter2(pclBlock->second_filter_text, strnlen(pclBlock->second_filter_text, 80));
  std::string strTemplate(pclBlock->second_written_text, strnlen(pclBlock->second_written_text, 80));

  // Owner identifier bytes -> cleaned name, looked up by view (no copy per line).
  struct OwnerKeyHash {
    using is_transparent = void;
    // Together with equal_to<> this lets find take a string_view without building a string for it.
    size_t operator()(std::string_view sv) const { return std::hash<std::string_view>{}(sv); }
  };
  std::unordered_map<std::string, std::string, OwnerKeyHash, std::equal_to<>> mapOwners;
  std::string strUncachedOwner;
  // iListed is compared with the limit and starts again for each owner in pass 1. iListedTotal is
  // not reset and tells at the end whether anything was listed.
  int32_t iListed = 0;
  int32_t iListedTotal = 0;
  bool bHaveOwner = false;
  NT_SecurityId clOwner;
  if (r.reset_counters) r.reset_counters();
  for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
    NT_ClientFileHeader* h = HeaderAt(pclList);
    if (h == nullptr) break;
    // Files dropped by the test or the owner filters are left out before counting, so they use up
    // nothing of the limit.
    if (r.test && !r.test(*h)) continue;
    // A report with own_filters skips both owner filters here. Otherwise the second filter applies
    // in both passes and the first only in pass 1.
    if (!r.own_filters) {
      if (!owner_matches(h, strFilter2.c_str())) continue;
      if (iPass == 1 && !owner_matches(h, strFilter1.c_str())) continue;
    }
    NT_SecurityId clThis = h->GetOwner();
    if (iPass == 1) {
      if (!bHaveOwner || clOwner.Compare(clThis) != 0) {
        if (bHaveOwner) {
          // The totals of the previous owner must be written before the counters are reset and
          // before automail_owner changes the output.
          if (const char* pc = EndOwnerPart(r)) return pc;
          if (r.reset_counters) r.reset_counters();
          new_page();
        } else if (iLimit > 0 && iListed >= iLimit) {
          continue;
        }
        if (bHaveOwner && iLimit > 0) iListed = 0;
        clOwner = clThis;
        bHaveOwner = true;
        if (const char* pc = automail_owner(clOwner)) return pc;
        set_user_header(strHead.c_str());
        // In pass 1 the limit holds per owner: with a limit of 10, owners of 25, 4 and 12 files
        // get 10, 4 and 10 entries.
        iListed = 0;
      } else if (iLimit > 0 && iListed >= iLimit) {
        continue;  // this owner's part is full
      }
    }
    const folder_path_cache::paths* pclDir = nullptr;
    file_path(h, &pclDir);
    // The plain path goes to the CSV and named outputs, the shown form to the text report.
    const std::string& strDir = pclDir->path;
    const std::string& strDirShown = pclDir->shown;
    // Owner names once per owner in a pass; a failed look-up is not kept.
    // The key is what Compare compares: the length and that many bytes.
    std::string_view svOwnerKey(reinterpret_cast<const char*>(&clThis),
                                sizeof(clThis._uiLength) + std::min<uint32_t>(clThis._uiLength, KSID::kMaxLength));
    // The view points into clThis and is good for this file only, so the map stores a copy of the
    // bytes as its key.
    auto itOwner = mapOwners.find(svOwnerKey);
    if (itOwner == mapOwners.end()) {
      std::string strName = clean_name(user_id_to_name(h));
      // A failure is seen by the message in result(). The name is then used for this file alone,
      // and the next file of that owner looks it up again.
      if (result() != nullptr) strUncachedOwner = std::move(strName);
      else itOwner = mapOwners.emplace(std::string(svOwnerKey), std::move(strName)).first;
    }
    const std::string& strOwner = itOwner != mapOwners.end() ? itOwner->second : strUncachedOwner;
    // An owner's part without an output (no automatic mail) is not written.
    bool bWrite = iPass == 0 || (text_output() != nullptr && text_output()->is_file_open());
    if (r.line && bWrite) {
      std::string s = r.line(*h, strDirShown, strOwner);
      if (const char* pc = write_line(s.c_str(), true)) return pc;
    }
    if (r.more_lines && bWrite) {
      for (const std::string& s : r.more_lines(*h)) {
        if (const char* pc = write_line(s.c_str(), true)) return pc;
      }
    }
    if (_bCsv && r.csv_line) {
      std::string s = r.csv_line(*h, strDir, strOwner);
      if (const char* pc = write_csv_line(s.c_str())) return pc;
    }
    if (pclChart) {
      float fX = 0, fY = 0;
      std::string strLabel;
      r.chart_point(*h, &fX, &fY, &strLabel);
      if (const char* pc = pclChart->add_point(fX, fY, strLabel.c_str())) return SetResult(pc);
    }
    // Feeds the totals line. It also runs when the text line was not written.
    if (r.count) r.count(*h);
    if (iPass == 0 && _bNamed) {
      if (const char* pc = write_named_line(h->GetFileName() ? h->GetFileName() : "",
                                            strDir.c_str(), strTemplate.c_str())) {
        return pc;
      }
    }
    ++iListed;
    ++iListedTotal;
    // Pass 0 is finished once the limit is reached. Pass 1 can't stop here, as files of other
    // owners may follow, so it skips the rest of a full part instead.
    if (iPass == 0 && iLimit > 0 && iListed >= iLimit) break;
  }
  if (pclChart) {
    if (r.chart_device_maximum) {
      pclChart->set_y_maximum(static_cast<float>(device_blocks(_pclEntry)));
    }
    const char* pc = pclChart->write(strPath.c_str());
    pclChart.reset();
    if (pc != nullptr) return SetResult(pc);
  }
  // The loop ends a part only when the next owner begins, so the last part, or the single one of
  // pass 0, is ended here. With nothing listed there are no totals and no HTML, but the report is
  // still closed.
  if (iListedTotal > 0) {
    if (const char* pc = EndOwnerPart(r)) return pc;
    if (const char* pc = close_report()) return pc;
    if (iPass == 0 && _bHtml) {
      if (const char* pc = export_html(strPath.c_str(), 0)) return pc;
    }
  } else {
    if (const char* pc = close_report()) return pc;
  }
  return SetResult(nullptr);
}

}  // namespace hc
