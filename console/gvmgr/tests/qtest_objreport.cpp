// GVMgr's Usage by Object report document (offscreen, labels console gui)
// against a quota server of the test on the real request pipe: rows grouped
// by computer and object with a total and a separator row each, the general
// entry first, the row texts, the object report with its one total, names
// that look like a total or separator label kept as entries, and what a
// failing server does to each scope.
#include <QTest>

#include <string>

#include "GVMgrTestKit.h"
#include "RepObjDoc.h"
#include "ReportWalkServer.h"
#include "Resources.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "ui/Prompt.h"
#include "win32/NamedPipe.h"

using namespace gvmgr;
using gvmgrtest::ReportEntry;
using gvmgrtest::WalkReply;
using gvmgrtest::WalkServer;
using Rec = gv::GravonelBaseDbRec;

namespace {

QStringList Lines(const ObjectReportRows& rows) { return gvmgrtest::ReportRowLines(rows, TextsOfObjectRow); }

// The kind letters and first two columns of every row.
QStringList Heads(const ObjectReportRows& rows) {
  QStringList out;
  for (const QString& line : Lines(rows)) out << line.section('|', 0, 2);
  return out;
}

}  // namespace

class ObjectReportTest : public gvmgrtest::ServerWindowTest {
  Q_OBJECT
 public:
  ObjectReportTest() : ServerWindowTest("gvmgrobjreport") {}

 private slots:
  void initTestCase() { InitServer(); }
  void init() { ClearBoxes(); }

  // One object with the general entry and two owners (served out of order,
  // an entry whose owner is gone between them) and a second object: each
  // object's entries, the general one first, then its total (the entry
  // count and the sums) and an empty separator.
  void computerReportGroupsByObject() {
    WalkServer server({ReportEntry("C:\\HOME", "zoe", Rec::eDoNotEnforceQuota, 5),
                       ReportEntry("C:\\DATA", "SMITH", Rec::eCompleteIORegardlessOfQuota, 1048576, 2097152),
                       WalkReply::Status(1332),
                       ReportEntry("C:\\DATA", nullptr, Rec::eNoFileOwner, 10, 1024),
                       ReportEntry("C:\\DATA", "adams", 0, 7)});
    QVERIFY(server.started());
    CRepObjDoc doc;
    QVERIFY(doc.OnOpenDocument("\\\\CONSOLE"));
    QCOMPARE(doc.GetTitle(), std::string("Report Usage by Object - All objects on computer CONSOLE"));
    QCOMPARE(Lines(doc.rows),
             (QStringList{
                 "E|\\\\CONSOLE\\C:\\DATA|Default|1KB|0KB|10B|10B|Disabled|Enabled|0",
                 "E|\\\\CONSOLE\\C:\\DATA|adams|0KB|0KB|7B|7B|Disabled|Enabled|0",
                 "E|\\\\CONSOLE\\C:\\DATA|SMITH|2,048KB|0KB|1,048,576B|1,048,576B|Enabled|Enabled|0",
                 "T|[Total]|3|2,049KB|0KB|1,048,593B|1,048,593B|||-1",
                 "S|||||||||-1",
                 "E|\\\\CONSOLE\\C:\\HOME|zoe|0KB|0KB|5B|5B|Disabled|Disabled|0",
                 "T|[Total]|1|0KB|0KB|5B|5B|||-1",
                 "S|||||||||-1",
             }));
    QVERIFY(boxes_.empty());
    // The machine-wide walk of base records until its end.
    for (uint32_t code : server.codes())
      QVERIFY(code == gv::GVGet__2 || code == gv::EndContext || code == gv::GVDisconnect);
    // The files see the same rows with their kinds.
    std::vector<ReportRow> fileRows = AsReportRows(doc.rows);
    QCOMPARE(fileRows.size(), doc.rows.size());
    QCOMPARE(int(fileRows[3].kind), int(ReportRowKind::kTotal));
    QCOMPARE(fileRows[3].entry, &doc.rows[3]->entry);
  }

  // Names are data: an object named like a total label, an owner named like
  // the separator's mark, objects differing only in case (two whole
  // groups) and an object name filling its field all keep their rows' kinds.
  void namesNeverMakeAKind() {
    const std::string longName = "C:\\" + std::string(96, 'x');
    WalkServer server({ReportEntry("C:\\A    [Total]", "[EmptyObject]", 0, 1),
                       ReportEntry("C:\\Data", "ann", 0, 2),
                       ReportEntry("C:\\DATA", "bob", 0, 3),
                       ReportEntry("C:\\Data", "cy", 0, 4),
                       ReportEntry(longName.c_str(), "dan", 0, 5)});
    QVERIFY(server.started());
    CRepObjDoc doc;
    QVERIFY(doc.OnOpenDocument("\\\\CONSOLE"));
    const QString big = QString::fromStdString("E|\\\\CONSOLE\\" + longName + "|dan");
    QCOMPARE(Heads(doc.rows), (QStringList{
                                  "E|\\\\CONSOLE\\C:\\A    [Total]|[EmptyObject]", "T|[Total]|1", "S||",
                                  "E|\\\\CONSOLE\\C:\\DATA|bob", "T|[Total]|1", "S||",
                                  "E|\\\\CONSOLE\\C:\\Data|ann", "E|\\\\CONSOLE\\C:\\Data|cy", "T|[Total]|2", "S||",
                                  big, "T|[Total]|1", "S||",
                              }));
  }

