// gvexplorer run as its own process, offscreen, with the tiny test plug-in:
// the saved sheet shows the extension's page, the command list is the
// extension's, and a missing extension or a bad call is reported.
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QtTest>

#include <filesystem>
#include <fstream>

#include "gvtest/TempDir.h"

namespace {

const QString kClass = "{D68EC4D4-0970-4A10-BD89-0BBA264940DA}";

struct Run {
  int exitCode = -1;
  QString out;
  QString err;
};

Run Explorer(const QStringList& args, const QProcessEnvironment& extra = {}) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  for (const QString& k : extra.keys()) env.insert(k, extra.value(k));
  p.setProcessEnvironment(env);
  p.start(GV_EXPLORER, args);
  Run r;
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return r;
  }
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// Pixels of the test page's own colour.
int MagentaPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y) == QColor(255, 0, 255)) ++n;
    }
  }
  return n;
}

}  // namespace

class GvExplorerTest : public QObject {
  Q_OBJECT
 private slots:
  void screenshotShowsTheExtensionsPage() {
    gvtest::TempDir dir("gvexplorer");
    std::ofstream(dir / "file.txt") << "hello";
    QString shot = QString::fromStdString((dir / "sheet.png").string());
    Run r = Explorer({"--extension", GV_TEST_PLUGIN, "--clsid", kClass, "--screenshot", shot,
                      QString::fromStdString((dir / "file.txt").string())});
    QCOMPARE(r.exitCode, 0);
    QImage image(shot);
    QVERIFY2(!image.isNull(), qPrintable(r.err));
    QVERIFY(image.width() >= 300 && image.height() >= 200);
    QVERIFY2(MagentaPixels(image) > 1000, "the extension's page is the one shown, filled");

    // The page's texts, printed once it is done: each table row once (the
    // table's headers are views of the same rows and print nothing).
    r = Explorer({"--extension", GV_TEST_PLUGIN, "--clsid", kClass, "--screenshot", shot, "--print-texts",
                  QString::fromStdString((dir / "file.txt").string())});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QString::fromStdString("label\t1000\tPath: " + (dir / "file.txt").string() +
                                           "\nrow\tr0c0\tr0c1\tr0c2\nrow\tr1c0\tr1c1\tr1c2\n"));

    // The host's own page, asked for by its title, is not the extension's.
    QString general = QString::fromStdString((dir / "general.png").string());
    r = Explorer({"--extension", GV_TEST_PLUGIN, "--clsid", kClass, "--page", "General", "--screenshot", general,
                  QString::fromStdString(dir.str())});
    QCOMPARE(r.exitCode, 0);
    QImage other(general);
    QVERIFY(!other.isNull());
    QCOMPARE(MagentaPixels(other), 0);
  }

  // The sheet opens at the size it has interactively (no size of the
  // screenshot's own): within the screen, and large enough for the
  // extension's page, whose table shows all its columns.
  void theSheetOpensShowingTheExtensionsPageWhole() {
    gvtest::TempDir dir("gvexplorer");
    QString shot = QString::fromStdString((dir / "sheet.png").string());
    Run r = Explorer({"--extension", GV_TEST_PLUGIN, "--clsid", kClass, "--screenshot", shot, "--print-geometry",
                      QString::fromStdString(dir.str())});
    QCOMPARE(r.exitCode, 0);
    QRect screen, sheet;
    int views = 0;
    for (const QString& line : r.out.split('\n', Qt::SkipEmptyParts)) {
      QStringList f = line.split('\t');
      if (f[0] == "screen" || f[0] == "sheet") {
        QCOMPARE(f.size(), 5);
        (f[0] == "screen" ? screen : sheet) = QRect(f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt());
      } else if (f[0] == "view") {
        ++views;
        QCOMPARE(f.size(), 4);
        QVERIFY2(f[3].toInt() <= f[2].toInt(), qPrintable(line));  // every column in view
      }
    }
    QVERIFY2(screen.isValid() && sheet.isValid(), qPrintable(r.out + r.err));
    QVERIFY2(screen.contains(sheet), qPrintable(r.out));
    QCOMPARE(views, 1);
    QImage image(shot);
    QVERIFY(!image.isNull());
    QVERIFY(image.width() >= 600);
  }

  void listsTheExtensionsCommands() {
    gvtest::TempDir dir("gvexplorer");
    Run r = Explorer({"--extension", GV_TEST_PLUGIN, "--clsid", kClass, "--list-commands", QString::fromStdString(dir.str())});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QString("0\t&Hello\tSays hello\n-\n1\tCount &Invocations\tCounts how often it ran\n"));
  }

  void theClassComesFromTheRegisteredProgId() {
    if (geteuid() != 0) QSKIP("writing the machine hive needs root");
    gvtest::TempDir machine("gvexplorer");
    std::filesystem::create_directories(machine / "registry");
    QProcessEnvironment env;
    env.insert("GRAVONEL_MACHINE", QString::fromStdString(machine.str()));
    // The registration a plug-in's DllRegisterServer writes.
    {
      std::ofstream hive(machine / "registry" / "HKLM.reg");
      hive << "Windows Registry Editor Version 5.00\r\n\r\n"
           << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\GvShell.Test\\CLSID]\r\n"
           << "@=\"" << kClass.toStdString() << "\"\r\n\r\n";
    }
    Run r = Explorer({"--extension", GV_TEST_PLUGIN, "--progid", "GvShell.Test", "--list-commands",
                      QString::fromStdString(machine.str())},
                     env);
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY(r.out.startsWith("0\t&Hello"));
  }

  void aMissingExtensionIsReported() {
    gvtest::TempDir dir("gvexplorer");
    QString shot = QString::fromStdString((dir / "sheet.png").string());
    Run r = Explorer({"--extension", "/nonexistent/libnone.so", "--clsid", kClass, "--screenshot", shot,
                      QString::fromStdString(dir.str())});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("gvexplorer:"), qPrintable(r.err));
    QVERIFY2(!QImage(shot).isNull(), "the host's own page is still shown");

    r = Explorer({"--extension", GV_TEST_PLUGIN, "--clsid", "{not-a-class}", "--list-commands", QString::fromStdString(dir.str())});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains("not a class identifier"));
  }

  void usageWithoutAPath() {
    Run r = Explorer({"--screenshot"});
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains("gvexplorer: --screenshot needs a value"));
    QVERIFY(r.err.contains("Usage: gvexplorer"));
    r = Explorer({"--bogus", "/tmp"});
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains("gvexplorer: unknown option \"--bogus\""));
  }

  // The program users run looks for no plug-in in the folder GV_BUILD_BIN
  // names: that is a seam of test programs only.
  void theBuildFolderIsNoPlaceOfPlugInsForTheProgram() {
    gvtest::TempDir dir("gvexplorer");
    std::filesystem::copy_file(GV_TEST_PLUGIN, dir / "libgvplanted.so");
    QProcessEnvironment env;
    env.insert("GV_BUILD_BIN", QString::fromStdString(dir.str()));
    Run r = Explorer({"--extension", "gvplanted", "--clsid", kClass, "--list-commands", QString::fromStdString(dir.str())},
                     env);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("the extension \"gvplanted\" was not found"), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
  }
};

QTEST_GUILESS_MAIN(GvExplorerTest)
#include "test_gvexplorer.moc"
