/*
 * Writes usage reports to text files and prints such a file page by page. The summary and
 * comma-delimited writers take rows already fetched, while the detail report connects to the
 * computers itself and writes each record as it arrives. All three first wait for a
 * ReportFileTurn, which makes writers of one path follow each other in the order their turns were
 * built, and then go through Create, the field formatting and Finish. Finish has to come before
 * the turn is released, or the next writer could open a file still in use.
 */
#include "ReportFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFontMetrics>
#include <QPainter>
#include <QPrinter>
#include <QTextStream>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "console/ErrorText.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "gv/NumberText.h"

namespace gvmgr {
namespace {

constexpr uint32_t kMoreData = 1332;  // an entry whose owner is gone: skipped
constexpr uint32_t kNoMore = 259;     // the end of the enumeration

const char* FlagText(bool enabled) { return enabled ? "Enabled" : "Disabled"; }

// Writes text with every "\n" stored as CR LF.
void Put(std::FILE* file, const std::string& text) {
  for (char c : text) {
    // Create opens files in binary mode, so the CR has to be added here.
    if (c == '\n') std::fputc('\r', file);
    std::fputc(c, file);
  }
}

// Replaces the first "%s" by plain copying, so a "%" inside an object or owner name is kept as it
// is. The format must contain "%s", since the result of the search is used without a test.
std::string Format(const char* format, const std::string& value) {
  std::string out;
  const char* at = std::strstr(format, "%s");
  out.append(format, at - format);
  out += value;
  out += at + 2;
  return out;
}

// The text is copied into the returned string before the local buffer goes away.
std::string KBText(bool perm, const gv::GravonelBaseDbRec& record) {
  char buffer[gv::kKBytesTextSize] = {};
  return perm ? record.GetPermQuotaWKB(buffer) : record.GetOverDraftWKB(buffer);
}

// The eight values of a row in the file's field order.
std::vector<std::string> RowFields(const gv::GravonelBaseDbRec& record, ReportOrder order) {
  // Only fields 0 and 1 depend on the order. WriteRecordLines picks fields by index, and the
  // comma-delimited header lists them in this sequence, so a new field must be added in all these
  // places.
  std::string object = record.GetMappedName();
  std::string owner = ReportOwnerText(record);
  const uint32_t attributes = record.GetAttributes();
  std::vector<std::string> fields;
  if (order == ReportOrder::kObjectFirst) {
    fields = {object, owner};
  } else {
    fields = {owner, object};
  }
  fields.push_back(KBText(true, record));
  fields.push_back(KBText(false, record));
  fields.push_back(ReportByteText(record.GetUsedQuota()));
  fields.push_back(ReportByteText(record.GetHighWaterMark()));
  fields.push_back(FlagText(attributes & gv::GravonelBaseDbRec::eCompleteIORegardlessOfQuota));
  // The attribute says "do not enforce", so it is negated to match the "Enforce Quota" label.
  fields.push_back(FlagText(!(attributes & gv::GravonelBaseDbRec::eDoNotEnforceQuota)));
  return fields;
}

// Quotes every field and doubles the quotes within, so a"b is stored as "a""b" and a comma in a
// name does not split the field.
std::string CsvField(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string SystemText(int error) { return std::strerror(error); }

// Closes file and reports whether every write reached it.
bool Finish(std::FILE* file, const std::string& path, std::string* error) {
  const bool failed = std::ferror(file) != 0;
  // Saved now because fclose may change errno. When a write failed but errno is 0, EIO is reported
  // instead.
  const int savedErrno = errno;
  // Buffered text may reach the disk only here, so a failing close counts as a failed write.
  const bool closeFailed = std::fclose(file) != 0;
  if (failed || closeFailed) {
    if (error) *error = SystemText(failed ? (savedErrno ? savedErrno : EIO) : errno);
    // A report that could not be written in full is deleted, so that it isn't taken for a complete
    // one.
    std::remove(path.c_str());
    return false;
  }
  return true;
}

// Opening empties an existing file at once, which is why the writers wait for their turn before
// calling this.
std::FILE* Create(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file && error) *error = SystemText(errno);
  return file;
}

std::string FailureText(uint32_t status, const std::string& computer) {
  char text[1024] = {};
  GetErrorText(status, text, sizeof text);
  std::string message = text;
  message += "\nUnable to retrieve data from server ";
  message += computer;
  message += ".\nFailed to save detail report.";
  return message;
}

}  // namespace

// ---- the order of writers of one report file ----

struct ReportFileTurn::Line {
  // Guards all the other fields of the line.
  std::mutex mutex;
  std::condition_variable changed;
  // The ticket the next turn will get; serving is the ticket that may write now. With next at 3
  // and serving at 1, ticket 1 is writing and ticket 2 is waiting.
  uint64_t next = 0;
  uint64_t serving = 0;
  std::set<uint64_t> givenUp;  // tickets released before their turn came
};

// The place in the line is taken here, not in Wait, so the order of construction is the order of
// writing.
ReportFileTurn::ReportFileTurn(const std::string& path) {
  std::error_code ec;
  // Different spellings of one path must give one key, or two writers would stand in separate
  // lines. The file need not exist yet; if the path can't be resolved, its text as given is the
  // key.
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || key.empty()) key = path;
  static std::mutex tableMutex;
  static std::map<std::string, std::weak_ptr<Line>> table;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    // The table holds weak pointers, so a line lives as long as some turn uses it. Dropping the
    // expired ones here keeps the table from growing with every path ever written.
    for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
    line_ = table[key].lock();
    // Looking up and creating happen under one lock, so two turns for the same path can't each
    // make a line.
    if (!line_) {
      line_ = std::make_shared<Line>();
      table[key] = line_;
    }
  }
  std::lock_guard<std::mutex> lock(line_->mutex);
  ticket_ = line_->next++;
}

