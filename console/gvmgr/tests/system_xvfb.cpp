// GVMgr as a real window on a virtual X display (Xvfb): it starts, shows its
// main window with the Configure window, a screenshot of the display is
// grabbed into the build folder, and SIGTERM closes it as Exit does.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <set>

#include "GVMgrSystem.h"

namespace {

using namespace gvmgrtest;

class GVMgrXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
      std::cout << "SKIPPED: Xvfb is not installed (Debian package xvfb, scripts/install-deps)\n";
      std::cout.flush();
      std::_Exit(77);
    }
    ::chmod(dir_.str().c_str(), 0755);
    // A display number nobody uses.
    for (display_ = 90 + ::getpid() % 100; display_ < 400; ++display_)
      if (::access(("/tmp/.X11-unix/X" + std::to_string(display_)).c_str(), F_OK) != 0 &&
          ::access(("/tmp/.X" + std::to_string(display_) + "-lock").c_str(), F_OK) != 0)
        break;
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      std::string d = ":" + std::to_string(display_);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(display_);
    for (int i = 0; i < 200 && ::access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);
    ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << "Xvfb did not start";
    console_ = dir_.str() + "/console";
    std::string out;
    ASSERT_EQ(Sh(Quote(BuildBin() + "/gvmachine") + " init --root " + Quote(console_) + " --computer CONSOLE", &out),
              0)
        << out;
    std::filesystem::create_directories(dir_.str() + "/run");
    ::chmod((dir_.str() + "/run").c_str(), 0700);
  }

  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }

  std::string Display() const { return ":" + std::to_string(display_); }

  gvtest::TempDir dir_{"gvmgrx"};
  int display_ = 90;
  pid_t xvfb_ = -1;
  std::string console_;
};

TEST_F(GVMgrXvfbTest, StartsAsARealWindowAndIsPhotographed) {
  GVMgrProcess gvmgr({"GRAVONEL_MACHINE=" + console_, "XDG_CONFIG_HOME=" + dir_.str() + "/cfg",
                      "XDG_RUNTIME_DIR=" + dir_.str() + "/run", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + Display(),
                      "GRAVONEL_RSH=/bin/false", "GV_UI_ANSWER_LOG=" + dir_.str() + "/answers",
                      "LSAN_OPTIONS=" + std::string(std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "")});
  // This process looks at the same display and grabs it whole, until the
  // splash's pause is over and a window is there (the screen is not one plain
  // colour for a second), or a minute has passed.
  setenv("DISPLAY", Display().c_str(), 1);
  TestApplication("xcb");
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  auto colourCount = [](const QImage& grabbed) {
    std::set<QRgb> colours;
    for (int y = 0; y < grabbed.height(); y += 8)
      for (int x = 0; x < grabbed.width(); x += 8) colours.insert(grabbed.pixel(x, y));
    return colours.size();
  };
  QImage image;
  int shownFor = 0;
  for (int i = 0; i < 600 && shownFor < 10; ++i) {
    ASSERT_EQ(gvmgr.Wait(0), -1) << "GVMgr ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    image = screen->grabWindow(0).toImage();
    ASSERT_FALSE(image.isNull());
    shownFor = colourCount(image) > 4u ? shownFor + 1 : 0;
  }
  // The splash stays about five seconds; wait it out so the picture shows
  // the Configure window.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_EQ(gvmgr.Wait(0), -1) << "GVMgr ended early";
  image = screen->grabWindow(0).toImage();
  std::string folder = BuildBin() + "/../console/gvmgr/screenshots";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(image.save(QString::fromStdString(folder + "/gvmgr-xvfb.png")));
  // A window is still there.
  EXPECT_GT(colourCount(image), 4u);

  gvmgr.Terminate();
  EXPECT_EQ(gvmgr.Wait(60), 0);
  std::string hive = ReadFile(dir_.str() + "/cfg/gravonel/HKCU.reg");
  EXPECT_NE(hive.find("MainWnd"), std::string::npos);
  EXPECT_NE(hive.find("BarState"), std::string::npos);
}

}  // namespace
