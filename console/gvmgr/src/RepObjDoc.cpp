// The Usage by Object report's document: fetching by object, the row order
// and the row texts.
#include "RepObjDoc.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "GVMgrApp.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

using Rec = gv::GravonelBaseDbRec;

// These two statuses of Get are not failures: 259 ends a fetch loop normally, 1332 skips one
// entry.
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kOwnerGone = 1332;

// A text field of a record, read within its size.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string MappedNameOf(const Rec& record) { return FieldText(record.GetMappedName(), Rec::kMappedNameSize); }

// The owner as stored: empty for the general entry.
std::string StoredOwner(Rec& record) {
  // The attribute decides, not the field's bytes, so whatever the owner field of a general entry
  // holds never reaches the sort or the texts.
  if (record.IsAttributeSet(Rec::eNoFileOwner)) return std::string();
  return FieldText(record.GetFileOwner(), Rec::kFileOwnerSize);
}

// A cleared record carrying the object's name (cut to the field).
Rec* ObjectRecord(const std::string& object) {
  Rec* record = new Rec();
  // The zeroed numbers are what AddRecordNumbers starts summing from.
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  // snprintf ends the text within the field, so a longer name loses its tail here; the row's own
  // `object` string keeps it whole.
  std::snprintf(record->GetMappedName(), Rec::kMappedNameSize, "%s", object.c_str());
  return record;
}

// Takes ownership of `record`. The unique_ptr holds it while the row and its strings are
// allocated, so an exception there doesn't leak it; release() then hands it to the entry.
std::unique_ptr<ObjectReportRow> MakeRow(ReportRowKind kind, const std::string& object, const std::string& computer,
                                         Rec* record) {
  std::unique_ptr<Rec> owned(record);
  auto row = std::make_unique<ObjectReportRow>();
  row->kind = kind;
  row->object = object;
  row->entry.SetName(computer.c_str());
  row->entry.SetRecord(owned.release());
  return row;
}

}  // namespace

// Entries of objects A, B, A give the rows A, total A, separator A, B, total B, separator B, A,
// with total A counting 2; sorting later brings the groups together. The map is local to the call,
// so the same object name on two computers gets two totals.
uint32_t FetchComputerObjects(gv::GVCli& cli, const std::string& computer, ObjectReportRows& rows) {
  std::map<std::string, ObjectReportRow*> totals;  // object -> its total row
  for (;;) {
    auto record = std::make_unique<Rec>();
    const uint32_t status = cli.Get(record.get(), 0);
    if (status == kOwnerGone) continue;
    if (status == kNoMoreItems) return 0;
    if (status != 0) return status;
    const std::string object = MappedNameOf(*record);
    auto found = totals.find(object);
    if (found == totals.end()) {
      auto total = MakeRow(ReportRowKind::kTotal, object, computer, ObjectRecord(object));
      // The numbers are added before record.release() below, which leaves `record` null.
      AddRecordNumbers(*total->entry.GetRecord(), *record);
      total->count = 1;
      auto separator = MakeRow(ReportRowKind::kSeparator, object, computer, ObjectRecord(""));
      // The plain pointer stays valid after the move and when `rows` grows, because only the
      // unique_ptrs move, not the row itself. It has to be taken before std::move(total) empties
      // `total`.
      totals[object] = total.get();
      rows.push_back(MakeRow(ReportRowKind::kEntry, object, computer, record.release()));
      rows.push_back(std::move(total));
      rows.push_back(std::move(separator));
    } else {
      AddRecordNumbers(*found->second->entry.GetRecord(), *record);
      ++found->second->count;
      rows.push_back(MakeRow(ReportRowKind::kEntry, object, computer, record.release()));
    }
  }
}

uint32_t FetchObjectWithTotal(gv::GVCli& cli, const std::string& computer, const std::string& object,
                              ObjectReportRows& rows) {
  auto total = MakeRow(ReportRowKind::kTotal, object, computer, ObjectRecord(object));
  char device[gv::GVCli::kPathOutSize] = "";
  char path[gv::GVCli::kPathOutSize] = "";
  // Splits the object name into the two buffers that every Get of the loop receives.
  cli.ParseDeviceFile(device, path, object.c_str());
  for (;;) {
    auto record = std::make_unique<Rec>();
    const uint32_t status = cli.Get(record.get(), device, path, 0);
    if (status == kOwnerGone) continue;
    if (status == kNoMoreItems) break;
    if (status != 0) return status;
    AddRecordNumbers(*total->entry.GetRecord(), *record);
    ++total->count;
    // The row takes the scope's object text, not the record's MappedName. ObjectRowLess therefore
    // sees entries and total as one group even if the two spellings differ in case.
    rows.push_back(MakeRow(ReportRowKind::kEntry, object, computer, record.release()));
  }
  rows.push_back(std::move(total));
  return 0;
}