// Covers the early returns of the writers; a turn never released would block all later ones for
// its path.
ReportFileTurn::~ReportFileTurn() { Release(); }

// Must come before Release: serving only goes up, so a ticket already passed would be waited for
// without end.
void ReportFileTurn::Wait() {
  std::unique_lock<std::mutex> lock(line_->mutex);
  line_->changed.wait(lock, [this] { return line_->serving == ticket_; });
}

void ReportFileTurn::Release() {
  std::lock_guard<std::mutex> lock(line_->mutex);
  // An explicit Release is followed by the one in the destructor, and a second step would let two
  // writers in at once.
  if (released_) return;
  released_ = true;
  // With tickets 0, 1 and 2 and 0 writing, a release of 1 is only noted in givenUp. When 0 is
  // released, serving goes to 1, finds it given up, and moves on to 2.
  if (line_->serving != ticket_) {
    line_->givenUp.insert(ticket_);
    return;
  }
  ++line_->serving;
  while (line_->givenUp.erase(line_->serving) != 0) ++line_->serving;
  // All waiters share one condition but wait for different tickets, so waking just one might wake
  // the wrong one.
  line_->changed.notify_all();
}

std::string ReportOwnerText(const gv::GravonelBaseDbRec& record) {
  if (record.GetAttributes() & gv::GravonelBaseDbRec::eNoFileOwner) return "Default";
  // GetFileOwner is called on a non-const record, hence the cast.
  return const_cast<gv::GravonelBaseDbRec&>(record).GetFileOwner();
}

// Plain digits without grouping or unit, unlike the list's "1,024B".
std::string ReportByteText(uint64_t value) { return std::to_string(value); }

void WriteRecordLines(std::FILE* file, const gv::GravonelBaseDbRec& record, ReportOrder order) {
  const std::vector<std::string> f = RowFields(record, order);
  // The first two labels swap along with fields 0 and 1, so that each name stays under its own
  // label.
  const bool objectFirst = order == ReportOrder::kObjectFirst;
  Put(file, Format(objectFirst ? "Object:\t\t\t%s\n" : "User:\t\t\t%s\n", f[0]));
  Put(file, Format(objectFirst ? "User:\t\t\t%s\n" : "Object:\t\t\t%s\n", f[1]));
  Put(file, Format("PermQuota:\t\t%s\n", f[2]));
  Put(file, Format("OverDraft:\t\t%s\n", f[3]));
  Put(file, Format("Used Quota:\t\t%s\n", f[4]));
  Put(file, Format("HighWater:\t\t%s\n", f[5]));
  Put(file, Format("Write Through:\t\t%s\n", f[6]));
  Put(file, Format("Enforce Quota:\t\t%s\n\n", f[7]));
}

