// The usage reports' files against golden files, the Save As extension rule,
// the private print file and printing to PDF through Qt's printer; the
// Detail text fetched from a quota server of the test on the real pipe.
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QPdfWriter>
#include <QPrinter>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "GVMgrTestKit.h"
#include "ReportFiles.h"
#include "ReportWalkServer.h"
#include "TestQuotaServer.h"
#include "gv/GravonelDbRec.h"
#include "gvtest/TempDir.h"

using gvmgr::ReportOrder;
using gvmgr::ReportRow;
using gvmgr::ReportRowKind;

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QString Golden(const char* name) { return QString(GV_GVMGR_TESTS_DIR "/golden/") + name; }

// Compares the file at path with golden file name. With GVMGR_WRITE_GOLDEN
// set the golden file is written from path first (review it before commit).
QByteArray GoldenFor(const QString& path, const char* name) {
  if (qEnvironmentVariableIsSet("GVMGR_WRITE_GOLDEN")) {
    QFile::remove(Golden(name));
    QFile::copy(path, Golden(name));
  }
  return ReadAll(Golden(name));
}

ReportRecordEntry* Entry(const char* object, const char* owner, uint64_t perm, uint64_t used, uint32_t attributes = 0) {
  auto* r = new gv::GravonelBaseDbRec();
  std::snprintf(r->_acMappedName, sizeof r->_acMappedName, "%s", object);
  r->SetFileOwner(owner);
  r->SetPermQuota(perm);
  r->SetUsedQuota(used);
  r->SetHighWaterMark(used * 2);
  r->TurnAttributeOn(attributes);
  auto* e = new ReportRecordEntry();
  e->SetName("ALPHA");
  e->SetRecord(r);
  return e;
}

// A Detail record: two thresholds with actions, one with mail.
gv::GravonelDbRec DetailRecord(const char* object, const char* owner, uint64_t used) {
  gv::GravonelDbRec r;
  std::snprintf(r._acMappedName, sizeof r._acMappedName, "%s", object);
  r.SetFileOwner(owner);
  r.SetPermQuota(1 << 20);
  r.SetUsedQuota(used);
  r._aucThreshPercent[0] = 80;
  r._aucThreshPercent[1] = 95;
  gv::GravonelActionRec* a = r.GetAction(0);
  a->SetMessage("Near \"limit\"");
  a->TurnPolicyFlagOn(gv::GravonelActionRec::eSendToEventLog | gv::GravonelActionRec::eWarningError);
  a->SetServerName("ALPHA");
  std::strcpy(a->GetMailInfo()->_pcUserToMail, "amy;bob");
  std::strcpy(a->GetMailInfo()->_pcSubject, "quota");
  std::strcpy(a->GetMailInfo()->_pcCCToMail, "cat");
  gv::GravonelActionRec* b = r.GetAction(1);
  b->TurnPolicyFlagOn(gv::GravonelActionRec::eSevereError);
  b->SetPolicyToExecute("cleanup.cmd");
  b->SetAdjustQuota(1048576);
  return r;
}

// One answer of the Detail walk (GVGet__1): a record or a bare status.
using DetailReply = gvmgrtest::WalkReplyOf<gv::GravonelDbRec>;

// A quota server's answers to the Detail walk: the replies in order, the
// last one again for every later request; other requests get no answer.
gvmgrtest::TestQuotaServer::Responder DetailWalk(std::vector<DetailReply> replies) {
  return [replies = std::move(replies), next = size_t(0)](uint32_t code, const gvmgrtest::TestQuotaServer::Bytes&) mutable {
    std::vector<gvmgrtest::TestQuotaServer::Bytes> out;
    if (code == gv::GVGet__1) {
      const DetailReply& answer = replies[std::min(next++, replies.size() - 1)];
      gv::GVServerCommunicationDbRec reply;
      reply._uiCode = code;
      reply._uiStatus = answer.status;
      if (answer.status == 0) reply._clRecord = answer.record;
      out.push_back(gvmgrtest::TestQuotaServer::Message(reply));
    }
    return out;
  };
}

}  // namespace

class ReportFilesTest : public QObject {
  Q_OBJECT

 private:
  std::vector<std::unique_ptr<ReportRecordEntry>> owned_;
  std::vector<ReportRow> rows_;
  gvtest::TempDir machineDir_{"gvmgrreportfiles"};

