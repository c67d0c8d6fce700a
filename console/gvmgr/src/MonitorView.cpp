/*
 * Shows a CMonGridDoc's records in a grid and keeps them current in a cycle: the timer fires once,
 * the document's worker polls, and the queued result comes back to OnMonitorRefreshed, which
 * adopts the records, rewrites and sorts the rows and arms the timer again. Each row carries as
 * its id the index of its record in the document's shown list, so sorting rearranges rows and
 * leaves the records where they are. Sorting and editing run between Interrupt and Resume, which
 * hold off the cycle so the list is not replaced under them.
 */
#include "MonitorView.h"

#include <QApplication>
#include <QMdiSubWindow>
#include <QPainter>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include "GVMgrApp.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "SaveLanding.h"
#include "ServerReach.h"
#include "console/ConsoleHelpers.h"
#include "console/ErrorText.h"
#include "console/ThresholdColor.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

// One direction for every monitor window: descending at program start.
bool sort_descending = true;

// OnInitialUpdate cuts seven names out of this at the commas. The comma after Overdraft gives the
// seventh cut an end like the others; the blanks after it are not used.
constexpr const char* kHeaders = "% Used,Object,User,Current Used,HighWater,PermQuota,Overdraft,  ";
// Entry c - 1 is the profile key for the width of column c. Renaming a key loses the width users
// have saved under it.
constexpr const char* kWidthKeys[7] = {"percent", "object", "user", "currentused", "highwater", "permquota",
                                       "overdraft"};

// Takes red from bits 16 to 23, green from 8 to 15 and blue from the lowest eight: 0xFF8000
// becomes 255, 128, 0.
QColor Rgb(uint32_t c) { return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

// FormatBytes works in place on the digits printed here, so the buffer must hold them first. A
// 64-bit value needs at most 20 digits, which leaves room for what formatting adds.
std::string Bytes(uint64_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  FormatBytes(text, sizeof text);
  return text;
}

std::string OwnerText(gv::GravonelBaseDbRec& r) {
  if (r.IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner)) return "Default";
  return r.GetFileOwner();
}

}  // namespace

// The order of the tests decides. A missing owner comes first, then eCreatedByServer, which hides
// both group and enforcement: a server-created group record with eDoNotEnforceQuota shows kRename
// without a cross, while the same record without eCreatedByServer shows the crossed group icon.
OwnerIcon OwnerIconOf(const gv::GravonelBaseDbRec& r) {
  using R = gv::GravonelBaseDbRec;
  bool x = r.IsAttributeSet(R::eDoNotEnforceQuota);
  if (r.IsAttributeSet(R::eNoFileOwner)) return r.IsAttributeSet(R::eCreatedByServer) ? OwnerIcon::kRename : OwnerIcon::kDefault;
  if (r.IsAttributeSet(R::eCreatedByServer)) return OwnerIcon::kRename;
  if (r.IsAttributeSet(R::eOwnerIsGlobalGroup)) return x ? OwnerIcon::kGlobalGroupX : OwnerIcon::kGlobalGroup;
  if (r.IsAttributeSet(R::eOwnerIsLocalGroup)) return x ? OwnerIcon::kGroupX : OwnerIcon::kGroup;
  return x ? OwnerIcon::kUserX : OwnerIcon::kUser;
}

QPixmap OwnerIconPixmap(OwnerIcon icon) {
  QPixmap pixmap(16, 16);
  // A new QPixmap has undefined pixels, so it is cleared before anything is drawn.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Draws one figure whose body starts at x and is 9 wide. Offsets 0 and 6 therefore give two
  // overlapping figures that still end within the 16 pixels.
  auto person = [&p](int x, const QColor& c) {
    p.setBrush(c);
    p.setPen(Qt::black);
    p.drawEllipse(x + 2, 1, 5, 5);
    p.drawRoundedRect(x, 7, 9, 8, 2, 2);
  };
  switch (icon) {
    case OwnerIcon::kDefault:
      p.setBrush(QColor(255, 255, 160));
      p.setPen(Qt::black);
      p.drawRect(1, 1, 13, 13);
      p.drawLine(4, 5, 11, 5);
      p.drawLine(4, 9, 11, 9);
      break;
    case OwnerIcon::kRename:
      p.setBrush(QColor(160, 200, 255));
      p.setPen(Qt::black);
      p.drawRect(1, 1, 13, 13);
      p.drawLine(3, 12, 12, 3);
      break;
    case OwnerIcon::kGlobalGroup:
    case OwnerIcon::kGlobalGroupX:
      person(0, QColor(120, 200, 120));
      person(6, QColor(80, 160, 220));
      break;
    case OwnerIcon::kGroup:
    case OwnerIcon::kGroupX:
      person(0, QColor(220, 180, 90));
      person(6, QColor(220, 180, 90));
      break;
    case OwnerIcon::kUser:
    case OwnerIcon::kUserX:
      person(3, QColor(90, 140, 220));
      break;
  }
  // Drawn last so the cross lies over the figure.
  if (icon == OwnerIcon::kGlobalGroupX || icon == OwnerIcon::kGroupX || icon == OwnerIcon::kUserX) {
    p.setPen(QPen(Qt::red, 2));
    p.drawLine(2, 2, 14, 14);
    p.drawLine(14, 2, 2, 14);
  }
  return pixmap;
}

