// The Usage by User report's document: fetching by owner, the row order and
// the row texts.
#include "RepUserDoc.h"

#include <strings.h>

#include <algorithm>
#include <map>

#include "GVMgrApp.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

using Rec = gv::GravonelBaseDbRec;

constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kOwnerGone = 1332;

void ShowFetchFailure(uint32_t status, const std::string& computer) {
  ui::MessageBox(FetchFailureText(status, computer));
}

// The owner as stored: empty for the general quota.
std::string StoredOwner(Rec& record) {
  // The attribute decides, not the name held in the record, so every record marked eNoFileOwner
  // falls under the one empty owner text.
  return record.IsAttributeSet(Rec::eNoFileOwner) ? std::string() : std::string(record.GetFileOwner());
}

// The caller gives the record up to the row: a fetched one comes through release(), a group one
// straight from GroupRecord.
std::unique_ptr<UserReportRow> MakeRow(ReportRowKind kind, const std::string& owner, const std::string& computer,
                                       Rec* record) {
  auto row = std::make_unique<UserReportRow>();
  row->kind = kind;
  row->owner = owner;
  row->entry.SetName(computer.c_str());
  row->entry.SetRecord(record);
  return row;
}

// A cleared record for a total or separator row, with the owner kind.
Rec* GroupRecord(uint32_t ownerKind) {
  Rec* record = new Rec();
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  // The kind bit puts the total and separator in the same OwnerClass as the owner's entries.
  // Without it a group's total would sort among the users. For a plain user ownerKind is 0 and no
  // kind is marked.
  record->TurnAttributeOn(ownerKind);
  return record;
}

// Ranks the owner kinds for UserRowLess. The bits are tested in the same order as in OwnerKindOf,
// so an entry with both group bits ranks 1, and so does its total, which carries only the global
// bit.
int OwnerClass(const Rec& record) {
  if (record.IsAttributeSet(Rec::eNoFileOwner)) return 0;
  if (record.IsAttributeSet(Rec::eOwnerIsGlobalGroup)) return 1;
  if (record.IsAttributeSet(Rec::eOwnerIsLocalGroup)) return 2;
  return 3;
}

}  // namespace

uint32_t OwnerKindOf(const gv::GravonelBaseDbRec& record) {
  if (record.IsAttributeSet(Rec::eNoFileOwner)) return Rec::eNoFileOwner;
  if (record.IsAttributeSet(Rec::eOwnerIsGlobalGroup)) return Rec::eOwnerIsGlobalGroup;
  if (record.IsAttributeSet(Rec::eOwnerIsLocalGroup)) return Rec::eOwnerIsLocalGroup;
  return 0;
}

// Sums while it reads, so the entries are walked once. If ann has entries using 100 and then 50,
// the first adds an entry, a total of 100 and a separator, and the second raises that total to 150
// and is appended after the separator. The rows are therefore not in report order until SortRows
// has run.
uint32_t FetchComputerByOwner(gv::GVCli& cli, const std::string& computer, UserReportRows& rows) {
  // The keys are compared with case, so "Ann" and "ann" get a total each. The pointers stay good
  // while rows grows, because the vector moves only its unique pointers, not the records.
  std::map<std::string, Rec*> totals;  // owner text -> the owner's total record
  for (;;) {
    auto record = std::make_unique<Rec>();
    uint32_t status = cli.Get(record.get(), 0);
    // An entry whose owner is gone gets no row and adds to no total; its record is freed at the
    // end of this pass and the walk goes on.
    if (status == kOwnerGone) continue;
    if (status == kNoMoreItems) return 0;
    if (status != 0) return status;
    std::string owner = StoredOwner(*record);
    auto found = totals.find(owner);
    if (found == totals.end()) {
      uint32_t kind = OwnerKindOf(*record);
      Rec* total = GroupRecord(kind);
      // The numbers must be added before release() below, which leaves record null.
      AddRecordNumbers(*total, *record);
      totals[owner] = total;
      rows.push_back(MakeRow(ReportRowKind::kEntry, owner, computer, record.release()));
      rows.push_back(MakeRow(ReportRowKind::kTotal, owner, computer, total));
      rows.push_back(MakeRow(ReportRowKind::kSeparator, owner, computer, GroupRecord(kind)));
    } else {
      AddRecordNumbers(*found->second, *record);
      rows.push_back(MakeRow(ReportRowKind::kEntry, owner, computer, record.release()));
    }
  }
}

uint32_t FetchObjectEntries(gv::GVCli& cli, const std::string& computer, const std::string& object,
                            UserReportRows& rows) {
  char device[gv::GVCli::kPathOutSize] = "";
  char path[gv::GVCli::kPathOutSize] = "";
  // The object is split into device and path once, and the same pair goes to every Get of the
  // walk.
  cli.ParseDeviceFile(device, path, object.c_str());
  for (;;) {
    auto record = std::make_unique<Rec>();
    uint32_t status = cli.Get(record.get(), device, path, 0);
    if (status == kOwnerGone) continue;
    if (status == kNoMoreItems) return 0;
    if (status != 0) return status;
    std::string owner = StoredOwner(*record);
    rows.push_back(MakeRow(ReportRowKind::kEntry, owner, computer, record.release()));
  }
}