bool WriteSummaryFile(const std::string& path, const std::vector<ReportRow>& rows, ReportOrder order,
                      std::string* error) {
  // Declared before the file is opened, so it is released only after Finish has closed the file,
  // or when Create fails.
  ReportFileTurn turn(path);
  turn.Wait();
  std::FILE* file = Create(path, error);
  if (!file) return false;
  for (const ReportRow& row : rows) {
    // Total and separator rows exist for the window only; the file holds entries.
    if (row.kind != ReportRowKind::kEntry || !row.entry || !row.entry->GetRecord()) continue;
    WriteRecordLines(file, *row.entry->GetRecord(), order);
    Put(file, "\n\n\n");
  }
  return Finish(file, path, error);
}

bool WriteCommaDelimitedFile(const std::string& path, const std::vector<ReportRow>& rows, ReportOrder order,
                             std::string* error) {
  ReportFileTurn turn(path);
  turn.Wait();
  std::FILE* file = Create(path, error);
  if (!file) return false;
  if (order == ReportOrder::kObjectFirst) {
    Put(file,
        "\"Object\",\"User\",\"PermQuota\",\"OverDraft\",\"Used Quota\",\"HighWater\",\"Write Through\","
        "\"Enforce Quota\"\n ");
  } else {
    Put(file,
        "\"User\",\"Object\",\"PermQuota\",\"OverDraft\",\"Used Quota\",\"HighWater\",\"Write Through\","
        "\"Enforce Quota\"\n");
  }
  for (const ReportRow& row : rows) {
    // Totals are left out here too, so adding up a column of the file doesn't count an entry
    // twice.
    if (row.kind != ReportRowKind::kEntry || !row.entry || !row.entry->GetRecord()) continue;
    const std::vector<std::string> fields = RowFields(*row.entry->GetRecord(), order);
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
      line += CsvField(fields[i]);
      // The comma goes between fields and the last one ends the line.
      line += i + 1 < fields.size() ? "," : "\n";
    }
    Put(file, line);
  }
  return Finish(file, path, error);
}

int WriteDetailRecord(std::FILE* file, const gv::GravonelDbRec& record, bool objectFirst) {
  WriteRecordLines(file, record, objectFirst ? ReportOrder::kObjectFirst : ReportOrder::kOwnerFirst);
  const int percents[5] = {record.GetThreshPercent1(), record.GetThreshPercent2(), record.GetThreshPercent3(),
                           record.GetThreshPercent4(), record.GetThreshPercent5()};
  for (int i = 0; i < 5; ++i) {
    const gv::GravonelActionRec* action = record.GetAction(i);
    Put(file, "Threshold" + std::to_string(i + 1) + ":\t\t" + std::to_string(percents[i]) + "\n\n");
    // The percent is already written, so a threshold without an action shows that line alone.
    if (!action) continue;
    const uint32_t flags = action->GetPolicyFlags();
    const gv::MailInfo* mail = action->GetMailInfo();
    Put(file, Format("Message:\n\t%s\n", action->GetMessageA()));
    Put(file, Format("Send to Console:\t%s\n", FlagText(flags & gv::GravonelActionRec::eSendToEventLog)));
    // Severe is tested first and wins when both bits are set; with neither the text is
    // "Informational".
    const char* error = (flags & gv::GravonelActionRec::eSevereError)    ? "Severe"
                        : (flags & gv::GravonelActionRec::eWarningError) ? "Warning"
                                                                         : "Informational";
    Put(file, Format("Error:\t\t\t%s\n", error));
    Put(file, Format("Server Name:\t\t%s\n", action->GetServerName()));
    // The length is bounded by kLineSize, because a mail text that fills its array has no ending
    // zero. The CC and subject lines below do the same.
    Put(file, Format("Mail User:\t\t%s\n", std::string(mail->_pcUserToMail, strnlen(mail->_pcUserToMail, gv::MailInfo::kLineSize))));
    Put(file, Format("Mail CC:\t\t%s\n", std::string(mail->_pcCCToMail, strnlen(mail->_pcCCToMail, gv::MailInfo::kLineSize))));
    Put(file, Format("Mail Subject:\t\t%s\n", std::string(mail->_pcSubject, strnlen(mail->_pcSubject, gv::MailInfo::kLineSize))));
    Put(file, Format("Policy to Execute:\t%s\n", action->GetPolicyToExecute()));
    Put(file, Format("Adjust Quota:\t\t%s\n\n", ReportByteText(action->GetAdjustQuota())));
  }
  Put(file, "\n\n");
  return 1;
}