  // Computers compare ignoring case: beta's rows, fetched first, follow
  // ALPHA's. (Both walks are answered by this machine's server.)
  void computersSortIgnoringCase() {
    WalkServer server(
        {ReportEntry("C:\\DATA", "b1", 0, 1), WalkReply::Status(259), ReportEntry("C:\\DATA", "a1", 0, 2)});
    QVERIFY(server.started());
    ObjectReportRows rows;
    gv::GVCli cli;
    QCOMPARE(cli.Connect("CONSOLE"), 0u);
    QCOMPARE(FetchComputerObjects(cli, "beta", rows), 0u);
    cli.EndContext();
    QCOMPARE(FetchComputerObjects(cli, "ALPHA", rows), 0u);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return ObjectRowLess(*a, *b); });
    QStringList computers;
    for (const auto& row : rows) computers << row->entry.GetName();
    QCOMPARE(computers, (QStringList{"ALPHA", "ALPHA", "ALPHA", "beta", "beta", "beta"}));
  }

  // The object report: the object's entries by owner and one total for
  // them, no separator; an object with no entries gives its total alone.
  void objectReportHasOneTotal() {
    {
      WalkServer server({ReportEntry("C:\\DATA", "SMITH", 0, 100, 4096),
                         ReportEntry("C:\\DATA", nullptr, Rec::eNoFileOwner, 20)});
      QVERIFY(server.started());
      CRepObjDoc doc;
      QVERIFY(doc.OnOpenDocument("\\\\CONSOLE\\C:\\DATA"));
      QCOMPARE(doc.GetTitle(), std::string("Report Usage by Object - Object C:\\DATA on computer CONSOLE"));
      QCOMPARE(Lines(doc.rows), (QStringList{
                                    "E|\\\\CONSOLE\\C:\\DATA|Default|0KB|0KB|20B|20B|Disabled|Enabled|0",
                                    "E|\\\\CONSOLE\\C:\\DATA|SMITH|4KB|0KB|100B|100B|Disabled|Enabled|0",
                                    "T|[Total]|2|4KB|0KB|120B|120B|||-1",
                                }));
      std::vector<uint32_t> codes = server.codes();
      codes.resize(4);
      QVERIFY(codes == (std::vector<uint32_t>{gv::GVParseDevice, gv::GVGet__4, gv::GVGet__4, gv::GVGet__4}));
    }
    WalkServer server({});
    QVERIFY(server.started());
    CRepObjDoc doc;
    QVERIFY(doc.OnOpenDocument("\\\\CONSOLE\\C:\\EMPTY"));
    QCOMPARE(Lines(doc.rows), QStringList{"T|[Total]|0|0KB|0KB|0B|0B|||-1"});
  }

  // A scoped report whose server fails shows the error naming the computer
  // and does not open; a scope text that names no computer opens nothing.
  void scopedFailureDoesNotOpen() {
    for (const char* scope : {"\\\\CONSOLE", "\\\\CONSOLE\\C:\\DATA"}) {
      boxes_.clear();
      WalkServer server({ReportEntry("C:\\DATA", "SMITH", 0, 1)}, 5);
      QVERIFY(server.started());
      CRepObjDoc doc;
      QVERIFY(!doc.OnOpenDocument(scope));
      QCOMPARE(boxes_.size(), size_t(1));
      QVERIFY(QString::fromStdString(boxes_[0].text).endsWith("\nUnable to retrieve data from server CONSOLE."));
      QVERIFY(doc.rows.empty());
    }
    CRepObjDoc doc;
    QVERIFY(!doc.OnOpenDocument("CONSOLE"));
    QVERIFY(!doc.OnOpenDocument("\\\\"));
    QVERIFY(!doc.OnOpenDocument("\\\\\\C:\\DATA"));
    QVERIFY(boxes_.size() == 1);
  }

  // The all-computers report: every name of the list is fetched, the last
  // one also without its ";"; a computer that fails ends the report with
  // one message naming it and no rows, although an earlier computer had
  // answered; an empty list gives an empty report.
  void allComputers() {
    {
      WalkServer server({ReportEntry("C:\\DATA", "SMITH", 0, 1)});
      QVERIFY(server.started());
      CRepObjDoc doc;
      QVERIFY(doc.FetchAll("CONSOLE"));
      QCOMPARE(doc.rows.size(), size_t(3));
    }
    {
      WalkServer server({ReportEntry("C:\\DATA", "SMITH", 0, 1)});
      QVERIFY(server.started());
      CRepObjDoc doc;
      QVERIFY(!doc.FetchAll("CONSOLE;NOWHERE;"));
      QCOMPARE(boxes_.size(), size_t(1));
      QVERIFY(QString::fromStdString(boxes_[0].text).endsWith("Unable to retrieve data from server NOWHERE."));
      QVERIFY(doc.rows.empty());
    }
    CRepObjDoc doc;
    QVERIFY(doc.OnNewDocument());  // no application: no computers
    QVERIFY(doc.rows.empty());
    QCOMPARE(doc.GetTitle(), std::string("Report Usage by Object - All computers"));
  }

  void cleanupTestCase() { ui::SetMessageBoxAnswerer(nullptr); }
};

QTEST_MAIN(ObjectReportTest)
#include "qtest_objreport.moc"