 private slots:
  // The Detail runs reach the quota server of the test through the machine
  // "CONSOLE" made here.
  void initTestCase() {
    std::string error;
    QVERIFY2(gvmgrtest::InitConsoleMachine(machineDir_.str(), &error), error.c_str());
  }

  void init() {
    owned_.clear();
    rows_.clear();
    auto add = [&](ReportRecordEntry* e, ReportRowKind kind) {
      owned_.emplace_back(e);
      rows_.push_back({e, kind});
    };
    // One object of two entries (the general entry and an owner with a quote
    // in its name), its total row and its separator row.
    add(Entry("C:\\data", nullptr, 1 << 20, 1048576, gv::GravonelBaseDbRec::eCompleteIORegardlessOfQuota), ReportRowKind::kEntry);
    add(Entry("C:\\data", "DOM\\o\"neil", 2048, 1, gv::GravonelBaseDbRec::eDoNotEnforceQuota), ReportRowKind::kEntry);
    add(Entry("C:\\data    [Total]", "2", (1 << 20) + 2048, 1048577), ReportRowKind::kTotal);
    add(Entry("C:\\data    [Total]", "[EmptyObject]", 0, 0), ReportRowKind::kSeparator);
  }

  void summaryAndCommaDelimitedFilesEqualTheGoldenFiles_data() {
    QTest::addColumn<int>("form");
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("golden");
    QTest::newRow("summary, object first") << 0 << 0 << "summary_object.txt";
    QTest::newRow("summary, owner first") << 0 << 1 << "summary_user.txt";
    QTest::newRow("csv, object first") << 1 << 0 << "csv_object.csv";
    QTest::newRow("csv, owner first") << 1 << 1 << "csv_user.csv";
  }
  void summaryAndCommaDelimitedFilesEqualTheGoldenFiles() {
    QFETCH(int, form);
    QFETCH(int, order);
    QFETCH(QString, golden);
    gvtest::TempDir dir;
    const std::string path = dir.path().string() + "/out";
    std::string error;
    const bool ok = form == 0 ? gvmgr::WriteSummaryFile(path, rows_, ReportOrder(order), &error)
                              : gvmgr::WriteCommaDelimitedFile(path, rows_, ReportOrder(order), &error);
    QVERIFY2(ok, error.c_str());
    QCOMPARE(ReadAll(QString::fromStdString(path)), GoldenFor(QString::fromStdString(path), golden.toUtf8().constData()));
  }

  void aFileThatCannotBeCreatedIsAFailureWithTheSystemsText() {
    std::string error;
    QVERIFY(!gvmgr::WriteSummaryFile("/nonexistent-dir/x.txt", rows_, ReportOrder::kObjectFirst, &error));
    QVERIFY(!error.empty());
    QVERIFY(!gvmgr::WriteCommaDelimitedFile("/nonexistent-dir/x.csv", rows_, ReportOrder::kObjectFirst, &error));
  }

