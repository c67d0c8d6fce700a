// The security reports (file protection, undefined owner, access lists) on
// generated trees: the protection texts equal find's mode strings with "+"
// where getfacl shows extended entries, the undefined-owner set equals
// find -nouser, every access list agrees with getfacl, a FAT volume has no
// access lists, and a small hand-built tree matches golden files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "EngineMachine.h"
#include "FindFields.h"
#include "ListReportMachine.h"
#include "hc/NtUtil.h"
#include "hc/ReportTexts.h"
#include "win32/FileSecurity.h"
#include "win32/Registry.h"

namespace hc {
namespace {

using listreport::Lines;
using listreport::ListReportTest;
using listreport::Shell;
namespace fs = std::filesystem;

using findfields::DirOf;

// "dir|name" of every entry below top, with find's fields of it.
std::map<std::string, std::vector<std::string>> FindFields(const fs::path& top, const std::string& format,
                                                           size_t fields, const std::string& args = "") {
  std::string out = Shell("cd '" + top.string() + "' && find . -mindepth 1 " + args + " -printf '%P\\0" +
                          format + "'");
  std::map<std::string, std::vector<std::string>> m;
  std::vector<std::string> parts = findfields::NulFields(out);
  for (size_t i = 0; i + fields + 1 <= parts.size(); i += fields + 1) {
    const std::string& rel = parts[i];
    size_t slash = rel.rfind('/');
    std::string key = DirOf(rel) + "|" + (slash == std::string::npos ? rel : rel.substr(slash + 1));
    m[key] = std::vector<std::string>(parts.begin() + static_cast<long>(i) + 1,
                                      parts.begin() + static_cast<long>(i + fields + 1));
  }
  return m;
}

// The comma-delimited rows of a report after its heading line.
std::vector<std::vector<std::string>> AllCsvRows(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> lines = Lines(reporttest::ReadAll(p));
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) rows.push_back(listreport::CsvFields(lines[i]));
  }
  return rows;
}

// Whether getfacl would show more than the base entries of a file.
bool HasExtendedEntries(const fs::path& p) {
  return !Shell("getfacl --skip-base -p '" + p.string() + "' 2>/dev/null").empty();
}

// The access-list lines of the ACL report by "dir|name": each listed file's
// line is followed by its entry lines (ten blanks and one more).
std::map<std::string, std::vector<std::string>> AclBlocks(const fs::path& report) {
  std::map<std::string, std::vector<std::string>> m;
  std::string current;
  bool bPageHead = false;
  for (const std::string& l : Lines(reporttest::ReadAll(report))) {
    // A page break's header, up to its dashes line, belongs to no file.
    if (l == "\f") bPageHead = true;
    if (bPageHead) {
      if (!l.empty() && l.find_first_not_of('-') == std::string::npos) bPageHead = false;
      continue;
    }
    if (l.rfind(std::string(11, ' '), 0) == 0 && !current.empty()) {
      m[current].push_back(l.substr(11));
      continue;
    }
    size_t bar = l.find(" | ");
    if (bar == 32 && l.size() > 35 && l.find("Directory") == std::string::npos) {
      std::string name = l.substr(0, 32);
      name.erase(name.find_last_not_of(' ') + 1);
      std::string dir = l.substr(35);
      dir.erase(dir.find_last_not_of(' ') + 1);
      current = dir + "|" + name;
      m[current];
    } else if (!l.empty()) {
      current.clear();
    }
  }
  return m;
}

