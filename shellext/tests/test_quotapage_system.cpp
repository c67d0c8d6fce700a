// The plug-in's Quota page and menu against the real quota server on a
// booted machine (NTFS C:, FAT D:, the quota filter and GVSrv): an ordinary
// user and an administrator (a member of the machine's administrators
// group) each run this program again in a process of their own, which loads
// the plug-in, shows the page offscreen and prints what it shows; the FAT
// volume and the stopped server are shown in this process (root). The
// Quota page is also opened by gvexplorer, whose screenshot is kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QuotaServerMachine.h"
#include "ShellExtTestKit.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "win32/LanMan.h"
#include "win32/Service.h"

namespace {

using gvsystem::Quote;
using gvsystem::Sh;
using R = gv::GravonelBaseDbRec;

// The administrators group of this test process (tests may run in parallel).
const std::string& AdminGroup() {
  static const std::string name = "gvsx" + std::to_string(::getpid());
  return name;
}

std::string SelfPath() {
  char path[4096] = "";
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// What this program prints in its page mode: the page's text, one line per
// row (the nine cells and the percentage, "|"-separated), and the menu.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

int ShowPageMode(const std::string& path) {
  shexttest::TestApplication();
  GvConfigureAdministrators();
  if (!shexttest::Plugin().Loaded()) {
    std::printf("error=%s\n", shexttest::Plugin().Error().c_str());
    return 1;
  }
  {
    shexttest::Extension ext;
    ext.Initialize({path});
    ShellMenu menu;
    HRESULT hr = ext.Menu(&menu);
    std::string items;
    for (const ShellMenuItem& item : menu.items) items += item.text + ";";
    std::printf("menu=%s%s\n", SUCCEEDED(hr) ? "ok:" : "fail:", items.c_str());
    shexttest::PageCollector pages;
    ext.sheet->AddPages(&shexttest::PageCollector::Add, reinterpret_cast<LPARAM>(&pages));
    if (pages.pages.size() != 1) {
      std::printf("error=no page\n");
      return 1;
    }
    shexttest::ShownPage shown(pages.pages[0]);
    shexttest::PageView view = shown.Wait(60);
    std::printf("finished=%d\ntext=%s\ngrid=%d\n", view.finished ? 1 : 0, Escape(view.text).c_str(),
                view.gridShown ? 1 : 0);
    for (size_t i = 0; i < view.rows.size(); ++i) {
      std::string line;
      for (const std::string& cell : view.rows[i]) line += cell + "|";
      std::printf("row=%s%d\n", line.c_str(), view.percents[i]);
    }
  }
  std::fflush(stdout);
  delete QApplication::instance();
  return 0;
}

// The lines of the page mode's output with the prefix, prefix removed.
std::vector<std::string> Lines(const std::string& output, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

std::string One(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines = Lines(output, prefix);
  return lines.empty() ? "<none>" : lines[0];
}

class QuotaPageMachineTest : public gvsystem::QuotaServerMachineFixture {
 protected:
  std::string AdministratorsGroup() const override { return AdminGroup(); }

  void SetUp() override {
    gvsystem::QuotaServerMachineFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    shexttest::TestApplication();
  }

  void TearDown() override {
    gvsystem::QuotaServerMachineFixture::TearDown();
    for (int i = 0; i < kManyGroups; ++i) Sh("groupdel " + ManyGroup(i) + " >/dev/null 2>&1");
  }

  static constexpr int kManyGroups = 40;
  static std::string ManyGroup(int i) { return AdminGroup() + "m" + std::to_string(i); }

  // Saves the entry of owner (null: the general entry) on object "X:\path".
  uint32_t SaveQuota(const std::string& object, const char* owner, uint64_t limit, uint32_t attributes = 0) {
    gv::GVCli cli;
    char device[100] = "", path[100] = "";
    uint32_t rc = cli.ParseDeviceFile(device, path, object.c_str());
    if (rc != 0) return rc;
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device, path);
    record.SetFileOwner(owner);
    record.SetPermQuota(limit);
    record.TurnAttributeOn(attributes);
    return cli.Save(&record, 0);
  }

  // Runs this program's page mode on path as the account.
  std::string PageAs(const std::string& account, const std::string& path) {
    std::string out;
    Sh("runuser -u " + account + " -- env GRAVONEL_MACHINE=" + Quote(Root()) + " GV_BUILD_BIN=" +
           Quote(gvsystem::BuildBin()) + " QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 " +
           Quote(SelfPath()) + " --show-page " + Quote(path),
       &out);
    return out;
  }

  // Shows the page of path in this process.
  shexttest::PageView PageHere(const std::string& path) {
    shexttest::Extension ext;
    EXPECT_EQ(ext.Initialize({path}), S_OK);
    shexttest::PageCollector pages;
    EXPECT_EQ(pages.AddPages(ext), S_OK);
    if (pages.pages.size() != 1) return {};
    shexttest::ShownPage shown(pages.pages[0]);
    return shown.Wait(60);
  }
};

TEST_F(QuotaPageMachineTest, OwnLevelForEveryoneAndTheTightestEnforcedAncestorForOrdinaryUsers) {
  gvsystem::TestUser admin, user;
  ASSERT_TRUE(admin.ok() && user.ok());
  // The administrator is also a member of many groups, more than a token's
  // first 1,024-byte read of its groups holds: still an administrator.
  std::string groups = AdminGroup();
  for (int i = 0; i < kManyGroups; ++i) {
    ASSERT_EQ(Sh("groupadd " + ManyGroup(i)), 0);
    groups += "," + ManyGroup(i);
  }
  ASSERT_EQ(Sh("usermod -a -G " + groups + " " + admin.name()), 0);
  ASSERT_EQ(Sh("mkdir -p " + Quote(MountPoint('C') + "/a/b/c") + " && chmod -R 0777 " + Quote(MountPoint('C') + "/a")),
            0);
  // C:\ leaves the least room but is advisory; C:\a is enforced and leaves
  // less room than the own level C:\a\b, which has an entry for each user.
  ASSERT_EQ(SaveQuota("C:\\", nullptr, 512u << 10, R::eDoNotEnforceQuota), 0u);
  ASSERT_EQ(SaveQuota("C:\\a", nullptr, 2u << 20), 0u);
  ASSERT_EQ(SaveQuota("C:\\a\\b", nullptr, 8u << 20, R::eCompleteIORegardlessOfQuota), 0u);
  ASSERT_EQ(SaveQuota("C:\\a\\b", user.name().c_str(), 4u << 20), 0u);
  ASSERT_EQ(SaveQuota("C:\\a\\b", admin.name().c_str(), 6u << 20, R::eDoNotEnforceQuota), 0u);
  ASSERT_EQ(Sh("head -c 262144 /dev/zero > " + Quote(MountPoint('C') + "/a/b/c/data")), 0);

  // Owner entries show the owner as it was saved.
  const std::string user_owner = user.name();
  const std::string admin_owner = admin.name();
  // An ordinary user: the rows of C:\a\b (general first), then C:\a.
  std::string out = PageAs(user.name(), "C:\\a\\b\\c");
  EXPECT_EQ(One(out, "finished="), "1") << out;
  EXPECT_EQ(One(out, "text="), "Object: C:\\a\\b\\c") << out;
  EXPECT_EQ(One(out, "grid="), "1") << out;
  EXPECT_EQ(One(out, "menu="), "fail:") << "no Set Owner for an ordinary user\n" << out;
  std::vector<std::string> rows = Lines(out, "row=");
  ASSERT_EQ(rows.size(), 3u) << out;
  EXPECT_EQ(rows[0], "3 %|C:\\a\\b|Default|262,144B|262,144B|8,388,608B|0B|Enabled|Enabled|3");
  EXPECT_EQ(rows[1], "0 %|C:\\a\\b|" + user_owner + "|0B|0B|4,194,304B|0B|Disabled|Enabled|0");
  EXPECT_EQ(rows[2], "12 %|C:\\a|Default|262,144B|262,144B|2,097,152B|0B|Disabled|Enabled|12");

  // An administrator (with many groups): the rows of C:\a\b only, and the
  // Set Owner command.
  out = PageAs(admin.name(), "C:\\a\\b\\c");
  EXPECT_EQ(One(out, "text="), "Object: C:\\a\\b\\c") << out;
  EXPECT_EQ(One(out, "menu="), "ok:Se&t Owner...;") << out;
  rows = Lines(out, "row=");
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_EQ(rows[0], "3 %|C:\\a\\b|Default|262,144B|262,144B|8,388,608B|0B|Enabled|Enabled|3");
  EXPECT_EQ(rows[1], "0 %|C:\\a\\b|" + admin_owner + "|0B|0B|6,291,456B|0B|Disabled|Disabled|0");

  // The object itself with entries of its own: the same level, own path.
  out = PageAs(user.name(), "C:\\a");
  rows = Lines(out, "row=");
  ASSERT_EQ(rows.size(), 1u) << out;
  EXPECT_EQ(rows[0], "12 %|C:\\a|Default|262,144B|262,144B|2,097,152B|0B|Disabled|Enabled|12");

  // gvexplorer opens the page of the folder inside the mounted volume, on a
  // screen of 1280 x 1024: the sheet, at the size it opens with, lies within
  // the screen and shows every column of the grid.
  std::string shot = gvsystem::BuildBin() + "/../shellext/screenshots/quota-page.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  std::filesystem::remove(shot);
  std::string screen = Root() + "/screen.json";
  std::ofstream(screen) << R"({"screens": [{"name": "Screen", "x": 0, "y": 0, "width": 1280, "height": 1024, )"
                        << R"("logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  std::string explorer_out;
  EXPECT_EQ(Sh("env GRAVONEL_MACHINE=" + Quote(Root()) + " QT_QPA_PLATFORM=offscreen:configfile=" + Quote(screen) +
                   " ASAN_OPTIONS=detect_leaks=0 " + Quote(gvsystem::BuildBin() + "/gvexplorer") +
                   " --page Quota --print-geometry --screenshot " + Quote(shot) + " " +
                   Quote(MountPoint('C') + "/a/b/c") + " 2>/dev/null",
               &explorer_out),
            0)
      << explorer_out;
  ASSERT_TRUE(std::filesystem::exists(shot)) << explorer_out;
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  std::map<std::string, std::vector<int>> geometry;
  std::istringstream lines(explorer_out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string what, name;
    fields >> what;
    if (what == "view") fields >> name;
    std::vector<int> numbers;
    for (int n; fields >> n;) numbers.push_back(n);
    geometry[what] = numbers;
  }
  ASSERT_EQ(geometry["screen"].size(), 4u) << explorer_out;
  ASSERT_EQ(geometry["sheet"].size(), 4u) << explorer_out;
  ASSERT_EQ(geometry["view"].size(), 2u) << explorer_out;
  const std::vector<int>& sc = geometry["screen"];
  const std::vector<int>& sh = geometry["sheet"];
  EXPECT_EQ(sc[2], 1280) << explorer_out;
  EXPECT_TRUE(sh[0] >= sc[0] && sh[1] >= sc[1] && sh[0] + sh[2] <= sc[0] + sc[2] && sh[1] + sh[3] <= sc[1] + sc[3])
      << explorer_out;
  EXPECT_LE(geometry["view"][1], geometry["view"][0]) << "the grid's columns do not fit: " << explorer_out;
}

// The Object column shows the object's name whole, however long: painted
// as the grid paints it, the cell holds the whole name, and the column
// widened past its start width (that of the User column beside it) for a
// long name only; a short name leaves it as it started.
TEST_F(QuotaPageMachineTest, TheObjectColumnShowsTheWholeName) {
  const struct {
    const char* folder;
    const char* object;
    bool widens;
  } cases[] = {
      {"/projects/engineering/nightly-builds/archive", "C:\\projects\\engineering\\nightly-builds\\archive", true},
      {"/s", "C:\\s", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Sh("mkdir -p " + Quote(MountPoint('C') + c.folder + "/x")), 0);
    ASSERT_EQ(SaveQuota(c.object, nullptr, 1u << 20), 0u);
    shexttest::PageView view = PageHere(std::string(c.object) + "\\x");
    EXPECT_TRUE(view.finished);
    EXPECT_TRUE(view.gridShown);
    ASSERT_EQ(view.rows.size(), 1u) << view.text;
    EXPECT_EQ(view.rows[0][1], c.object);
    for (size_t i = 0; i < view.rows.size(); ++i) EXPECT_TRUE(view.objectWhole[i]) << view.rows[i][1];
    ASSERT_GE(view.columnWidths.size(), 3u);
    EXPECT_EQ(view.columnWidths[1] > view.columnWidths[2], c.widens)
        << c.object << ": " << view.columnWidths[1] << " against " << view.columnWidths[2];
  }
}

TEST_F(QuotaPageMachineTest, AFatVolumeShowsGeneralEntriesAndAStoppedServerTheLongMessage) {
  ASSERT_EQ(Sh("mkdir -p " + Quote(MountPoint('D') + "/fat/x")), 0);
  ASSERT_EQ(SaveQuota("D:\\fat", nullptr, 1u << 20), 0u);
  shexttest::PageView view = PageHere("D:\\fat\\x");
  EXPECT_TRUE(view.finished);
  EXPECT_EQ(view.text, "Object: D:\\fat\\x");
  EXPECT_TRUE(view.gridShown);
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_EQ(view.rows[0][1], "D:\\fat");
  EXPECT_EQ(view.rows[0][2], "Default");
  EXPECT_EQ(view.headerCount, 9);

  // No Set Owner on FAT, even for root.
  shexttest::Extension ext;
  ext.Initialize({"D:\\fat\\x"});
  ShellMenu menu;
  EXPECT_EQ(ext.Menu(&menu), E_FAIL);
  EXPECT_TRUE(menu.items.empty());

  ASSERT_TRUE(GvStopServiceAndWait(service_, 20000));
  view = PageHere("C:\\");
  EXPECT_TRUE(view.finished);
  EXPECT_EQ(view.text, "Object: C:\\\nUnable to retrieve data from server " + computer_ +
                           ".  Either GVServeris not running or the GVDriveris not installed.  Consult the System "
                           "Administrator.");
  EXPECT_FALSE(view.gridShown);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--show-page") return ShowPageMode(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  class QtEnvironment : public ::testing::Environment {
   public:
    void TearDown() override { delete QApplication::instance(); }
  };
  ::testing::AddGlobalTestEnvironment(new QtEnvironment);
  return RUN_ALL_TESTS();
}
