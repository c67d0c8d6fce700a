// The GVMgr program as users run it and as the tests run it: its command
// line is answered before any display is needed (usage on standard error,
// exit 0 for --help, 2 for a bad argument), and only the test build carries
// the answer log that GV_UI_ANSWER_LOG drives.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

std::string Bin() { return QCoreApplication::applicationDirPath().toStdString(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's file and every library it loads from this build's tree
// (as the dynamic loader resolves them).
std::vector<std::string> ImageAndBuildLibraries(const std::string& program) {
  std::vector<std::string> out{program};
  QProcess ldd;
  ldd.start("ldd", {QString::fromStdString(program)});
  if (!ldd.waitForFinished(-1)) return out;
  std::istringstream lines(ldd.readAllStandardOutput().toStdString());
  std::string build = Bin().substr(0, Bin().rfind('/'));
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find("=> ");
    if (arrow == std::string::npos) continue;
    std::string path = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
    if (path.rfind(build + "/", 0) == 0) out.push_back(path);
  }
  return out;
}

}  // namespace

class GVMgrProgramTest : public QObject {
  Q_OBJECT

 private slots:
  // The command line as the console reads it: the start switches and the
  // toolkit's options start it; help and anything else end it with usage.
  void theCommandLineIsAnsweredBeforeTheApplication_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("named");
    QTest::newRow("none") << QStringList{} << -1 << "";
    QTest::newRow("embedding") << QStringList{"/Embedding"} << -1 << "";
    QTest::newRow("automation") << QStringList{"-automation"} << -1 << "";
    QTest::newRow("toolkit") << QStringList{"-platform", "offscreen", "-style=Fusion", "-reverse"} << -1 << "";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "";
    QTest::newRow("short help") << QStringList{"-h"} << 0 << "";
    QTest::newRow("help after a switch") << QStringList{"-embedding", "/?"} << 0 << "";
    QTest::newRow("unknown option") << QStringList{"--verbose"} << 2 << "--verbose";
    QTest::newRow("a word") << QStringList{"C:\\data"} << 2 << "C:\\data";
    QTest::newRow("value missing") << QStringList{"-platform"} << 2 << "-platform";
  }
  void theCommandLineIsAnsweredBeforeTheApplication() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, named);
    std::vector<std::string> words{"GVMgr"};
    for (const QString& a : args) words.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    QCOMPARE(gvmgr::AnswerCommandLine(int(words.size()), argv.data(), out, err), code);
    if (code < 0) {
      QVERIFY(err.str().empty());
      QVERIFY(out.str().empty());
    } else if (code == 0) {
      QVERIFY(err.str().empty());
      QVERIFY(out.str().find("Usage: GVMgr") != std::string::npos);
      QVERIFY(out.str().back() == '\n');
    } else {
      QVERIFY(out.str().empty());
      QVERIFY(err.str().find("Usage: GVMgr") != std::string::npos);
      QVERIFY(err.str().back() == '\n');
      if (!named.isEmpty()) QVERIFY(err.str().find(named.toStdString()) != std::string::npos);
    }
  }

  // The program itself, without any display: --help is usage on standard
  // output and exit 0, a bad option usage on standard error and exit 2; no
  // abort.
  void helpAndABadOptionNeedNoDisplay() {
    struct Case {
      QStringList args;
      int code;
    };
    for (const Case& c : {Case{{"--help"}, 0}, Case{{"--bogus"}, 2}}) {
      QProcess p;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.remove("DISPLAY");
      env.remove("WAYLAND_DISPLAY");
      env.remove("QT_QPA_PLATFORM");
      p.setProcessEnvironment(env);
      p.start(QString::fromStdString(Bin() + "/GVMgr"), c.args);
      QVERIFY(p.waitForFinished(-1));
      QCOMPARE(p.exitStatus(), QProcess::NormalExit);
      QCOMPARE(p.exitCode(), c.code);
      QVERIFY((c.code == 0 ? p.readAllStandardOutput() : p.readAllStandardError()).contains("Usage: GVMgr"));
      QVERIFY((c.code == 0 ? p.readAllStandardError() : p.readAllStandardOutput()).isEmpty());
    }
  }

  // GV_UI_ANSWER_LOG means nothing to the program users run: neither GVMgr
  // nor any library of this build it loads holds that name (so no box of
  // it can be answered through the environment), while the test build,
  // gvmgr_answering, does.
  void onlyTheTestBuildCarriesTheAnswerLog() {
    const std::string name = std::string("GV_UI_") + "ANSWER_LOG";
    std::vector<std::string> shipped = ImageAndBuildLibraries(Bin() + "/GVMgr");
    QVERIFY2(shipped.size() > 1, "ldd found none of the build's libraries");
    for (const std::string& file : shipped) {
      std::string bytes = ReadAll(file);
      QVERIFY2(!bytes.empty(), file.c_str());
      QVERIFY2(bytes.find(name) == std::string::npos, file.c_str());
    }
    QVERIFY(ReadAll(Bin() + "/gvmgr_answering").find(name) != std::string::npos);
  }
};

QTEST_GUILESS_MAIN(GVMgrProgramTest)
#include "qtest_program.moc"