bool CMonGridView::SortDescending() { return sort_descending; }

CMonGridView::CMonGridView(ui::Document* document, QWidget* parent) : ui::View(document, parent) {
  grid_ = new ui::Grid(this);
  grid_->setObjectName("MonitorGrid");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(grid_);
  connect(grid_, &ui::Grid::headerClicked, this, [this](int column) { OnHeaderClick(0, column); });
  connect(grid_, &ui::Grid::rowDoubleClicked, this,
          [this](int row, int column, Qt::KeyboardModifiers mods) { OnRowDoubleClick(row, column, mods); });
  OnCommand(ID_MONITOR_PAUSE, [this] { OnPause(); });
  OnUpdateCommand(ID_MONITOR_PAUSE, [this](ui::CmdUI& cmd) { cmd.Enable(!paused_); });
  OnCommand(ID_MONITOR_RELEASE, [this] { OnRelease(); });
  OnUpdateCommand(ID_MONITOR_RELEASE, [this](ui::CmdUI& cmd) { cmd.Enable(paused_); });
}

// The columnCount test covers a view destroyed before its columns were made. columnWidth counts
// columns from 0, whereas the grid's SetText and its kin count from 1, hence c - 1.
CMonGridView::~CMonGridView() {
  KillTimer();
  // Column widths are kept for the next monitor window.
  for (int c = 1; c <= 7 && c <= grid_->columnCount(); ++c)
    ui::Profile::WriteInt("Monitor", kWidthKeys[c - 1], grid_->columnWidth(c - 1));
}

void CMonGridView::OnInitialUpdate() {
  CMonGridDoc* doc = Doc();
  computer_ = doc->Computer();
  // Set before the first timer is armed, so the first poll already has somewhere to report. The
  // view is the context object of the queued call, and Qt drops such a call when its object is
  // destroyed first.
  doc->SetRefreshTarget(this, [this](uint64_t poll) { OnMonitorRefreshed(poll); });

  grid_->setUpdatesEnabled(false);
  std::vector<std::string> headers;
  std::string all = kHeaders;
  size_t start = 0;
  for (int c = 0; c < 7; ++c) {
    size_t comma = all.find(',', start);
    headers.push_back(all.substr(start, comma - start));
    start = comma + 1;
  }
  grid_->SetColumns(headers, {ui::Grid::kProgress, ui::Grid::kText, ui::Grid::kIconText, ui::Grid::kTextRight,
                              ui::Grid::kTextRight, ui::Grid::kTextRight, ui::Grid::kTextRight});
  int w = std::max(1, grid_->fontMetrics().averageCharWidth());
  for (int c = 1; c <= 7; ++c) {
    // The default width shrinks or grows with the font. With an average character of 8 pixels,
    // 1000 / 8 is 125, so the first column gets 20000 / 125 = 160 and the others 120. The inner
    // max prevents a division by zero for a huge font.
    int fallback = (c == 1 ? 20000 : 15000) / std::max(1, 1000 / w);
    grid_->setColumnWidth(c - 1, ui::Profile::GetInt("Monitor", kWidthKeys[c - 1], fallback));
  }
  FillRows();
  sort_column_ = 1;
  SortByColumn(sort_column_);
  grid_->setUpdatesEnabled(true);
  grid_->viewport()->update();

  // Without a timer the view counts as paused, which enables Release and lets the user try again.
  if (!ArmTimer()) {
    ui::MessageBox("Unable to start timer");
    paused_ = true;
  }
}

// Drops a running timer first, so there is at most one. The frequency is read at each arming, so a
// changed setting takes effect from the next one; 5 seconds become 5000 ms. startTimer returns 0
// on failure, the same value that means no timer.
bool CMonGridView::ArmTimer() {
  KillTimer();
  unsigned seconds = TheApp() ? TheApp()->monitorFrequency : 5;
  timer_ = startTimer(static_cast<int>(seconds * 1000));
  return timer_ != 0;
}

