// GVMgr's Usage by User report (offscreen, labels console gui) against a
// quota server of the test on the real request pipe: rows grouped by owner
// with a total and a separator row each, general entries, global groups,
// local groups and users in that order, the row texts and images, the object
// report without totals, and a failing server's message.
#include <QTest>

#include <cstring>

#include "GVMgrTestKit.h"
#include "RepUserDoc.h"
#include "Resources.h"
#include "ReportWalkServer.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "ui/Prompt.h"
#include "win32/NamedPipe.h"

using namespace gvmgr;
using gvmgrtest::ReportEntry;
using gvmgrtest::WalkServer;
using Rec = gv::GravonelBaseDbRec;

namespace {

QStringList Lines(const UserReportRows& rows) { return gvmgrtest::ReportRowLines(rows, TextsOfUserRow); }

std::vector<gvmgrtest::WalkReply> TwoObjectsWithSmith() {
  return {ReportEntry("C:\\DATA", "SMITH", 0, 1048576, 2097152),
          ReportEntry("C:\\DATA", nullptr, Rec::eNoFileOwner, 10),
          ReportEntry("C:\\HOME", "smith", Rec::eDoNotEnforceQuota, 5),
          ReportEntry("C:\\HOME", nullptr, Rec::eNoFileOwner, 20)};
}

}  // namespace

class UserReportTest : public gvmgrtest::ServerWindowTest {
  Q_OBJECT
 public:
  UserReportTest() : ServerWindowTest("gvmgruserreport") {}

 private slots:
  void initTestCase() { InitServer(); }
  void init() { ClearBoxes(); }

  // Owners are kept apart by their text as stored: "SMITH" and "smith" are
  // two owners, sorted together ignoring case; general entries come first.
  void computerReportGroupsByOwner() {
    WalkServer server(TwoObjectsWithSmith());
    QVERIFY(server.started());
    CRepUserDoc doc;
    QVERIFY(doc.OnOpenDocument("\\\\CONSOLE"));
    QCOMPARE(doc.GetTitle(), std::string("Report Usage by User - All objects on computer CONSOLE"));
    QCOMPARE(Lines(doc.rows),
             (QStringList{
                 "E|Default|\\\\CONSOLE\\C:\\DATA|0KB|0KB|10B|10B|Disabled|Enabled|0",
                 "E|Default|\\\\CONSOLE\\C:\\HOME|0KB|0KB|20B|20B|Disabled|Enabled|0",
                 "T|[Total]|\\\\CONSOLE\\|0KB|0KB|30B|30B|||-1",
                 "S|||||||||-1",
                 "E|SMITH|\\\\CONSOLE\\C:\\DATA|2,048KB|0KB|1,048,576B|1,048,576B|Disabled|Enabled|3",
                 "T|[Total]|\\\\CONSOLE\\|2,048KB|0KB|1,048,576B|1,048,576B|||-1",
                 "S|||||||||-1",
                 "E|smith|\\\\CONSOLE\\C:\\HOME|0KB|0KB|5B|5B|Disabled|Disabled|4",
                 "T|[Total]|\\\\CONSOLE\\|0KB|0KB|5B|5B|||-1",
                 "S|||||||||-1",
             }));
    QVERIFY(boxes_.empty());
  }

  // Global group, local group, user after the general entry; the image by
  // owner kind, a server-created entry its own; owner names that look like a
  // total label stay entries.
  void ownerKindsOrderAndImages() {
    WalkServer server({ReportEntry("C:\\DATA", "zed", 0, 1),
                       ReportEntry("C:\\DATA", "LOCALS", Rec::eOwnerIsLocalGroup, 2),
                       ReportEntry("C:\\DATA", "GLOBALS", Rec::eOwnerIsGlobalGroup | Rec::eDoNotEnforceQuota, 3),
                       ReportEntry("C:\\DATA", nullptr, Rec::eNoFileOwner | Rec::eCreatedByServer, 4),
                       ReportEntry("C:\\DATA", "a    [Total]", 0, 6)});
    QVERIFY(server.started());
    CRepUserDoc doc;
    QVERIFY(doc.OnOpenDocument("\\\\CONSOLE"));
    QStringList entries;
    for (const QString& line : Lines(doc.rows))
      if (line.startsWith("E")) entries << line.section('|', 1, 1) + ":" + line.section('|', 9, 9);
    QCOMPARE(entries, (QStringList{"Default:7", "GLOBALS:6", "LOCALS:1", "a    [Total]:3", "zed:3"}));
    QCOMPARE(doc.rows.size(), size_t(15));
  }

  // An object report lists the object's entries only, by owner kind.
  void objectReportHasNoTotals() {
    WalkServer server({ReportEntry("C:\\DATA", "SMITH", 0, 1), ReportEntry("C:\\DATA", nullptr, Rec::eNoFileOwner, 2)});
    QVERIFY(server.started());
    CRepUserDoc doc;
    QVERIFY(doc.OnOpenDocument("\\\\CONSOLE\\C:\\DATA"));
    QCOMPARE(doc.GetTitle(), std::string("Report Usage by User - Object C:\\DATA on computer CONSOLE"));
    QStringList lines = Lines(doc.rows);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith("E|Default|"));
    QVERIFY(lines[1].startsWith("E|SMITH|"));
    std::vector<uint32_t> codes = server.codes();
    codes.resize(4);
    QVERIFY(codes == (std::vector<uint32_t>{gv::GVParseDevice, gv::GVGet__4, gv::GVGet__4, gv::GVGet__4}));
  }

  // A scoped report whose server fails shows the error and does not open.
  void scopedFailureDoesNotOpen() {
    WalkServer server({ReportEntry("C:\\DATA", "SMITH", 0, 1)}, 5);
    QVERIFY(server.started());
    CRepUserDoc doc;
    QVERIFY(!doc.OnOpenDocument("\\\\CONSOLE"));
    QCOMPARE(boxes_.size(), size_t(1));
    QVERIFY(QString::fromStdString(boxes_[0].text).endsWith("Unable to retrieve data from server CONSOLE."));
    QVERIFY(doc.rows.empty());
  }

  // The all-computers report: a computer that cannot be reached shows one
  // message, the others' rows stay.
  void allComputersGoOnAfterAFailure() {
    WalkServer server({ReportEntry("C:\\DATA", "SMITH", 0, 1)});
    QVERIFY(server.started());
    CRepUserDoc doc;
    QVERIFY(doc.FetchAll("NOWHERE;CONSOLE;"));
    QCOMPARE(boxes_.size(), size_t(1));
    QVERIFY(QString::fromStdString(boxes_[0].text).endsWith("Unable to retrieve data from server NOWHERE."));
    QCOMPARE(doc.rows.size(), size_t(3));
    QCOMPARE(std::string(doc.rows[0]->entry.GetName()), std::string("CONSOLE"));
  }

  void cleanupTestCase() { ui::SetMessageBoxAnswerer(nullptr); }
};

QTEST_MAIN(UserReportTest)
#include "qtest_userreport.moc"
