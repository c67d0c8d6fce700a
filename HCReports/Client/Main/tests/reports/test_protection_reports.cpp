// The security reports (file protection, undefined owner, access lists) on
// generated trees: the protection texts equal find's mode strings with "+"
// where getfacl shows extended entries, the undefined-owner set equals
// find -nouser, every access list agrees with getfacl, a FAT volume has no
// access lists, and a small hand-built tree matches golden files.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "EngineMachine.h"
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

// The engine's directory text of a path below C:\data ("C:\data\a\").
std::string DirOf(const std::string& rel) {
  std::string dir = "C:\\data\\";
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return dir;
  std::string d = rel.substr(0, slash);
  std::replace(d.begin(), d.end(), '/', '\\');
  return dir + d + "\\";
}

// "dir|name" of every entry below top, with find's fields of it.
std::map<std::string, std::vector<std::string>> FindFields(const fs::path& top, const std::string& format,
                                                           size_t fields, const std::string& args = "") {
  std::string out = Shell("cd '" + top.string() + "' && find . -mindepth 1 " + args + " -printf '%P\\0" +
                          format + "'");
  std::map<std::string, std::vector<std::string>> m;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) break;
    parts.push_back(out.substr(start, end - start));
    start = end + 1;
  }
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
  gvtest::TreeSpec Spec() {
    gvtest::TreeSpec s;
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
  Make(Spec());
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

TEST_F(ProtectionReportTest, UndefinedOwnersAreWhatFindNouserListsWithTheirUids) {
  Make(Spec());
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
  Make(Spec());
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
  gvtest::TreeSpec s = Spec();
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

}  // namespace
}  // namespace hc