void CMonGridView::KillTimer() {
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

void CMonGridView::timerEvent(QTimerEvent* event) {
  if (timer_ && event->timerId() == timer_) OnTimer(kTimerId);
}

// Stopping the timer makes it fire once per cycle. A repeating one could call StartRefresh while a
// slow poll still runs, and StartRefresh clears the polled list and writes the worker's
// parameters, which is allowed only while the worker waits.
void CMonGridView::OnTimer(int id) {
  if (id != kTimerId) return;
  KillTimer();
  Doc()->StartRefresh();
}

// row counts from 1, index from 0 into the shown list. The id stored here is what RowRecord and
// the sort later use to find the record again, and it holds only until the next poll's list is
// adopted.
void CMonGridView::WriteRow(int row, size_t index) {
  gv::GravonelBaseDbRec& r = *Doc()->Shown()[index];
  unsigned p = console::UsedPercent(r);
  grid_->SetProgress(row, 1, static_cast<int>(p), Rgb(console::ThresholdColor(r, p)), console::PercentCaption(r));
  grid_->SetRowId(row, index);
  grid_->SetText(row, 2, r.GetMappedName());
  grid_->SetIconText(row, 3, OwnerIconPixmap(OwnerIconOf(r)), OwnerText(r));
  grid_->SetText(row, 4, Bytes(r.GetUsedQuota()));
  grid_->SetText(row, 5, Bytes(r.GetHighWaterMark()));
  grid_->SetText(row, 6, Bytes(r.GetPermQuota()));
  grid_->SetText(row, 7, Bytes(r.GetOverDraft()));
}

void CMonGridView::FillRows() {
  MonitorRecords& shown = Doc()->Shown();
  grid_->SetRowCount(0);
  grid_->SetRowCount(static_cast<int>(shown.size()));
  for (size_t i = 0; i < shown.size(); ++i) WriteRow(static_cast<int>(i) + 1, i);
  // The Object column widens to show every name whole; it never narrows.
  grid_->WidenColumnToContents(2);
}

// Null for a row outside the grid or an id beyond the list. The pointer belongs to the document
// and dies when a poll is adopted, so callers that keep it across a dialog must have called
// Interrupt.
gv::GravonelBaseDbRec* CMonGridView::RowRecord(int row) const {
  if (row < 1 || row > grid_->rowCount()) return nullptr;
  MonitorRecords& shown = Doc()->Shown();
  uint64_t index = grid_->RowId(row);
  return index < shown.size() ? shown[index].get() : nullptr;
}

// Runs on the interface thread, also from the event loop of a message box or property sheet. That
// is why busy_ is tested before anything is adopted: an edit may be holding a pointer into the
// list.
void CMonGridView::OnMonitorRefreshed(uint64_t poll) {
  if (busy_) return;
  // A poll stopped by Pause, a sort or an edit (its records are freed) or
  // superseded is never taken over and never closes the window.
  if (!Doc()->AdoptPolledRecords(poll)) return;
  // A poll that lost the server (stopped, restarting, silent) keeps the
  // window and its rows, greyed and titled as out of date, says so once
  // for the outage, and polls on: the first poll that reads the list again
  // shows it current. Any other failure says why before the window
  // closes; a poll that read an empty list closes it as is.
  if (Doc()->PollLostSession()) {
    grid_->setEnabled(false);
    SayOutageOnce(Doc()->Computer(), Doc()->PollFailure());
    if (!paused_ && !ArmTimer()) {
      ui::MessageBox("Unable to start timer");
      paused_ = true;
    }
    return;
  }
  grid_->setEnabled(true);
  if (!Doc()->PollFailed()) OutageOver(Doc()->Computer());
  if (Doc()->PollFailed()) {
    // The message box runs an event loop, in which a live timer would start another poll for a
    // window about to close.
    KillTimer();
    ui::MessageBox(Doc()->PollFailure());
    CloseWindow();
    return;
  }
  if (Doc()->Shown().empty()) {
    CloseWindow();
    return;
  }
  // FillRows restores the order in which the server listed the records, so the current sort must
  // follow. Painting is off in between to keep the unsorted rows from showing.
  grid_->setUpdatesEnabled(false);
  FillRows();
  SortByColumn(sort_column_);
  grid_->setUpdatesEnabled(true);
  grid_->viewport()->update();
  if (!paused_ && !ArmTimer()) {
    ui::MessageBox("Unable to start timer");
    paused_ = true;
  }
}

void CMonGridView::CloseWindow() {
  KillTimer();
  if (ui::DocTemplate* t = GetDocument()->GetTemplate()) {
    // Closing deletes this view: do it from the event loop.
    ui::Document* doc = GetDocument();
    // Queued on the application and not on this view. By the time it runs the document may already
    // be closed, so its pointer is only compared with the open ones before CloseDocument is
    // called.
    QMetaObject::invokeMethod(
        qApp,
        [t, doc] {
          for (ui::Document* open : t->Documents())
            if (open == doc) t->CloseDocument(doc);
        },
        Qt::QueuedConnection);
  }
}

// A live timer means no poll is under way, so stopping it is enough and the worker keeps waiting.
// With no timer a poll may be running or its result queued; StopRefresh waits for the worker and
// makes that result stale.
void CMonGridView::OnPause() {
  if (timer_)
    KillTimer();
  else
    Doc()->StopRefresh();
  paused_ = true;
}

// The next poll comes a full interval after Release, not at once.
void CMonGridView::OnRelease() {
  if (ArmTimer()) {
    paused_ = false;
  } else {
    ui::MessageBox("Unable to start timer");
    paused_ = true;
  }
}

// Holds off refreshes and tells whether polling was active, either as a waiting timer or as a poll
// in progress. A paused view gives false and so stays paused. busy_ is set in each case, so every
// call needs its Resume, or later refreshes are ignored for good.
bool CMonGridView::Interrupt() {
  busy_ = true;
  if (timer_) {
    KillTimer();
    return true;
  }
  if (!paused_) {
    Doc()->StopRefresh();
    return true;
  }
  return false;
}

// busy_ is cleared last, after the message box, whose event loop could otherwise let a refresh in
// early.
void CMonGridView::Resume(bool rearm) {
  if (rearm && !ArmTimer()) {
    ui::MessageBox("Unable to start timer");
    paused_ = true;
  }
  busy_ = false;
}

// A click on the current column turns the direction round; another column starts ascending. The
// direction is shared, so other monitor windows take it up at their next sort. At program start
// the first click on column 1 thus changes descending to ascending.
bool CMonGridView::OnHeaderClick(int row, int column) {
  // The corner cell and anything past the seven columns is no sort key.
  if (row != 0 || column < 1 || column > 7) return false;
  bool rearm = Interrupt();
  if (column == sort_column_) {
    sort_descending = !sort_descending;
  } else {
    sort_column_ = column;
    sort_descending = false;
  }
  SortByColumn(sort_column_);
  grid_->viewport()->update();
  Resume(rearm);
  return true;
}

bool CMonGridView::OnRowDoubleClick(int row, int column, Qt::KeyboardModifiers modifiers) {
  if (row < 1 || row > grid_->rowCount() || modifiers != Qt::NoModifier) return false;
  // EditRow keeps a record pointer while the property sheet is open, so polling must stop first.
  bool rearm = Interrupt();
  if (EditRow(row)) grid_->viewport()->update();
  Resume(rearm);
  return true;
}

// Keys are compared as text, so values are padded on the left to line up their last digits: 9 and
// 10 become " 9" and "10", and the blank sorts before the 1. Column 1 uses the percentage itself
// and not the caption shown.
std::string CMonGridView::BuildSortKey(int row, int column) const {
  std::string text = grid_->Text(row, column);
  if (column == 1) text = std::to_string(grid_->Percent(row, 1));
  // Names are padded on the right instead, so they compare from their first letter.
  if (column == 2) {
    text.resize(kKeySize, ' ');
    return text;
  }
  // The leading digit groups owners before their names count: ascending gives Default, global
  // groups, local groups, then everyone else.
  if (column == 3) {
    char cls = '3';
    if (const gv::GravonelBaseDbRec* r = RowRecord(row)) {
      if (r->IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner))
        cls = '0';
      else if (r->IsAttributeSet(gv::GravonelBaseDbRec::eOwnerIsGlobalGroup))
        cls = '1';
      else if (r->IsAttributeSet(gv::GravonelBaseDbRec::eOwnerIsLocalGroup))
        cls = '2';
    }
    text.resize(kKeySize - 5, ' ');
    return cls + text;
  }
  if (text.size() >= size_t(kKeySize)) return text.substr(0, kKeySize);
  return std::string(kKeySize - text.size(), ' ') + text;
}

