// GVMgr's usage report windows (offscreen, labels console gui): the rows of
// both list views in their order with their texts and images, the column
// widths kept in the profile, Save As through the file dialog for each
// filter (a Detail run fetching from a quota server of the test on the real
// pipe, its failures shown on the interface thread), Print to PDF with its
// page count and the temporary file removed, Print Setup choosing the page
// of every later Print, closing a window while a
// Detail run is writing, and the two templates opening these windows.
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <QThread>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "GVMgrTestKit.h"
#include "MainFrame.h"
#include "RepObjList.h"
#include "RepUserList.h"
#include "ReportWalkServer.h"
#include "Resources.h"
#include "TestQuotaServer.h"
#include "gv/GravonelDbRec.h"
#include "gvtest/TempDir.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"

using namespace gvmgr;
using Rec = gv::GravonelBaseDbRec;
using Bytes = gvmgrtest::TestQuotaServer::Bytes;

namespace {

QByteArray ReadAll(const std::string& path) {
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

int PdfPages(const QByteArray& pdf) {
  int pages = 0;
  for (const char* end : {"\n", "\r", " ", ">", "/"}) pages += int(pdf.count(QByteArray("/Type /Page") + end));
  return pages;
}

Rec* NewRec(const char* mapped, const char* owner, uint32_t attributes, uint64_t used, uint64_t perm = 0) {
  return new Rec(gvmgrtest::ReportEntry(mapped, owner, attributes, used, perm));
}

void AddUserRow(CRepUserDoc& doc, ReportRowKind kind, const char* computer, const char* owner, Rec* record) {
  auto row = std::make_unique<UserReportRow>();
  row->kind = kind;
  row->owner = owner;
  row->entry.SetName(computer);
  row->entry.SetRecord(record);
  doc.rows.push_back(std::move(row));
}

void AddObjectRow(CRepObjDoc& doc, ReportRowKind kind, const char* computer, const char* object, Rec* record,
                  uint32_t count = 0) {
  auto row = std::make_unique<ObjectReportRow>();
  row->kind = kind;
  row->object = object;
  row->count = count;
  row->entry.SetName(computer);
  row->entry.SetRecord(record);
  doc.rows.push_back(std::move(row));
}

// Two computers given as "beta" then "ALPHA", each with its rows in the
// order a fetch appends them: ALPHA's come first in the list.
void FillUserDoc(CRepUserDoc& doc) {
  doc.computerText = "CONSOLE";
  AddUserRow(doc, ReportRowKind::kEntry, "beta", "smith", NewRec("C:\\HOME", "smith", Rec::eDoNotEnforceQuota, 5));
  AddUserRow(doc, ReportRowKind::kTotal, "beta", "smith", NewRec("", nullptr, 0, 5));
  AddUserRow(doc, ReportRowKind::kSeparator, "beta", "smith", NewRec("", nullptr, 0, 0));
  AddUserRow(doc, ReportRowKind::kEntry, "ALPHA", "SMITH", NewRec("C:\\DATA", "SMITH", 0, 1048576, 2097152));
  AddUserRow(doc, ReportRowKind::kTotal, "ALPHA", "SMITH", NewRec("", nullptr, 0, 1048576 + 7, 2097152));
  AddUserRow(doc, ReportRowKind::kSeparator, "ALPHA", "SMITH", NewRec("", nullptr, 0, 0));
  AddUserRow(doc, ReportRowKind::kEntry, "ALPHA", "",
             NewRec("C:\\DATA", nullptr, Rec::eNoFileOwner | Rec::eCreatedByServer, 10));
  AddUserRow(doc, ReportRowKind::kTotal, "ALPHA", "", NewRec("", nullptr, Rec::eNoFileOwner, 10));
  AddUserRow(doc, ReportRowKind::kSeparator, "ALPHA", "", NewRec("", nullptr, Rec::eNoFileOwner, 0));
  AddUserRow(doc, ReportRowKind::kEntry, "ALPHA", "SMITH", NewRec("C:\\APPS", "SMITH", 0, 7));
  AddUserRow(doc, ReportRowKind::kEntry, "ALPHA", "STAFF",
             NewRec("C:\\DATA", "STAFF", Rec::eOwnerIsGlobalGroup | Rec::eCompleteIORegardlessOfQuota, 3));
  AddUserRow(doc, ReportRowKind::kTotal, "ALPHA", "STAFF", NewRec("", nullptr, Rec::eOwnerIsGlobalGroup, 3));
  AddUserRow(doc, ReportRowKind::kSeparator, "ALPHA", "STAFF", NewRec("", nullptr, Rec::eOwnerIsGlobalGroup, 0));
}

// One object with the general entry and two owners (one added after the
// total, as a fetch does), and a second object before it in name order.
void FillObjectDoc(CRepObjDoc& doc) {
  doc.computerText = "CONSOLE";
  AddObjectRow(doc, ReportRowKind::kEntry, "ALPHA", "D:\\WORK", NewRec("D:\\WORK", "zed", 0, 1, 1024));
  AddObjectRow(doc, ReportRowKind::kTotal, "ALPHA", "D:\\WORK", NewRec("", nullptr, 0, 1048577, 1024 + 4096), 3);
  AddObjectRow(doc, ReportRowKind::kSeparator, "ALPHA", "D:\\WORK", NewRec("", nullptr, 0, 0));
  AddObjectRow(doc, ReportRowKind::kEntry, "ALPHA", "D:\\WORK",
               NewRec("D:\\WORK", nullptr, Rec::eNoFileOwner | Rec::eCompleteIORegardlessOfQuota, 1048576, 4096));
  AddObjectRow(doc, ReportRowKind::kEntry, "ALPHA", "D:\\WORK", NewRec("D:\\WORK", "amy", Rec::eDoNotEnforceQuota, 0));
  AddObjectRow(doc, ReportRowKind::kEntry, "ALPHA", "C:\\DATA", NewRec("C:\\DATA", "bob", 0, 2));
  AddObjectRow(doc, ReportRowKind::kTotal, "ALPHA", "C:\\DATA", NewRec("", nullptr, 0, 2), 1);
  AddObjectRow(doc, ReportRowKind::kSeparator, "ALPHA", "C:\\DATA", NewRec("", nullptr, 0, 0));
}

// One line per list row: kind letter, the eight texts, the image.
QStringList Lines(const CReportList& view) {
  QStringList out;
  for (int i = 0; i < view.RowCount(); ++i) {
    QString line = QString("ETS"[int(view.RowKind(i))]);
    for (int c = 0; c < CReportList::kColumns; ++c) line += "|" + QString::fromStdString(view.RowText(i, c));
    out << line + "|" + QString::number(view.RowImage(i));
  }
  return out;
}

// Serves Detail records to the machine-wide walk (code 0): `records`
// entries, each answer after `delay`, then 259 or `failWith`.
class DetailServer {
 public:
  DetailServer(int records, uint32_t failWith = 0, std::chrono::milliseconds delay = {})
      : left_(records), failWith_(failWith), delay_(delay),
        server_([this](uint32_t code, const Bytes&) { return Answer(code); }) {}
  bool started() const { return server_.started(); }

 private:
  std::vector<Bytes> Answer(uint32_t code) {
    if (code != gv::GVGet__1) return {};
    std::this_thread::sleep_for(delay_);
    gv::GVServerCommunicationDbRec reply;
    reply._uiCode = code;
    if (left_ > 0) {
      std::snprintf(reply._clRecord._acMappedName, sizeof reply._clRecord._acMappedName, "C:\\R%d", left_);
      reply._clRecord.SetFileOwner("SMITH");
      reply._uiStatus = 0;
      --left_;
    } else {
      reply._uiStatus = failWith_ ? failWith_ : 259;
    }
    return {gvmgrtest::TestQuotaServer::Message(reply)};
  }
  int left_;
  uint32_t failWith_;
  std::chrono::milliseconds delay_;
  gvmgrtest::TestQuotaServer server_;
};

// Answers the next Save As dialog with a path and a filter (or Cancel).
void AnswerSaveAs(const QString& path, int filter, bool ok = true) {
  ui::SetModalAnswerer([path, filter, ok](QDialog& dialog) {
    auto* files = qobject_cast<QFileDialog*>(&dialog);
    if (!files) return int(ui::IDCANCEL);
    // As a user would: the filter first, then the name typed.
    files->selectNameFilter(QString::fromUtf8(kReportFilters[filter - 1]));
    files->selectFile(path);
    return ok ? int(ui::IDOK) : int(ui::IDCANCEL);
  });
}

// Answers the next print dialog: printing to a PDF file on a page of the
// given height in points (the width of A4).
void AnswerPrint(const QString& pdf, qreal heightPoints) {
  ui::SetModalAnswerer([pdf, heightPoints](QDialog& dialog) {
    auto* print = qobject_cast<QPrintDialog*>(&dialog);
    if (!print) return int(ui::IDCANCEL);
    QPrinter* printer = print->printer();
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setOutputFileName(pdf);
    printer->setPageSize(QPageSize(QSizeF(595, heightPoints), QPageSize::Point, QString(), QPageSize::ExactMatch));
    return int(ui::IDOK);
  });
}

// The rows of a data table with one case per report window.
void ByWindow() {
  QTest::addColumn<bool>("byUser");
  QTest::newRow("Usage by Object") << false;
  QTest::newRow("Usage by User") << true;
}

// The view of one window over its document.
std::unique_ptr<CReportList> MakeView(bool byUser, CRepUserDoc& userDoc, CRepObjDoc& objectDoc) {
  if (byUser) return std::make_unique<CRepUserList>(&userDoc);
  return std::make_unique<CRepObjList>(&objectDoc);
}

}  // namespace

class ReportViewsTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_{"gvmgrreportviews"};
  std::vector<ui::MessageBoxCall> boxes_;
  bool boxOffInterfaceThread_ = false;