bool ObjectRowLess(const ObjectReportRow& a, const ObjectReportRow& b) {
  int c = strcasecmp(a.entry.GetName(), b.entry.GetName());
  if (c != 0) return c < 0;
  c = strcasecmp(a.object.c_str(), b.object.c_str());
  if (c != 0) return c < 0;
  // Objects differing only in case are two objects: keep each group whole.
  c = a.object.compare(b.object);
  if (c != 0) return c < 0;
  // Relies on ReportRowKind declaring entry, total and separator in that order.
  if (a.kind != b.kind) return a.kind < b.kind;
  // Two totals or two separators of one object compare equal; answering true both ways would break
  // the strict ordering a sort needs.
  if (a.kind != ReportRowKind::kEntry) return false;
  Rec& ra = *a.entry.GetRecord();
  Rec& rb = *b.entry.GetRecord();
  const bool ga = ra.IsAttributeSet(Rec::eNoFileOwner), gb = rb.IsAttributeSet(Rec::eNoFileOwner);
  // Two general entries fall through to the owner comparison, where both owners are empty and so
  // equal.
  if (ga != gb) return ga;
  return strcasecmp(StoredOwner(ra).c_str(), StoredOwner(rb).c_str()) < 0;
}

ObjectRowTexts TextsOfObjectRow(const ObjectReportRow& row) {
  ObjectRowTexts t;
  if (row.kind == ReportRowKind::kSeparator) return t;
  Rec& record = *row.entry.GetRecord();
  if (row.kind == ReportRowKind::kTotal) {
    t.columns[0] = "[Total]";
    t.columns[1] = std::to_string(row.count);
  } else {
    t.columns[0] = std::string("\\\\") + row.entry.GetName() + "\\" + MappedNameOf(record);
    // "Default" is display text only; the sort goes by the attribute, so an owner account of that
    // name is not taken for the general entry.
    t.columns[1] = record.IsAttributeSet(Rec::eNoFileOwner) ? std::string("Default") : StoredOwner(record);
    t.columns[6] = record.IsAttributeSet(Rec::eCompleteIORegardlessOfQuota) ? "Enabled" : "Disabled";
    // Reversed against the column before: this attribute switches enforcement off, so when set it
    // reads "Disabled".
    t.columns[7] = record.IsAttributeSet(Rec::eDoNotEnforceQuota) ? "Disabled" : "Enabled";
    t.image = 0;
  }
  FillNumberColumns(record, t.columns);
  return t;
}

bool CRepObjDoc::FetchAll(const std::string& computers) {
  rows.clear();
  gv::GVCli cli;
  for (const std::string& name : SplitComputerList(computers)) {
    cli.Connect(name.c_str());
    const uint32_t status = FetchComputerObjects(cli, name, rows);
    // The context is ended and the connection closed before the status is looked at, so a failing
    // computer is released too and the shared `cli` is free for the next name.
    cli.EndContext();
    cli.Disconnect();
    if (status != 0) {
      // For "a;b;c" with b failing, a's rows are dropped as well and c is never contacted.
      rows.clear();
      ui::MessageBox(FetchFailureText(status, name));
      return false;
    }
  }
  // Needed because an object's later entries were appended after its total and separator.
  SortRows();
  return true;
}

bool CRepObjDoc::OnNewDocument() {
  CGVMgrApp* app = TheApp();
  scope = ReportScope::kAllComputers;
  // Without an application object the list is empty, and FetchAll then succeeds with no rows.
  computerText = app ? app->computers : std::string();
  objectText.clear();
  return LoadRows([this] { return FetchAll(computerText); });
}

bool CRepObjDoc::OnOpenDocument(const std::string& scopeText) {
  std::string computer, object;
  // Parsing into locals first leaves the document's scope and texts untouched when the text is
  // rejected.
  if (!ParseReportScope(scopeText, &computer, &object)) return false;
  scope = object.empty() ? ReportScope::kComputer : ReportScope::kObject;
  computerText = computer;
  objectText = object;
  rows.clear();
  return LoadRows([this] {
    gv::GVCli cli;
    cli.Connect(computerText.c_str());
    const uint32_t status = scope == ReportScope::kComputer
                                ? FetchComputerObjects(cli, computerText, rows)
                                : FetchObjectWithTotal(cli, computerText, objectText, rows);
    cli.EndContext();
    if (status != 0) ui::MessageBox(FetchFailureText(status, computerText));
    return status == 0;
  });
}

// Reads `scope`, `objectText` and `computerText`, so these must be set before the title is.
void CRepObjDoc::SetTitle(const std::string&) {
  std::string title;
  switch (scope) {
    case ReportScope::kObject:
      title = "Report Usage by Object - Object " + objectText + " on computer " + computerText;
      break;
    case ReportScope::kComputer:
      title = "Report Usage by Object - All objects on computer " + computerText;
      break;
    case ReportScope::kAllComputers:
      title = "Report Usage by Object - All computers";
      break;
  }
  // The qualified call reaches the base class; an unqualified one would call this override again
  // without end.
  ui::Document::SetTitle(title);
}

}  // namespace gvmgr