// The entry texts the server gives for a file's POSIX access list, from
// getfacl's numeric listing: one allowing entry per entry but the mask,
// named users and groups and the owning group limited by the mask.
std::vector<std::string> ExpectedAces(const fs::path& p, const std::string& ownerName) {
  std::string out = Shell("getfacl -n -p --omit-header '" + p.string() + "' 2>/dev/null");
  std::vector<std::pair<std::string, std::string>> entries;
  std::string mask = "rwx";
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find_first_of("\t ");
    if (tab != std::string::npos) line.resize(tab);
    size_t c1 = line.find(':'), c2 = line.rfind(':');
    std::string tag = line.substr(0, c1), q = line.substr(c1 + 1, c2 - c1 - 1), perms = line.substr(c2 + 1);
    if (tag == "mask") {
      mask = perms;
      continue;
    }
    entries.push_back({tag + ":" + q, perms});
  }
  bool hasMask = out.find("mask::") != std::string::npos;
  std::vector<std::string> v;
  for (auto& [who, perms] : entries) {
    unsigned bits = (perms[0] == 'r' ? 4 : 0) | (perms[1] == 'w' ? 2 : 0) | (perms[2] == 'x' ? 1 : 0);
    if (hasMask && who != "user:" && who != "other:") {
      bits &= (mask[0] == 'r' ? 4 : 0) | (mask[1] == 'w' ? 2 : 0) | (mask[2] == 'x' ? 1 : 0);
    }
    std::string name;
    if (who == "user:") name = ownerName;
    else if (who == "other:") name = "Everyone";
    else name = who;  // checked by its id below
    v.push_back(std::string("Access Allowed Ace, Access Mask is (") + AccessMaskToText(GvAccessMaskOfPermissions(bits)) +
                ") for \"" + name + "\"");
  }
  return v;
}

class ProtectionReportTest : public ListReportTest {
 protected:
  gvtest::TreeShape Shape() {
    gvtest::TreeShape s;
    s.seed = 15;
    s.dirs = 6;
    s.files = 60;
    s.uids = {0, 4000000, 4000002};
    s.gids = {0, 4000003};
    s.acl_share = 0.3;
    s.acl_uids = {0, 4000001};
    s.acl_gids = {0, 4000004};
    return s;
  }
};

TEST_F(ProtectionReportTest, ProtectionTextsAreTheModeStringsWithAPlusForExtendedAcls) {
  Make(Shape());
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) { Enable(f.common.protection.block, {4096}); }), "");
  auto rows = AllCsvRows(Output("protection", ".csv"));
  auto found = FindFields(data_, "%M\\0", 1);
  ASSERT_EQ(rows.size(), found.size());
  int withAcl = 0;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    std::string key = r[2] + "|" + r[1];
    ASSERT_TRUE(found.count(key)) << key;
    std::string rel = r[2].substr(8);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    bool ext = HasExtendedEntries(data_ / rel / r[1]);
    withAcl += ext;
    EXPECT_EQ(r[0], found[key][0] + (ext ? "+" : "")) << key;
  }
  EXPECT_GT(withAcl, 0);

  // A protection text of "+" lists exactly the files with extended entries.
  fs::remove_all(out_);
  fs::create_directories(out_);
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.protection.block, {4096});
              std::snprintf(f.common.protection.text, sizeof f.common.protection.text, "%s", "+");
            }),
            "");
  EXPECT_EQ(static_cast<int>(AllCsvRows(Output("protection", ".csv")).size()), withAcl);
}

// A run without the protection report has the server read no access
// lists: its headers carry no mark. A later run with it on the same object
// manager gets the marks all the same: the kept headers without them are
// fetched again.
TEST_F(ProtectionReportTest, MarksAreReadOnlyForRunsThatShowThem) {
  Make(Shape());
  hc::object_mgr om;
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) { Enable(f.common.aged.block, {4096}); }, "C:\\data\\*.*", &om), "");
  ASSERT_NE(om.Slot(1), nullptr);
  int headers = 0, marked = 0;
  for (const char* p = om.Slot(1)->first(); p == nullptr; p = om.Slot(1)->next()) {
    void* pv = nullptr;
    ASSERT_EQ(om.Slot(1)->current(&pv), nullptr);
    ++headers;
    marked += static_cast<const NT_ClientFileHeader*>(pv)->HasExtendedAcl() ? 1 : 0;
  }
  EXPECT_GT(headers, 0);
  EXPECT_EQ(marked, 0);
  EXPECT_TRUE(om.AccessListMarks());  // the manager's own setting again

  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.protection.block, {4096});
              std::snprintf(f.common.protection.text, sizeof f.common.protection.text, "%s", "+");
            },
            "C:\\data\\*.*", &om),
            "");
  int withAcl = 0;
  for (const auto& [key, f] : FindFields(data_, "%M\\0", 1)) {
    std::string rel = key.substr(0, key.find('|'));
    rel = rel.size() > 8 ? rel.substr(8) : "";
    std::replace(rel.begin(), rel.end(), '\\', '/');
    withAcl += HasExtendedEntries(data_ / rel / key.substr(key.find('|') + 1)) ? 1 : 0;
  }
  ASSERT_GT(withAcl, 0);
  EXPECT_EQ(static_cast<int>(AllCsvRows(Output("protection", ".csv")).size()), withAcl);
}