  // Waits (processing events) until the view's Detail runs have ended and
  // the texts they handed over were shown.
  static void SettleDetail(CReportList& view) {
    QTRY_VERIFY_WITH_TIMEOUT(!view.DetailRunning(), 20000);
    QCoreApplication::processEvents();
  }

 private slots:
  void initTestCase() {
    std::string error;
    QVERIFY2(gvmgrtest::InitServerWindowTest(dir_.str(), &boxes_, &error), error.c_str());
    // Every box is recorded; one shown off the interface thread is a fault.
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      if (QThread::currentThread() != qApp->thread()) boxOffInterfaceThread_ = true;
      boxes_.push_back(call);
      return ui::IDOK;
    });
  }
  void init() {
    boxes_.clear();
    boxOffInterfaceThread_ = false;
  }
  void cleanup() { ui::SetModalAnswerer(nullptr); }

  // Usage by User: computers in name order ignoring case; general entries,
  // global groups, users; an owner's entries, its total, its separator.
  void userListRowsInOrderWithTheirTexts() {
    CRepUserDoc doc;
    FillUserDoc(doc);
    CRepUserList view(&doc);
    view.OnInitialUpdate();
    QCOMPARE(Lines(view),
             (QStringList{
                 "E|Default|\\\\ALPHA\\C:\\DATA|0KB|0KB|10B|10B|Disabled|Enabled|7",
                 "T|[Total]|\\\\ALPHA\\|0KB|0KB|10B|10B|||-1",
                 "S|||||||||-1",
                 "E|STAFF|\\\\ALPHA\\C:\\DATA|0KB|0KB|3B|3B|Enabled|Enabled|5",
                 "T|[Total]|\\\\ALPHA\\|0KB|0KB|3B|3B|||-1",
                 "S|||||||||-1",
                 "E|SMITH|\\\\ALPHA\\C:\\APPS|0KB|0KB|7B|7B|Disabled|Enabled|3",
                 "E|SMITH|\\\\ALPHA\\C:\\DATA|2,048KB|0KB|1,048,576B|1,048,576B|Disabled|Enabled|3",
                 "T|[Total]|\\\\ALPHA\\|2,048KB|0KB|1,048,583B|1,048,583B|||-1",
                 "S|||||||||-1",
                 "E|smith|\\\\beta\\C:\\HOME|0KB|0KB|5B|5B|Disabled|Disabled|4",
                 "T|[Total]|\\\\beta\\|0KB|0KB|5B|5B|||-1",
                 "S|||||||||-1",
             }));
    QTreeWidget* list = view.List();
    QCOMPARE(list->columnCount(), 8);
    QCOMPARE(list->headerItem()->text(0), QString("User"));
    QCOMPARE(list->headerItem()->text(1), QString("Object Name"));
    QCOMPARE(list->headerItem()->text(7), QString("Enforce Quota"));
    QVERIFY(list->topLevelItem(0)->textAlignment(4) & Qt::AlignRight);
    QVERIFY(!(list->topLevelItem(0)->textAlignment(1) & Qt::AlignRight));
    QVERIFY(!list->topLevelItem(0)->icon(0).isNull());
    QVERIFY(list->topLevelItem(1)->icon(0).isNull());
  }

  // Usage by Object: objects in name order; the general entry, the owners,
  // the total (its entry count in the User column), the separator.
  void objectListRowsInOrderWithTheirTexts() {
    CRepObjDoc doc;
    FillObjectDoc(doc);
    CRepObjList view(&doc);
    view.OnInitialUpdate();
    QCOMPARE(Lines(view),
             (QStringList{
                 "E|\\\\ALPHA\\C:\\DATA|bob|0KB|0KB|2B|2B|Disabled|Enabled|0",
                 "T|[Total]|1|0KB|0KB|2B|2B|||-1",
                 "S|||||||||-1",
                 "E|\\\\ALPHA\\D:\\WORK|Default|4KB|0KB|1,048,576B|1,048,576B|Enabled|Enabled|0",
                 "E|\\\\ALPHA\\D:\\WORK|amy|0KB|0KB|0B|0B|Disabled|Disabled|0",
                 "E|\\\\ALPHA\\D:\\WORK|zed|1KB|0KB|1B|1B|Disabled|Enabled|0",
                 "T|[Total]|3|5KB|0KB|1,048,577B|1,048,577B|||-1",
                 "S|||||||||-1",
             }));
    QCOMPARE(view.List()->headerItem()->text(0), QString("Object Name"));
    QCOMPARE(view.List()->headerItem()->text(1), QString("User"));
    QVERIFY(boxes_.empty());  // the one image was made
  }

  // Defaults are multiples of the base width; widths changed by the user are
  // written when the window goes and come back in the next window.
  void columnWidthsComeBackFromTheProfile_data() {
    ByWindow();
  }
  void columnWidthsComeBackFromTheProfile() {
    QFETCH(bool, byUser);
    const ReportColumn* columns = byUser ? kUserReportColumns : kObjectReportColumns;
    const char* section = byUser ? "ReportUser" : "ReportObject";
    for (int i = 0; i < CReportList::kColumns; ++i) ui::Profile::WriteInt(section, columns[i].key, -1);
    CRepUserDoc userDoc;
    CRepObjDoc objectDoc;
    std::unique_ptr<CReportList> view = MakeView(byUser, userDoc, objectDoc);
    view->OnInitialUpdate();
    const int base = view->BaseWidth();
    QVERIFY(base > 15);
    for (int i = 0; i < CReportList::kColumns; ++i) QCOMPARE(view->List()->columnWidth(i), columns[i].baseWidths * base);
    for (int i = 0; i < CReportList::kColumns; ++i) view->List()->setColumnWidth(i, 40 + 7 * i);
    view.reset();  // the window goes
    for (int i = 0; i < CReportList::kColumns; ++i) QCOMPARE(ui::Profile::GetInt(section, columns[i].key, 0), 40 + 7 * i);
    view = MakeView(byUser, userDoc, objectDoc);
    view->OnInitialUpdate();
    for (int i = 0; i < CReportList::kColumns; ++i) QCOMPARE(view->List()->columnWidth(i), 40 + 7 * i);
  }

  // Summary and comma-delimited saves through the dialog: the extension
  // rule, the rows in the order shown, totals and separators left out, the
  // object or the owner first.
  void saveAsSummaryAndCommaDelimited_data() {
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("object, summary") << false << 2 << "report." << "report.txt"
                                     << QByteArray("Object:\t\t\tC:\\DATA\r\nUser:\t\t\tbob\r\n");
    QTest::newRow("object, csv") << false << 3 << "data" << "data.CSV"
                                 << QByteArray("\"Object\",\"User\",\"PermQuota\",\"OverDraft\",\"Used Quota\","
                                               "\"HighWater\",\"Write Through\",\"Enforce Quota\"\r\n \"C:\\DATA\",\"bob\"");
    QTest::newRow("user, summary") << true << 2 << "report.TXT" << "report.TXT"
                                   << QByteArray("User:\t\t\tDefault\r\nObject:\t\t\tC:\\DATA\r\n");
    QTest::newRow("user, csv") << true << 3 << "data.csv" << "data.csv"
                               << QByteArray("\"User\",\"Object\",\"PermQuota\",\"OverDraft\",\"Used Quota\","
                                             "\"HighWater\",\"Write Through\",\"Enforce Quota\"\r\n\"Default\",\"C:\\DATA\"");
  }
  void saveAsSummaryAndCommaDelimited() {
    QFETCH(bool, byUser);
    QFETCH(int, filter);
    QFETCH(QString, typed);
    QFETCH(QString, written);
    QFETCH(QByteArray, start);
    gvtest::TempDir dir;
    const QString folder = QString::fromStdString(dir.str());
    CRepUserDoc userDoc;
    CRepObjDoc objectDoc;
    FillUserDoc(userDoc);
    FillObjectDoc(objectDoc);
    std::unique_ptr<CReportList> view = MakeView(byUser, userDoc, objectDoc);
    view->OnInitialUpdate();

    AnswerSaveAs(folder + "/" + typed, filter, false);  // Cancel writes nothing
    view->OnReportSaveAs();
    QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());

    AnswerSaveAs(folder + "/" + typed, filter);
    view->OnReportSaveAs();
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{written});
    const QByteArray text = ReadAll((folder + "/" + written).toStdString());
    QVERIFY2(text.startsWith(start), text.left(200).constData());
    QVERIFY(!text.contains("[Total]"));
    // Entry rows only: 5 by user, 4 by object.
    const int entries = byUser ? 5 : 4;
    if (filter == 2)
      QCOMPARE(int(text.count(byUser ? "User:\t\t\t" : "Object:\t\t\t")), entries);
    else
      QCOMPARE(int(text.count("\r\n")), entries + 1);
    QVERIFY(boxes_.empty());
  }

  // A Detail save runs on its own thread, fetching the records again with
  // the window's field order.
  void saveAsDetailFetchesAgain_data() {
    ByWindow();
  }
  void saveAsDetailFetchesAgain() {
    QFETCH(bool, byUser);
    DetailServer server(2);
    QVERIFY(server.started());
    gvtest::TempDir dir;
    CRepUserDoc userDoc;
    CRepObjDoc objectDoc;
    userDoc.computerText = objectDoc.computerText = "CONSOLE";
    std::unique_ptr<CReportList> view = MakeView(byUser, userDoc, objectDoc);
    view->OnInitialUpdate();
    AnswerSaveAs(QString::fromStdString(dir.str()) + "/detail", 1);
    view->OnReportSaveAs();
    SettleDetail(*view);
    QVERIFY(boxes_.empty());
    const QByteArray text = ReadAll(dir.str() + "/detail.txt");
    QVERIFY2(text.startsWith(byUser ? "User:\t\t\tSMITH\r\nObject:\t\t\tC:\\R2\r\n"
                                    : "Object:\t\t\tC:\\R2\r\nUser:\t\t\tSMITH\r\n"),
             text.left(100).constData());
    QCOMPARE(int(text.count("Threshold5:")), 2);
  }

  // The texts of a failing Detail run are shown by the interface thread,
  // never by the worker, and the lines written before the failure stay.
  void detailFailuresAreShownOnTheInterfaceThread() {
    DetailServer server(1, 5);
    QVERIFY(server.started());
    gvtest::TempDir dir;
    CRepObjDoc doc;
    doc.computerText = "CONSOLE";
    CRepObjList view(&doc);
    view.OnInitialUpdate();
    QVERIFY(view.SaveAs(dir.str() + "/detail.txt", ReportFilter::kDetail));
    SettleDetail(view);
    QCOMPARE(boxes_.size(), size_t(1));
    QVERIFY(!boxOffInterfaceThread_);
    QVERIFY2(QString::fromStdString(boxes_[0].text)
                 .endsWith("\nUnable to retrieve data from server CONSOLE.\nFailed to save detail report."),
             boxes_[0].text.c_str());
    QCOMPARE(int(ReadAll(dir.str() + "/detail.txt").count("Threshold5:")), 1);

    // A file that cannot be created: its text, shown the same way.
    boxes_.clear();
    QVERIFY(view.SaveAs(dir.str() + "/no/such/folder/detail", ReportFilter::kDetail));
    SettleDetail(view);
    QCOMPARE(boxes_.size(), size_t(1));
    QVERIFY(!boxOffInterfaceThread_);
    QVERIFY(QString::fromStdString(boxes_[0].text).startsWith(QString::fromStdString(dir.str() + "/no/such")));
  }

  // The Detail save of an all-computers report walks the whole computer
  // list, however long (here over 260 characters), going on after the
  // computers that do not answer.
  void detailOfALongComputerListReachesItsLastComputer() {
    DetailServer server(2);
    QVERIFY(server.started());
    gvtest::TempDir dir;
    CRepUserDoc doc;
    for (int i = 0; i < 24; ++i) doc.computerText += "NOWHERE" + std::to_string(100 + i) + ";";
    doc.computerText += "CONSOLE;";
    QVERIFY(doc.computerText.size() > 260);
    CRepUserList view(&doc);
    view.OnInitialUpdate();
    QVERIFY(view.SaveAs(dir.str() + "/all", ReportFilter::kDetail));
    SettleDetail(view);
    QCOMPARE(int(ReadAll(dir.str() + "/all.txt").count("Threshold5:")), 2);
    QCOMPARE(boxes_.size(), size_t(24));
    QVERIFY(boxes_.back().text.find("server NOWHERE123.") != std::string::npos);
  }

  // Closing a window whose Detail run is still writing waits until the file
  // is complete, then keeps the widths.
  void closingTheWindowWaitsForTheDetailRun() {
    DetailServer server(6, 0, std::chrono::milliseconds(80));
    QVERIFY(server.started());
    gvtest::TempDir dir;
    CRepUserDoc doc;
    doc.computerText = "CONSOLE";
    auto* view = new CRepUserList(&doc);
    view->OnInitialUpdate();
    view->List()->setColumnWidth(0, 123);
    QVERIFY(view->SaveAs(dir.str() + "/slow", ReportFilter::kDetail));
    QVERIFY(view->DetailRunning());
    delete view;  // returns only when the run has ended
    const QByteArray text = ReadAll(dir.str() + "/slow.txt");
    QCOMPARE(int(text.count("Threshold5:")), 6);
    QVERIFY(text.endsWith("\r\n\r\n"));
    QCOMPARE(ui::Profile::GetInt("ReportUser", "user", 0), 123);
    QCoreApplication::processEvents();
    QVERIFY(boxes_.empty());
  }

  // A save to the file a Detail run is still writing waits for the run to
  // end and then writes the file whole: never two writers in one file.
  void aSaveToTheFileOfARunningDetailRunWaitsItsTurn() {
    DetailServer server(6, 0, std::chrono::milliseconds(80));
    QVERIFY(server.started());
    gvtest::TempDir dir;
    CRepObjDoc doc;
    doc.computerText = "CONSOLE";
    AddObjectRow(doc, ReportRowKind::kEntry, "ALPHA", "C:\\DATA", NewRec("C:\\DATA", "bob", 0, 2));
    CRepObjList view(&doc);
    view.OnInitialUpdate();
    const std::string path = dir.str() + "/same.txt";
    QVERIFY(view.SaveAs(path, ReportFilter::kDetail));
    QVERIFY(view.DetailRunning());
    QVERIFY(view.SaveAs(path, ReportFilter::kSummary));
    const std::string alone = dir.str() + "/alone.txt";
    QVERIFY(view.SaveAs(alone, ReportFilter::kSummary));
    view.WaitForDetailRuns();
    const QByteArray text = ReadAll(path);
    QVERIFY(!text.contains("Threshold"));
    QCOMPARE(text, ReadAll(alone));
    QCoreApplication::processEvents();
    QVERIFY(boxes_.empty());
  }

  // Print prints the Summary text on the printer the dialog chose: a report
  // whose lines fill the page exactly prints one page, one more record a
  // second; the temporary file is gone afterwards; Cancel prints nothing.
  void printToPdf() {
    gvtest::TempDir dir;
    gvtest::TempDir tmp;
    qputenv("TMPDIR", QByteArray::fromStdString(tmp.str()));
    // The smallest page height (points) that holds 12 lines (one record of
    // the Summary text): found on a file of 12 lines.
    const std::string twelve = dir.str() + "/twelve.txt";
    {
      QFile f(QString::fromStdString(twelve));
      QVERIFY(f.open(QIODevice::WriteOnly));
      for (int i = 0; i < 12; ++i) f.write("line\r\n");
    }
    auto pagesAt = [&](int height) {
      QPrinter printer;
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(QString::fromStdString(dir.str() + "/probe.pdf"));
      printer.setPageSize(QPageSize(QSizeF(595, height), QPageSize::Point, QString(), QPageSize::ExactMatch));
      return PrintReportFile(printer, twelve, 0.5);
    };
    int low = 80, high = 2000;
    QCOMPARE(pagesAt(high), 1);
    while (low < high) {
      const int mid = (low + high) / 2;
      if (pagesAt(mid) == 1)
        high = mid;
      else
        low = mid + 1;
    }
    const int exact = high;
    QCOMPARE(pagesAt(exact - 1), 2);

    CRepObjDoc doc;
    doc.computerText = "CONSOLE";
    AddObjectRow(doc, ReportRowKind::kEntry, "ALPHA", "C:\\DATA", NewRec("C:\\DATA", "bob", 0, 2));
    AddObjectRow(doc, ReportRowKind::kTotal, "ALPHA", "C:\\DATA", NewRec("", nullptr, 0, 2), 1);
    AddObjectRow(doc, ReportRowKind::kSeparator, "ALPHA", "C:\\DATA", NewRec("", nullptr, 0, 0));
    const QDir tmpFolder(QString::fromStdString(tmp.str()));
    // Prints the report on that page: the pages counted and in the PDF.
    auto print = [&](CRepObjList& view, const char* name) {
      const QString pdf = QString::fromStdString(dir.str()) + "/" + name;
      AnswerPrint(pdf, exact);
      view.OnReportPrint();
      return std::make_pair(view.LastPrintPages(), PdfPages(ReadAll(pdf.toStdString())));
    };
    {
      CRepObjList view(&doc);
      view.OnInitialUpdate();
      QCOMPARE(print(view, "one.pdf"), std::make_pair(1, 1));
      QVERIFY(tmpFolder.entryList(QDir::Files).isEmpty());
    }
    AddObjectRow(doc, ReportRowKind::kEntry, "ALPHA", "C:\\DATA", NewRec("C:\\DATA", "cy", 0, 3));
    {
      CRepObjList view(&doc);
      view.OnInitialUpdate();
      QCOMPARE(print(view, "two.pdf"), std::make_pair(2, 2));
      QVERIFY(tmpFolder.entryList(QDir::Files).isEmpty());

      ui::SetModalAnswerer([](QDialog&) { return int(ui::IDCANCEL); });
      view.OnReportPrint();
      QCOMPARE(view.LastPrintPages(), -1);
      QVERIFY(tmpFolder.entryList(QDir::Files).isEmpty());
    }
    QVERIFY(boxes_.empty());

    // No temporary file can be made: the reason is shown, no dialog opens.
    qputenv("TMPDIR", QByteArray::fromStdString(dir.str() + "/missing-folder"));
    bool asked = false;
    ui::SetModalAnswerer([&asked](QDialog&) {
      asked = true;
      return int(ui::IDCANCEL);
    });
    {
      CRepObjList view(&doc);
      view.OnInitialUpdate();
      view.OnReportPrint();
      QCOMPARE(view.LastPrintPages(), -1);
    }
    qunsetenv("TMPDIR");
    QVERIFY(!asked);
    QCOMPARE(boxes_.size(), size_t(1));
    QVERIFY(QString::fromStdString(boxes_[0].text).startsWith("Unable to create a temporary file for printing.\n"));
  }

  // File Print Setup runs the toolkit's page set-up dialog on the
  // console's printer (with or without a printer queue), and the page chosen
  // there is the page every later Print prints on. The help commands have
  // no help file to open and stay disabled.
  void printSetupChoosesThePageOfEveryPrint() {
    gvmgrtest::Console console;
    QVERIFY(console.frame->QueryCommand(ID_FILE_PRINT_SETUP).enabled);
    for (unsigned id : {unsigned(ID_HELP_FINDER), unsigned(ID_GETTING_STARTED), unsigned(ID_HELP)})
      QVERIFY2(!console.frame->QueryCommand(id).enabled, qPrintable(QString::number(id)));
    // The real dialog, answered as a user would: Landscape, then OK (Cancel
    // first, which keeps the page as it was).
    auto answer = [](bool ok, bool* seen) {
      QTimer::singleShot(0, [ok, seen] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<QPageSetupDialog*>(modal);
        if (!dialog) {
          if (modal) modal->close();
          return;
        }
        *seen = true;
        if (auto* landscape = dialog->findChild<QRadioButton*>("landscape")) landscape->click();
        if (ok)
          dialog->accept();
        else
          dialog->reject();
      });
    };
    for (bool ok : {false, true}) {
      bool seen = false;
      answer(ok, &seen);
      QVERIFY(console.frame->RouteCommand(ID_FILE_PRINT_SETUP));
      QVERIFY(seen);
      QCOMPARE(console.app.Printer()->pageLayout().orientation(), ok ? QPageLayout::Landscape : QPageLayout::Portrait);
    }

    // A report printed to a PDF file comes out on landscape pages.
    gvtest::TempDir dir;
    const QString pdf = QString::fromStdString(dir.str()) + "/setup.pdf";
    ui::SetModalAnswerer([pdf](QDialog& dialog) {
      auto* print = qobject_cast<QPrintDialog*>(&dialog);
      if (!print) return int(ui::IDCANCEL);
      print->printer()->setOutputFormat(QPrinter::PdfFormat);
      print->printer()->setOutputFileName(pdf);
      return int(ui::IDOK);
    });
    CRepObjDoc doc;
    doc.computerText = "CONSOLE";
    AddObjectRow(doc, ReportRowKind::kEntry, "ALPHA", "C:\\DATA", NewRec("C:\\DATA", "bob", 0, 2));
    CRepObjList view(&doc);
    view.OnInitialUpdate();
    view.OnReportPrint();
    QCOMPARE(view.LastPrintPages(), 1);
    const QRegularExpressionMatch box =
        QRegularExpression(R"(/MediaBox \[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\])").match(QString::fromLatin1(ReadAll(pdf.toStdString())));
    QVERIFY2(box.hasMatch(), qPrintable(pdf));
    QVERIFY2(box.captured(1).toDouble() > box.captured(2).toDouble(), qPrintable(box.captured(0)));
    QVERIFY(boxes_.empty());
  }

  // The console's two report commands open these windows; Save As reaches
  // the active report window through the frame's command routing.
  void theTemplatesOpenReportWindows() {
    gvmgrtest::Console console;
    console.frame->resize(1000, 700);
    console.frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(console.frame));
    for (int i = 0; i < CReportList::kColumns; ++i) {  // default widths
      ui::Profile::WriteInt("ReportUser", kUserReportColumns[i].key, -1);
      ui::Profile::WriteInt("ReportObject", kObjectReportColumns[i].key, -1);
    }
    for (bool byUser : {false, true}) {
      {
        // Answers the window's fetch: one entry, then the end of the walk.
        gvmgrtest::WalkServer server({gvmgrtest::ReportEntry("C:\\DATA", "SMITH", 0, 1)});
        QVERIFY(server.started());
        if (byUser)
          console.app.OpenUserReport("\\\\CONSOLE");
        else
          console.app.OpenObjectReport("\\\\CONSOLE");
      }
      ui::DocTemplate* kind = byUser ? console.app.userReportTemplate : console.app.objectReportTemplate;
      QCOMPARE(int(kind->Documents().size()), 1);
      ui::Document* doc = kind->Documents()[0];
      QCOMPARE(doc->GetTitle(), std::string(byUser ? "Report Usage by User - All objects on computer CONSOLE"
                                                   : "Report Usage by Object - All objects on computer CONSOLE"));
      auto* view = qobject_cast<CReportList*>(kind->WindowOf(doc)->widget());
      QVERIFY(view);
      QCOMPARE(view->RowCount(), 3);
      QCOMPARE(view->RowText(0, byUser ? 0 : 1), std::string("SMITH"));
      // The window opens inside the frame's client area, whole.
      QMdiSubWindow* window = kind->WindowOf(doc);
      QRect area = console.frame->MdiArea()->viewport()->rect();
      QVERIFY2(area.contains(window->geometry()),
               qPrintable(QString("%1,%2 %3x%4 in %5x%6")
                              .arg(window->x())
                              .arg(window->y())
                              .arg(window->width())
                              .arg(window->height())
                              .arg(area.width())
                              .arg(area.height())));
      // Pictures of the frame with the window, and of the window, for review.
      QVERIFY(console.frame->grab().save(gvmgrtest::ShotFolder() +
                                         (byUser ? "/report_user_frame.png" : "/report_object_frame.png")));
      window->grab().save(gvmgrtest::ShotFolder() + (byUser ? "/report_user.png" : "/report_object.png"));

      gvtest::TempDir dir;
      AnswerSaveAs(QString::fromStdString(dir.str()) + "/summary", 2);
      QVERIFY(console.frame->RouteCommand(ID_SAVE_AS));
      QVERIFY(QFileInfo::exists(QString::fromStdString(dir.str()) + "/summary.txt"));
      kind->CloseDocument(doc);
      QVERIFY(kind->Documents().empty());
    }
    QVERIFY(boxes_.empty());
  }

  void cleanupTestCase() {
    ui::SetMessageBoxAnswerer(nullptr);
    ui::SetModalAnswerer(nullptr);
  }
};

QTEST_MAIN(ReportViewsTest)
#include "qtest_reportviews.moc"