namespace {

// Writes the records of one walk of computer while status is 0 or kMoreData:
// get fills record and gives the next status; a record (0) is written, an
// entry whose owner is gone (kMoreData) is skipped, the end (kNoMore) stops,
// and another status stops with its message added to messages.
void WriteDetailWalk(std::FILE* file, const gv::GravonelDbRec& record, bool objectFirst, const std::string& computer,
                     uint32_t status, const std::function<uint32_t()>& get, std::vector<std::string>& messages) {
  while (status == 0 || status == kMoreData) {
    // get fills the same object that record refers to, so each record has to be written before the
    // next call overwrites it.
    status = get();
    if (status == 0) {
      WriteDetailRecord(file, record, objectFirst);
    } else if (status == kMoreData) {
      status = 0;
    } else if (status != kNoMore) {
      messages.push_back(FailureText(status, computer));
    }
  }
}

}  // namespace

// Failures don't throw but are gathered as texts for the caller to show; an empty result means no
// failure was noted.
std::vector<std::string> RunDetailReport(const DetailRunParams& params) {
  std::vector<std::string> messages;
  std::string error;
  // A turn passed in keeps the place it took when it was built, which may be well before this run
  // starts. Without one the run joins the line now.
  const std::shared_ptr<ReportFileTurn> turn =
      params.turn ? params.turn : std::make_shared<ReportFileTurn>(params.path);
  turn->Wait();
  std::FILE* file = Create(params.path, &error);
  if (!file) {
    messages.push_back(params.path + "\n" + error);
    turn->Release();
    return messages;
  }
  auto cli = std::make_unique<gv::GVCli>();
  auto record = std::make_unique<gv::GravonelDbRec>();
  const bool objectFirst = params.order == ReportOrder::kObjectFirst;
  // For an object report computers is taken whole as one name, not split as a list.
  if (!params.object.empty()) {
    const std::string computer = params.computers;
    cli->Connect(computer.c_str());
    char device[260] = {};
    char path[260] = {};
    const uint32_t status = cli->ParseDeviceFile(device, path, params.object.c_str());
    WriteDetailWalk(file, *record, objectFirst, computer, status,
                    [&] { return cli->Get(record.get(), device, path, 0); }, messages);
  } else {
    std::string list = params.computers;
    // The loop finds a name by the ";" after it, so "a;b" becomes "a;b;" and b is not lost.
    if (!list.empty() && list.back() != ';') list += ';';
    size_t start = 0;
    for (size_t end = list.find(';'); end != std::string::npos; start = end + 1, end = list.find(';', start)) {
      const std::string computer = list.substr(start, end - start);
      cli->Connect(computer.c_str());
      // Starts with 0 so that the first Get is made. A failing computer adds its message and the
      // loop goes on to the next.
      WriteDetailWalk(file, *record, objectFirst, computer, 0, [&] { return cli->Get(record.get()); }, messages);
      cli->EndContext();
      cli->Disconnect();
    }
  }
  // Closes, and on failure deletes, the file while the turn is still held, so a later writer's
  // file isn't the one removed.
  if (!Finish(file, params.path, &error)) messages.push_back(params.path + "\n" + error);
  turn->Release();
  return messages;
}