// All keys and ids are collected before any row is written, because WriteRow overwrites the cells
// and ids they come from. With records 0, 1 and 2 at 30, 80 and 55 percent, descending order
// writes records 1, 2, 0 into rows 1 to 3.
void CMonGridView::SortByColumn(int column) {
  int rows = grid_->rowCount();
  struct Key {
    std::string key;
    uint64_t index;
  };
  std::vector<Key> keys;
  keys.reserve(rows);
  for (int r = 1; r <= rows; ++r) keys.push_back({BuildSortKey(r, column), grid_->RowId(r)});
  bool descending = sort_descending;
  // Equal keys must give false in both directions, as stable_sort requires; they then keep their
  // present order.
  std::stable_sort(keys.begin(), keys.end(), [descending](const Key& a, const Key& b) {
    int c = strncasecmp(a.key.c_str(), b.key.c_str(), kKeySize);
    return descending ? c > 0 : c < 0;
  });
  // The grid's rows are written again in the sorted order.
  for (int r = 1; r <= rows; ++r) WriteRow(r, keys[r - 1].index);
}

// Edits a full record read afresh from the server, while the row's own record stays untouched
// until the save has succeeded. The result only tells the caller whether to repaint, so a
// cancelled sheet also gives true.
bool CMonGridView::EditRow(int row) {
  gv::GravonelBaseDbRec* target = RowRecord(row);
  if (!target) return false;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Restores the cursor on every return path, of which there are many below.
  struct CursorBack {
    ~CursorBack() { QApplication::restoreOverrideCursor(); }
  } cursor_back;
  // A connection of its own, so the poll's connection is left alone.
  std::unique_ptr<gv::GVCli> cli(new (std::nothrow) gv::GVCli);
  std::unique_ptr<gv::GravonelDbRec> record(new (std::nothrow) gv::GravonelDbRec);
  if (!cli || !record) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return false;
  }
  cli->Connect(computer_.c_str());
  char text[1024] = {};
  char localPath[gv::GVCli::kPathOutSize] = {};
  uint64_t freeBytes = 0;
  int notNtfs = 0;
  const char* mapped = target->GetMappedName();
  if (uint32_t code = cli->ParseObjectName(mapped, 260, localPath, &freeBytes, &notNtfs)) {
    GetErrorText(code, text, 260);
    ui::MessageBox(text);
    return false;
  }
  char device[gv::GVCli::kPathOutSize] = {};
  char path[gv::GVCli::kPathOutSize] = {};
  if (uint32_t code = cli->ParseDeviceFile(device, path, mapped)) {
    GetErrorText(code, text, 260);
    ui::MessageBox(text);
    return false;
  }
  bool general = target->IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner);
  std::string owner = target->GetFileOwner();
  if (uint32_t code = cli->Get(record.get(), device, path, owner.c_str(), 0)) {
    GetErrorText(code, text, 260);
    char message[1400];
    std::snprintf(message, sizeof message, "%s\nUnable to retrieve data from server %s.", text, computer_.c_str());
    ui::MessageBox(message);
    return false;
  }
  char caption[400];
  if (general)
    std::snprintf(caption, sizeof caption, "Gravonel - Properties for Default on %s", mapped);
  else
    std::snprintf(caption, sizeof caption, "Gravonel - Properties for %s on %s", owner.c_str(), mapped);
  if (RunEntryPropertySheet(this, caption, record.get(), cli.get(), freeBytes) != ui::IDOK) return true;
  SortThresholds(record.get());
  // Once saved by hand the entry no longer counts as server-created, so WriteRow then picks the
  // owner's own icon in place of kRename.
  record->TurnAttributeOff(gv::GravonelBaseDbRec::eCreatedByServer);
  const uint32_t recordId = record->GetRecordId();
  uint32_t saved = cli->Save(record.get(), 1);
  // A save after the folder read was renamed says where the quota is now
  // (found by its record id); the next poll shows the row under that name.
  SaveLanding landing = LandingOfSave(cli.get(), saved, device, path, owner, recordId);
  // The record now belongs under another name, so it is not copied into this row.
  if (landing != SaveLanding::kAsRead) {
    ui::MessageBox(QuotaElsewhereText(computer_, mapped, PresentObjectName(cli.get(), recordId),
                                      landing == SaveLanding::kSavedElsewhere));
    return landing == SaveLanding::kSavedElsewhere;
  }
  if (uint32_t code = saved) {
    GetErrorText(code, text, sizeof text);
    ui::MessageBox(text);
    return false;
  }
  *target = static_cast<const gv::GravonelBaseDbRec&>(*record);
  // Only this row is rewritten, under the same id. It keeps its place even if the sorted value
  // changed, until the next sort.
  WriteRow(row, grid_->RowId(row));
  return true;
}

}  // namespace gvmgr