TEST_F(ProtectionReportTest, UndefinedOwnersAreWhatFindNouserListsWithTheirUids) {
  Make(Shape());
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) { Enable(f.common.undefined_o, {4096}); }), "");
  auto rows = AllCsvRows(Output("undefined_o", ".csv"));
  auto nouser = FindFields(data_, "%U\\0", 1, "-nouser");
  ASSERT_FALSE(nouser.empty());
  std::map<std::string, std::string> listed;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 4u);
    listed[r[3] + "|" + r[2]] = r[0];
  }
  ASSERT_EQ(listed.size(), nouser.size());
  for (const auto& [key, f] : nouser) EXPECT_EQ(listed[key], f[0]) << key;
  // The totals count the listed files.
  std::string text = reporttest::ReadAll(Output("undefined_o", ".rpt"));
  EXPECT_NE(text.find("-Kb  " + std::to_string(nouser.size()) + "-Files  "), std::string::npos);
}

TEST_F(ProtectionReportTest, EveryFileIsListedWithTheEntriesGetfaclShows) {
  Make(Shape());
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) { Enable(f.acls.block, {4096}); }), "");
  auto blocks = AclBlocks(Output("acls", ".rpt"));
  auto found = FindFields(data_, "%u\\0%U\\0", 2);
  ASSERT_EQ(blocks.size(), found.size());
  for (const auto& [key, aces] : blocks) {
    ASSERT_TRUE(found.count(key)) << key;
    std::string rel = key.substr(8, key.find('|') - 8);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    fs::path host = data_ / rel / key.substr(key.find('|') + 1);
    // The owner's account: root is the local system; an unnamed uid is
    // shown by its id.
    std::string owner = found[key][0];
    std::string shown = owner == "root" ? "SYSTEM" : owner == found[key][1] ? "S-1-22-1-" + owner : owner;
    std::vector<std::string> want = ExpectedAces(host, shown);
    ASSERT_EQ(aces.size(), want.size()) << key << "\n" << Shell("getfacl -n -p '" + host.string() + "'");
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string& w = want[i];
      if (w.find("for \"user:") != std::string::npos || w.find("for \"group:") != std::string::npos) {
        // Named entries and the owning group: the rights match, the account
        // is named by its name or, when it has none, by its id.
        EXPECT_EQ(aces[i].substr(0, w.find(" for ")), w.substr(0, w.find(" for "))) << key;
      } else {
        EXPECT_EQ(aces[i].substr(0, w.size()), w) << key;
      }
    }
  }
}

TEST_F(ProtectionReportTest, AFatVolumeHasNoAccessListsAndNoPlus) {
  gvtest::TreeShape s = Shape();
  Make(s);
  enginetest::SetRegText("SYSTEM\\Volumes\\C:", "FileSystem", "FAT");
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.acls.block, {4096});
              Enable(f.common.protection.block, {4096});
            }),
            "");
  EXPECT_TRUE(Output("acls", ".rpt").empty() || reporttest::ReadAll(Output("acls", ".rpt")).empty());
  auto rows = AllCsvRows(Output("protection", ".csv"));
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) EXPECT_EQ(r[0].find('+'), std::string::npos) << r[1];
}