  void extensionRule_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << "/r/report" << "txt" << "/r/report.txt";
    QTest::newRow("final dot") << "/r/report." << "txt" << "/r/report.txt";
    QTest::newRow("csv upper") << "/r/data" << "csv" << "/r/data.CSV";
    QTest::newRow("csv kept") << "/r/data.csv" << "csv" << "/r/data.csv";
    QTest::newRow("case ignored") << "/r/data.TXT" << "txt" << "/r/data.TXT";
    QTest::newRow("other ext") << "/r/data.log" << "txt" << "/r/data.log.txt";
    QTest::newRow("dot in folder") << "/r.d/data" << "txt" << "/r.d/data.txt";
  }
  void extensionRule() {
    QFETCH(QString, path);
    QFETCH(QString, ext);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(gvmgr::FixReportExtension(path.toStdString(), ext.toStdString())), expected);
  }

  void thePrintFileIsNewPrivateAndUnique() {
    gvtest::TempDir dir;
    qputenv("TMPDIR", QByteArray::fromStdString(dir.path().string()));
    const std::string a = gvmgr::MakePrintFile();
    const std::string b = gvmgr::MakePrintFile();
    qunsetenv("TMPDIR");
    QVERIFY(!a.empty());
    QVERIFY(a != b);
    QVERIFY(QFileInfo(QString::fromStdString(a)).fileName().startsWith("Rep"));
    struct stat st {};
    QCOMPARE(stat(a.c_str(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QCOMPARE(int(st.st_size), 0);
  }

  void printingToPdfGivesThePagesOfTheLines() {
    gvtest::TempDir dir;
    // Lines per page for this printer, measured from one page.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageSize(QPageSize(QPageSize::A4));
    const std::string text = dir.path().string() + "/lines.txt";
    auto printLines = [&](int n) {
      QFile f(QString::fromStdString(text));
      f.open(QIODevice::WriteOnly | QIODevice::Truncate);
      for (int i = 0; i < n; ++i) f.write(QByteArray("line\t") + QByteArray::number(i) + "\r\n");
      f.close();
      const QString pdf = QString::fromStdString(dir.path().string()) + "/out" + QString::number(n) + ".pdf";
      printer.setOutputFileName(pdf);
      const int pages = gvmgr::PrintReportFile(printer, text, 0.5);
      // The PDF holds as many pages as were reported.
      const QByteArray bytes = ReadAll(pdf);
      const int pdfPages = int(bytes.count("/Type /Page\n") + bytes.count("/Type /Page\r") + bytes.count("/Type /Page ")
                               + bytes.count("/Type /Page>") + bytes.count("/Type /Page/"));
      return std::make_pair(pages, pdfPages);
    };
    // Find the page size in lines: the first count that needs two pages.
    int perPage = 0;
    for (int n = 1; n < 400 && perPage == 0; n += 1) {
      if (printLines(n).first == 2) perPage = n - 1;
    }
    QVERIFY(perPage > 10);
    auto exact = printLines(perPage);
    QCOMPARE(exact.first, 1);  // an exact fit: no empty page after it
    QCOMPARE(exact.second, 1);
    auto twoExact = printLines(2 * perPage);
    QCOMPARE(twoExact.first, 2);
    QCOMPARE(twoExact.second, 2);
    auto more = printLines(2 * perPage + 1);
    QCOMPARE(more.first, 3);
    QCOMPARE(more.second, 3);
    QCOMPARE(printLines(0).first, 1);  // an empty report prints one empty page
    QCOMPARE(gvmgr::PrintReportFile(printer, dir.path().string() + "/missing", 0.5), -1);
  }

  void detailFileOfAComputerEqualsTheGoldenFile() {
    // The server answers two records, one skipped entry (1332) between them,
    // then the end of the walk.
    gvmgrtest::TestQuotaServer server(DetailWalk({DetailRecord("C:\\data", nullptr, 1048576), DetailReply::Status(1332),
                                                  DetailRecord("C:\\data", "DOM\\amy", 5), DetailReply::Status(259)}));
    QVERIFY(server.started());
    gvtest::TempDir dir;
    gvmgr::DetailRunParams params;
    params.computers = "CONSOLE";
    params.path = dir.path().string() + "/detail.txt";
    const std::vector<std::string> messages = gvmgr::RunDetailReport(params);
    QVERIFY2(messages.empty(), messages.empty() ? "" : messages[0].c_str());
    QCOMPARE(ReadAll(QString::fromStdString(params.path)), GoldenFor(QString::fromStdString(params.path), "detail_object.txt"));
  }

  void detailOfAStoppedServerKeepsTheRecordsAndHandsBackTheMessage() {
    gvmgrtest::TestQuotaServer server(DetailWalk({DetailRecord("C:\\data", nullptr, 1048576), DetailReply::Status(5)}));
    QVERIFY(server.started());
    gvtest::TempDir dir;
    gvmgr::DetailRunParams params;
    params.computers = "CONSOLE;";
    params.path = dir.path().string() + "/detail.txt";
    const std::vector<std::string> messages = gvmgr::RunDetailReport(params);
    QCOMPARE(int(messages.size()), 1);
    QVERIFY(QString::fromStdString(messages[0]).endsWith("\nUnable to retrieve data from server CONSOLE.\nFailed to save detail report."));
    QVERIFY(ReadAll(QString::fromStdString(params.path)).startsWith("Object:\t\t\tC:\\data\r\nUser:\t\t\tDefault\r\n"));
  }
};

QTEST_MAIN(ReportFilesTest)
#include "qtest_reportfiles.moc"