// Compares key by key, and the first difference decides. On one computer the local group "staff"
// comes before the user "adam", because class 2 is below class 3 and names are not looked at until
// the classes agree.
bool UserRowLess(const UserReportRow& a, const UserReportRow& b) {
  int c = strcasecmp(a.entry.GetName(), b.entry.GetName());
  if (c != 0) return c < 0;
  const Rec& ra = *a.entry.GetRecord();
  const Rec& rb = *b.entry.GetRecord();
  int ka = OwnerClass(ra), kb = OwnerClass(rb);
  if (ka != kb) return ka < kb;
  c = strcasecmp(a.owner.c_str(), b.owner.c_str());
  if (c != 0) return c < 0;
  // Owners differing only in case are two owners: keep each group whole.
  c = a.owner.compare(b.owner);
  if (c != 0) return c < 0;
  // Relies on the values of ReportRowKind rising from entry to total to separator.
  if (a.kind != b.kind) return a.kind < b.kind;
  return strcasecmp(ra.GetMappedName(), rb.GetMappedName()) < 0;
}

// A separator row keeps all eight texts empty. A total row gets its numbers but leaves columns 6
// and 7 empty and the image at -1, since the two flags belong to single entries.
UserRowTexts TextsOfUserRow(const UserReportRow& row) {
  UserRowTexts t;
  Rec& record = *row.entry.GetRecord();
  if (row.kind == ReportRowKind::kSeparator) return t;
  // Gives "\\srv\" for the computer srv; an entry adds its object name to it, a total shows it
  // alone.
  const std::string computerPath = std::string("\\\\") + row.entry.GetName() + "\\";
  if (row.kind == ReportRowKind::kTotal) {
    t.columns[0] = "[Total]";
    t.columns[1] = computerPath;
  } else {
    t.columns[0] = record.IsAttributeSet(Rec::eNoFileOwner) ? std::string("Default") : row.owner;
    t.columns[1] = computerPath + record.GetMappedName();
    const bool loose = record.IsAttributeSet(Rec::eDoNotEnforceQuota);
    // The numbers index the list built by CRepUserList::MakeImages, so both must change together.
    // A local group that is not enforced gives 2, the third icon there. The eCreatedByServer test
    // comes first and so wins over the owner kind.
    if (record.IsAttributeSet(Rec::eCreatedByServer))
      t.image = 7;
    else if (record.IsAttributeSet(Rec::eNoFileOwner))
      t.image = 0;
    else if (record.IsAttributeSet(Rec::eOwnerIsLocalGroup))
      t.image = loose ? 2 : 1;
    else if (record.IsAttributeSet(Rec::eOwnerIsGlobalGroup))
      t.image = loose ? 6 : 5;
    else
      t.image = loose ? 4 : 3;
    t.columns[6] = record.IsAttributeSet(Rec::eCompleteIORegardlessOfQuota) ? "Enabled" : "Disabled";
    t.columns[7] = loose ? "Disabled" : "Enabled";
  }
  FillNumberColumns(record, t.columns);
  return t;
}

// One cli serves the whole list, so each computer's context is ended and its connection dropped
// before the next Connect. Rows fetched before a failure stay in the report.
bool CRepUserDoc::FetchAll(const std::string& computers) {
  gv::GVCli cli;
  for (const std::string& name : SplitComputerList(computers)) {
    cli.Connect(name.c_str());
    uint32_t status = FetchComputerByOwner(cli, name, rows);
    if (status != 0) ShowFetchFailure(status, name);
    cli.EndContext();
    cli.Disconnect();
  }
  // Leaves the rows in order for a direct caller too; when LoadRows sorts them again, the stable
  // sort changes nothing.
  SortRows();
  return true;
}

bool CRepUserDoc::OnNewDocument() {
  CGVMgrApp* app = TheApp();
  // The scope texts are set before LoadRows, because both the fetch and SetTitle read them.
  computerText = app ? app->computers : std::string();
  objectText.clear();
  rows.clear();
  return LoadRows([this] { return FetchAll(computerText); });
}

bool CRepUserDoc::OnOpenDocument(const std::string& scope) {
  // A scope that can't be read leaves the document's texts and rows as they were.
  if (!ParseReportScope(scope, &computerText, &objectText)) return false;
  rows.clear();
  return LoadRows([this] {
    gv::GVCli cli;
    cli.Connect(computerText.c_str());
    uint32_t status = objectText.empty() ? FetchComputerByOwner(cli, computerText, rows)
                                         : FetchObjectEntries(cli, computerText, objectText, rows);
    // With a single computer a failure fails the whole open: false makes LoadRows empty the rows,
    // unlike FetchAll, which keeps what it has.
    if (status != 0) {
      ShowFetchFailure(status, computerText);
      return false;
    }
    cli.EndContext();
    return true;
  });
}

// The proposed title is ignored and the text comes from the scope alone. A ";" in computerText
// marks a list, so even "a;" is titled as all computers, while "a" is named.
void CRepUserDoc::SetTitle(const std::string&) {
  std::string title;
  if (computerText.empty() || (objectText.empty() && computerText.find(';') != std::string::npos))
    title = "Report Usage by User - All computers";
  else if (objectText.empty())
    title = "Report Usage by User - All objects on computer " + computerText;
  else
    title = "Report Usage by User - Object " + objectText + " on computer " + computerText;
  ui::Document::SetTitle(title);
}

}  // namespace gvmgr