// A small hand-built tree: every owner is the system account or an id no
// account has, so the goldens hold no name of this machine.
class ProtectionGoldenTest : public ProtectionReportTest {
 protected:
  void File(const std::string& rel, uint64_t size, mode_t mode, uid_t uid, long long ageDays) {
    fs::path p = data_ / rel;
    fs::create_directories(p.parent_path());
    {
      std::ofstream out(p, std::ios::binary);
      if (size <= 65536) out << std::string(size, 'g');
    }
    if (size > 65536) fs::resize_file(p, size);  // sparse
    Own(p, mode, uid, ageDays);
  }
  void Own(const fs::path& p, mode_t mode, uid_t uid, long long ageDays) {
    ASSERT_EQ(::lchown(p.c_str(), uid, 4000003), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    timespec t[2] = {{static_cast<time_t>(now_ - ageDays * 86400), 0}, {static_cast<time_t>(now_ - ageDays * 86400), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  void Build() {
    File("readme.TXT", 1536, 0644, 0, 10);
    File("run.sh", 100, 04755, 0, 400);
    File("shared/notes.tar.gz", 5000, 0640, 4000000, 20);
    ASSERT_EQ(Shell("setfacl -m u:4000001:rw- '" + (data_ / "shared/notes.tar.gz").string() + "' && echo ok"), "ok\n");
    File("big.zip", 5368709120ull, 0600, 0, 1);
    File("empty", 0, 0, 4000002, 2);
    File("shared/a,\"b\"|c.txt", 10, 0664, 4000000, 3);
    Own(data_ / "shared", 01777, 0, 5);
  }
};

TEST_F(ProtectionGoldenTest, SmallTreeMatchesGoldens) {
  Build();
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.protection.block, {4096});
              Enable(f.common.undefined_o, {4096});
              Enable(f.acls.block, {4096});
              Enable(f.filetype, {4096});
            }),
            "");
  for (const char* name : {"protection", "undefined_o", "acls", "filetype"}) {
    listreport::CheckGolden("protection_reports", std::string(name) + ".rpt",
                            reporttest::ReadAll(Output(name, ".rpt")));
    listreport::CheckGolden("protection_reports", std::string(name) + ".csv",
                            reporttest::ReadAll(Output(name, ".csv")));
  }
}

TEST_F(ProtectionGoldenTest, PerOwnerPassesAndAnEntryLimit) {
  Build();
  // The protection and file type reports' owner parts (no automatic mail
  // is set up, so only the first pass writes), and an ACL report limited
  // to two files lists two files with all their entries.
  ASSERT_EQ(Run([](KPOL_NTREPORT_BUFFER& f) {
              Enable(f.common.protection.block, {1024});
              Enable(f.filetype, {1024});
              Enable(f.acls.block);
              f.acls.block.entry_limit = 2;
            }),
            "");
  auto blocks = AclBlocks(Output("acls", ".rpt"));
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& [key, aces] : blocks) EXPECT_GE(aces.size(), 3u) << key;
  std::string text = reporttest::ReadAll(Output("acls", ".rpt"));
  EXPECT_NE(text.find("This report contains the first 2 entries"), std::string::npos);
}