// With "csv", "rep.csv" and "rep.CSV" stay as they are, "rep" becomes "rep.CSV" and "rep.txt"
// becomes "rep.txt.CSV", since another extension is kept. With "txt", "rep." becomes "rep.txt".
std::string FixReportExtension(const std::string& path, const std::string& ext) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  std::string current;
  // A dot before the last slash belongs to a folder, so "my.dir/rep" has no extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) current = path.substr(dot + 1);
  if (strcasecmp(current.c_str(), ext.c_str()) == 0) return path;
  if (!path.empty() && path.back() == '.') return path + ext;
  return path + (strcasecmp(ext.c_str(), "csv") == 0 ? ".CSV" : "." + ext);
}

std::string MakePrintFile(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = (tmp && *tmp) ? tmp : "/tmp";
  if (folder.back() != '/') folder += '/';
  std::string name = folder + "RepXXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, zero-ended copy of the
  // name.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());  // mode 0600, created exclusively
  if (fd < 0) {
    if (error) *error = SystemText(errno);
    return "";
  }
  // Only the name is needed. The empty file stays behind to hold that name, and removing it is
  // left to the caller.
  close(fd);
  return buffer.data();
}

// Returns the number of pages begun, or -1 when the file can't be opened or the printer can't be
// started.
int PrintReportFile(QPrinter& printer, const std::string& path, double rightMarginInches) {
  QFile file(QString::fromStdString(path));
  // Text mode turns the CR LF written by Put back into plain line ends.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return -1;
  QStringList lines;
  QTextStream in(&file);
  while (!in.atEnd()) lines << in.readLine();
  file.close();

  // Puts the origin at the paper's edge, so the margins below are measured from there.
  printer.setFullPage(true);
  QPainter painter;
  if (!painter.begin(&printer)) return -1;
  const int dpiX = printer.logicalDpiX();
  const int dpiY = printer.logicalDpiY();
  const QRect page = printer.pageLayout().fullRectPixels(printer.resolution());
  const QFontMetrics metrics(painter.font(), &printer);
  const int lineHeight = std::max(1, metrics.height() + metrics.leading());
  // One dpiY covers half an inch at the top and half at the bottom. A page 6600 high at 600 dpi
  // with lines of 100 holds (6600 - 600) / 100 = 60 lines. The minimum of 1 keeps the page loop
  // moving forward.
  const int linesPerPage = std::max(1, (page.height() - dpiY) / lineHeight);
  const int left = dpiX / 2;
  const int right = page.width() - static_cast<int>(dpiX * rightMarginInches);
  // The tabs after the labels line up only if a stop is eight spaces wide, in the printer's own
  // font measure.
  const int tabStop = metrics.horizontalAdvance(QLatin1Char(' ')) * 8;
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTabStopDistance(tabStop);

  // The loop is also entered while this is 0, so an empty file still gives one blank page.
  int pages = 0;
  qsizetype next = 0;
  // A page is begun only for lines still to print, so lines that fill the
  // last page exactly are not followed by an empty page.
  while (next < lines.size() || pages == 0) {
    // The painter's begin has already started the first page, so a new one is asked for only from
    // the second on. If that fails, the pages so far are counted.
    if (pages > 0 && !printer.newPage()) break;
    ++pages;
    int y = dpiY / 2;
    for (int i = 0; i < linesPerPage && next < lines.size(); ++i, ++next) {
      const QRect box(left, y, std::max(0, right - left), lineHeight);
      painter.save();
      // Lines are not wrapped, so a long one is cut at the right margin; restore lifts the clip
      // before the next line.
      painter.setClipRect(box);
      painter.drawText(QRectF(box), lines[next], option);
      painter.restore();
      y += lineHeight;
    }
    if (lines.isEmpty()) break;
  }
  painter.end();
  return pages;
}

}  // namespace gvmgr