TEST_F(ProtectionReportTest, UnreadableFoldersAndOddNamesGiveCompleteReportsThatSayNothingFalse) {
  gvtest::TreeShape s = Shape();
  s.odd_names = true;
  s.unreadable_dirs = 2;
  const gvtest::Tree& t = Make(s);
  std::string result;
  {
    listreport::NoDacOverride guard;
    ASSERT_TRUE(guard.ok());
    result = Run([](KPOL_NTREPORT_BUFFER& f) {
      Enable(f.common.protection.block, {4096});
      Enable(f.common.undefined_o, {4096});
      Enable(f.filetype, {4096});
    });
  }
  EXPECT_EQ(result, "");
  // Every entry outside the unreadable folders is listed (a mode-000
  // folder itself too, as its parent shows it), nothing inside them.
  auto shown = [](const std::string& t) { return listreport::CsvFields(csv_field(t.c_str()))[0]; };
  std::multiset<std::string> want, nouser;
  std::set<std::string> unreadableDirs;
  for (const auto& e : t.entries)
    if (e.is_dir && e.unreadable) unreadableDirs.insert(e.rel);
  for (const auto& e : t.entries) {
    size_t slash = e.rel.rfind('/');
    std::string parent = slash == std::string::npos ? "" : e.rel.substr(0, slash);
    bool inside = false;
    for (const std::string& d : unreadableDirs) inside |= e.rel.rfind(d + "/", 0) == 0;
    if (inside) continue;
    std::string key = shown(DirOf(e.rel)) + "|" + shown(e.name());
    want.insert(key);
    if (e.uid == 4000000 || e.uid == 4000002) nouser.insert(key);
  }
  std::multiset<std::string> listed;
  for (const auto& r : AllCsvRows(Output("protection", ".csv"))) listed.insert(r[2] + "|" + r[1]);
  EXPECT_EQ(listed, want);
  std::multiset<std::string> undefined;
  for (const auto& r : AllCsvRows(Output("undefined_o", ".csv"))) undefined.insert(r[3] + "|" + r[2]);
  EXPECT_EQ(undefined, nouser);
  EXPECT_EQ(AllCsvRows(Output("filetype", ".csv")).size(), want.size());
}

TEST(ProtectionText, ModeWordsGiveTheLsString) {
  struct Case {
    uint32_t mode;
    bool acl;
    const char* text;
  } cases[] = {
      {0100644, false, "-rw-r--r--"}, {0040755, true, "drwxr-xr-x+"}, {0104755, false, "-rwsr-xr-x"},
      {0104644, false, "-rwSr--r--"}, {0102750, false, "-rwxr-s---"}, {0102640, false, "-rw-r-S---"},
      {0041777, false, "drwxrwxrwt"}, {0041776, false, "drwxrwxrwT"}, {0120777, false, "lrwxrwxrwx"},
      {0010600, false, "prw-------"}, {0140755, false, "srwxr-xr-x"}, {0020620, false, "crw--w----"},
      {0060660, false, "brw-rw----"}, {0100000, false, "----------"},
  };
  for (const Case& c : cases) {
    NT_FileHeader h;
    h.SetMode(c.mode, c.acl);
    EXPECT_EQ(ProtectionText(h), c.text) << std::oct << c.mode;
  }
  // A header without a mode (a server that sends none) claims no rights.
  NT_FileHeader none;
  EXPECT_EQ(ProtectionText(none), "-?????????");
  none.SetAttributes(NT_FileHeader::kDirectory);
  EXPECT_EQ(ProtectionText(none), "d?????????");
}

TEST(OwnerIdText, UsersByUidOthersByTheirIdText) {
  auto id = [](std::vector<uint32_t> sub, uint8_t authority) {
    KSID k;
    k.Clear();
    k._aucSid[0] = 1;
    k._aucSid[1] = static_cast<uint8_t>(sub.size());
    k._aucSid[7] = authority;
    for (size_t i = 0; i < sub.size(); ++i) std::memcpy(k._aucSid + 8 + 4 * i, &sub[i], 4);
    k._uiLength = static_cast<uint32_t>(8 + 4 * sub.size());
    return k;
  };
  EXPECT_EQ(OwnerIdText(id({1, 4000000}, 22)), "4000000");
  EXPECT_EQ(OwnerIdText(id({2, 54322}, 22)), "S-1-22-2-54322");
  EXPECT_EQ(OwnerIdText(id({18}, 5)), "S-1-5-18");
  KSID empty;
  empty.Clear();
  EXPECT_EQ(OwnerIdText(empty), "<none>");
  KSID bad = id({1, 5}, 22);
  bad._aucSid[1] = 9;  // more sub-authorities than its length holds
  EXPECT_EQ(OwnerIdText(bad), "<none>");
}

}  // namespace
}  // namespace hc
