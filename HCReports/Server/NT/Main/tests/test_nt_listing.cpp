// Listings of the in-process NT server against find(1) on the same tree.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "NtServerFixture.h"
#include "nt/Sid.h"
#include "win32/Error.h"
#include "win32/FindExtra.h"

namespace ntsrv {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Names that sort differently with and without regard to case ("_" lies
// between the upper and the lower case letters).
std::string FileName(int i) {
  // The form cycles with i % 6 and the number keeps names unique within a folder: i = 4 gives
  // "Zz0004.log", i = 5 gives "b0005". No two names differ by case alone, so their NTFS order is
  // unambiguous.
  static const char* const kForms[] = {"f%04d.txt", "F%04d.dat", "_u%04d", "a%04d", "Zz%04d.log", "b%04d"};
  char name[32];
  std::snprintf(name, sizeof name, kForms[i % 6], i);
  return name;
}

// dirs x dirs folders below data, each holding `files` files, plus a few
// files owned by a uid without an account.
size_t MakeTree(const fs::path& top, int dirs, int files) {
  // Counts what was really made: folders plus files that could be opened. With dirs = 10 and files
  // = 120 a full tree gives 10 + 100 + 12,000 = 12,110; the caller compares this count with find's
  // and the server's.
  size_t entries = 0;
  fs::create_directories(top);
  for (int a = 0; a < dirs; ++a) {
    char outer[16];
    // Upper-cased, "dir01" sorts before "Dir_00" because '0' is below '_', while plain byte order
    // puts "Dir_00" first. A server reading folders in byte order would hand out other ids.
    std::snprintf(outer, sizeof outer, a % 2 ? "dir%02d" : "Dir_%02d", a);
    fs::create_directory(top / outer);
    ++entries;
    for (int b = 0; b < dirs; ++b) {
      char inner[16];
      std::snprintf(inner, sizeof inner, b % 2 ? "S%02d" : "s_%02d", b);
      fs::path folder = top / outer / inner;
      fs::create_directory(folder);
      ++entries;
      for (int i = 0; i < files; ++i) {
        fs::path file = folder / FileName(i);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        // Sizes run from 0 to 2999 bytes and differ between neighbours, so a size attached to the
        // wrong file shows up. For example a = 1, b = 2, i = 3 gives 131 + 34 + 21 = 186, and the
        // very first file is empty.
        std::string bytes(static_cast<size_t>((a * 131 + b * 17 + i * 7) % 3000), 'x');
        if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) < 0) bytes.clear();
        // With 120 files per folder this picks i = 5 and i = 102. Changing the owner needs root,
        // and the fixture's SetUp skips the test without it. The result is dropped here, so the
        // listing test counts these owners itself.
        if (i % 97 == 5) (void)::fchown(fd, kNoAccountUid, kNoAccountGid);
        ::close(fd);
        ++entries;
      }
    }
  }
  return entries;
}

// One entry as find prints it: type is its letter ('d' for a folder) and the times are seconds
// with a fraction. The birth time stays text because find may print "-" for it, which std::stod
// would throw on.
struct FindEntry {
  char type;
  uint64_t size;
  double written, accessed;
  std::string born;
  uid_t uid;
  gid_t gid;
};

// Maps each path relative to top (%P) to its entry; -mindepth 1 leaves out top itself, which the
// server does not send as a file header either. The eight tab-separated fields must stay in the
// order the parser below reads them.
std::map<std::string, FindEntry> FindListing(const fs::path& top) {
  std::string out = RunCommand("find " + Quote(top.string()) + " -mindepth 1 -printf '%P\\t%y\\t%s\\t%T@\\t%A@\\t%B@\\t%U\\t%G\\n'");
  std::map<std::string, FindEntry> listing;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string x;
    while (std::getline(fields, x, '\t')) f.push_back(x);
    // A line that does not split into eight fields, such as one for a name holding a tab, is
    // dropped. The caller's check of the map size against the number of entries made then fails.
    if (f.size() != 8) continue;
    listing[f[0]] = {f[1][0], std::stoull(f[2]), std::stod(f[3]), std::stod(f[4]), f[5],
                     static_cast<uid_t>(std::stoul(f[6])), static_cast<gid_t>(std::stoul(f[7]))};
  }
  return listing;
}

uint32_t Seconds(double t) { return static_cast<uint32_t>(std::floor(t)); }

// NTFS order for ASCII names: byte order after upper-casing.
bool NtLess(const std::string& a, const std::string& b) {
  // A name that is a prefix of another sorts first. Names that differ by case alone compare equal,
  // and std::sort leaves the order of such a pair open, so test trees must not hold one. The casts
  // matter because toupper is undefined for negative char values.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
  });
}

// The ids a depth-first walk gives when every folder is read in NTFS order.
std::map<std::string, uint32_t> ExpectedIds(const fs::path& top) {
  // Keys are paths below top with '/' between parts. Ids start at 1 because 0 stands for the top
  // of the tree. A folder "d" holding "f", next to a file "z", gives d = 1, d/f = 2, z = 3.
  std::map<std::string, uint32_t> ids;
  uint32_t next = 0;
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& folder,
                                                                       const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end(), NtLess);
    for (const std::string& name : names) {
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      // The id is taken before descending, so a folder's number is lower than those of its
      // contents, and all its contents are numbered before its next sibling.
      ids[rel] = ++next;
      // symlink_status looks at the link itself, so a link to a folder gets an id but is not
      // entered. Following links would never end on a tree with a link back to one of its own
      // parents.
      if (fs::is_directory(fs::symlink_status(folder / name))) walk(folder / name, rel);
    }
  };
  walk(top, "");
  return ids;
}

TEST_F(NtServerTest, ListingEqualsFindWithItsBatchesAndProgress) {
  fs::path top = volume_ / "data";
  // About 12,000 entries keep this test to seconds under the sanitizers;
  // the benchmark lists a tree of 1,000,000 (bench/ntserver).
  size_t entries = MakeTree(top, 10, 120);
  // The full tree has 12,110 entries; the bound fails the test early if most of the files could
  // not be made.
  ASSERT_GT(entries, 12000u);
  RunCommand("find " + Quote(top.string()) + " >/dev/null");  // directory access times settle first
  std::map<std::string, FindEntry> expected = FindListing(top);
  ASSERT_EQ(expected.size(), entries);

  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, "C:\\data\\*.*", &replies), "");
  ASSERT_FALSE(replies.list.empty());
  EXPECT_EQ(replies.LastCode(), 1000);

  // Reply 8 first: the top of the tree, id 0, Windows NT, file system 2.
  ASSERT_EQ(replies.list.front().code, 8);
  ASSERT_EQ(replies.list.front().data.size(), 1036u);
  hc::KOSK_TOPOFTREE top_of_tree;
  // The numbers travel in network byte order, so the record is copied out of the reply and
  // converted before any of them is read.
  std::memcpy(static_cast<void*>(&top_of_tree), replies.list.front().data.data(), sizeof top_of_tree);
  top_of_tree.ConvertNetworkToHostByteOrder();
  EXPECT_EQ(top_of_tree.id, 0u);
  EXPECT_EQ(top_of_tree.os_code, 4u);
  EXPECT_EQ(top_of_tree.fs_code, 2u);
  EXPECT_STREQ(top_of_tree.file_spec, "C:\\data\\");

  // Replies 7 of 68 headers, the last holding the rest.
  std::vector<const Reply*> batches = replies.Of(7);
  // Rounds up: 12,110 entries make (12,110 + 67) / 68 = 179 replies, 178 full ones and a last one
  // with 6 headers. When n is a multiple of 68 the last reply is full too, hence the choice of 68
  // when the remainder is 0.
  size_t n = entries;
  ASSERT_EQ(batches.size(), (n + 67) / 68);
  for (size_t i = 0; i + 1 < batches.size(); ++i) ASSERT_EQ(batches[i]->data.size(), 68u * 476u);
  EXPECT_EQ(batches.back()->data.size(), (n % 68 ? n % 68 : 68) * 476u);

  // A progress text every 250 headers, and the total before the last batch.
  std::vector<std::string> progress = replies.Texts(41);
  std::vector<std::string> wanted;
  // For 12,110 entries this expects 48 texts, from 250 to 12000, and then "12110 Files Gathered".
  // The total is expected only when a partly filled batch remains at the end.
  for (size_t k = 250; k <= n; k += 250) wanted.push_back(std::to_string(k) + " Files Gathered");
  if (n % 68 != 0) wanted.push_back(std::to_string(n) + " Files Gathered");
  EXPECT_EQ(progress, wanted);

  // Every entry as find lists it: name, size (folders 0), times, owner.
  std::vector<Header> headers = HeadersOf(replies);
  ASSERT_EQ(headers.size(), n);
  // Paths are rebuilt from the parent ids. Since at() throws on an unknown id, the walk below also
  // requires each folder's header to arrive before those of its contents.
  std::map<uint32_t, std::string> paths;
  std::map<std::string, uint32_t> expected_ids = ExpectedIds(top);
  size_t without_account = 0;
  for (const Header& h : headers) {
    std::string path = h.parent == 0 ? h.name : paths.at(h.parent) + "/" + h.name;
    paths[h.id] = path;
    auto it = expected.find(path);
    ASSERT_NE(it, expected.end()) << path;
    const FindEntry& e = it->second;
    bool folder = e.type == 'd';
    EXPECT_EQ(h.id, expected_ids.at(path)) << path << ": not in NTFS order";
    EXPECT_EQ((h.attributes & 0x10) != 0, folder) << path;
    // The header's size field has 32 bits, so find's 64-bit size is cut to the same width; find
    // gives folders a size of their own, which the server reports as 0.
    EXPECT_EQ(h.size, folder ? 0u : static_cast<uint32_t>(e.size)) << path;
    EXPECT_EQ(h.written, Seconds(e.written)) << path;
    EXPECT_EQ(h.accessed, Seconds(e.accessed)) << path;
    if (e.born[0] == '-') {
      // This find cannot show birth times: ask statx for the same.
      struct statx sx;
      ASSERT_EQ(statx(AT_FDCWD, (top / path).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx), 0);
      // The mask tells whether the file system supplied a birth time; without this bit stx_btime
      // must not be used.
      if (sx.stx_mask & STATX_BTIME) {
        EXPECT_EQ(h.created, static_cast<uint32_t>(sx.stx_btime.tv_sec)) << path;
      } else {
        EXPECT_EQ(h.created, h.written) << path;  // no birth time kept: the last write stands in
      }
    } else {
      EXPECT_EQ(h.created, Seconds(std::stod(e.born))) << path;
    }
    SID owner = GvUserSid(e.uid);
    SID group = GvGroupSid(e.gid);
    // The lengths must agree before the bytes are compared, because memcmp reads h.owner.size()
    // bytes from the local SID. That is why this check stops the test instead of merely recording
    // a failure.
    ASSERT_EQ(h.owner.size(), RtlLengthSid(&owner)) << path;
    EXPECT_EQ(std::memcmp(h.owner.data(), &owner, h.owner.size()), 0) << path;
    ASSERT_EQ(h.group.size(), RtlLengthSid(&group)) << path;
    EXPECT_EQ(std::memcmp(h.group.data(), &group, h.group.size()), 0) << path;
    if (e.uid == kNoAccountUid) ++without_account;
  }
  // Together with the header count this shows that each entry came exactly once: a repeated path
  // or id would leave fewer entries in the map.
  EXPECT_EQ(paths.size(), expected.size());
  // Makes sure the case of an owner without an account was really met, since MakeTree ignores a
  // failing fchown.
  EXPECT_GT(without_account, 0u);

}

TEST_F(NtServerTest, PatternSelectsEntriesAndFoldersAlike) {
  WriteFile(volume_ / "p" / "a.txt", "1");
  WriteFile(volume_ / "p" / "B.TXT", "22");
  WriteFile(volume_ / "p" / "c.dat", "333");
  WriteFile(volume_ / "p" / "sub" / "inner.txt", "4");
  // WriteFile makes the missing parent folders, so "x.txt" is a folder here whose name happens to
  // match the pattern.
  WriteFile(volume_ / "p" / "x.txt" / "deep.txt", "55");
  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_READ_FILE_SYSTEM, "C:\\p\\*.txt", &replies), "");
  std::vector<std::string> names;
  for (const Header& h : HeadersOf(replies)) names.push_back(h.name);
  // "sub" does not match and is not entered; "x.txt" matches and is.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "B.TXT", "x.txt", "deep.txt"}));
}

TEST_F(NtServerTest, RootFormsAndTheSizeSum) {
  WriteFile(volume_ / "t" / "one", std::string(1000, 'a'));
  WriteFile(volume_ / "t" / "two", std::string(24, 'b'));
  // "C:" is the whole volume with every entry.
  Replies whole;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, "C:", &whole), "");
  ASSERT_FALSE(whole.list.empty());
  hc::KOSK_TOPOFTREE top;
  std::memcpy(static_cast<void*>(&top), whole.list.front().data.data(), sizeof top);
  EXPECT_STREQ(top.file_spec, "C:\\");
  // The three headers are the folder "t" and its two files.
  EXPECT_EQ(HeadersOf(whole).size(), 3u);

  // A root ending with its separator has no pattern: no header, reply 1000.
  Replies none;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, "C:\\t\\", &none), "");
  EXPECT_TRUE(none.Of(7).empty());
  EXPECT_TRUE(none.Of(8).empty());
  EXPECT_EQ(none.LastCode(), 1000);

  // //thishost/C:/t/* names the same folder as C:\t\*.
  Replies remote_form;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, interface_->GetLocalNodeName() + std::string("/C:/t/*"),
                    &remote_form),
            "");
  EXPECT_EQ(HeadersOf(remote_form).size(), 2u);
}

TEST_F(NtServerTest, EmptyPathIsRefusedNotWalked) {
  WriteFile(volume_ / "x" / "y", "z");
  // The second entry is the bare node name with no path after it, which must count as empty and
  // not as the root of a volume.
  for (const std::string& entry : {std::string(""), std::string(interface_->GetLocalNodeName())}) {
    Replies replies;
    std::string error = Request(hc::KCLI_K_READ_ALL_FILES, entry, &replies);
    EXPECT_THAT(error, HasSubstr("Pathname was not specified")) << entry;
    EXPECT_TRUE(replies.Of(7).empty()) << entry;
    EXPECT_EQ(replies.LastCode(), 19) << entry;
  }
}

// The server runs inside the test process and the current directory belongs to the whole process,
// so a walk built on chdir would disturb every relative path used elsewhere.
TEST_F(NtServerTest, TheWalkLeavesTheCurrentDirectoryAlone) {
  WriteFile(volume_ / "w" / "f", "1");
  fs::path before = fs::current_path();
  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, "C:\\w\\*.*", &replies), "");
  EXPECT_EQ(fs::current_path(), before);
}

// Paths that leave the volume, go through a link, or hold names no volume
// can: an error text, nothing listed from outside, nothing changed.
TEST_F(NtServerTest, BadPathsGiveAnErrorTextAndTouchNothingOutside) {
  fs::path outside = dir_.path() / "outside";
  WriteFile(outside / "secret.txt", "s");
  WriteFile(volume_ / "in" / "plain.txt", "p");
  fs::create_directory_symlink(outside, volume_ / "in" / "link");
  fs::create_directory_symlink(outside, volume_ / "hop");

  struct Case {
    std::string entry;
  };
  // In turn: climbing above the volume's root, from the root and from a folder; passing through a
  // link, with and without a pattern; and names or a pattern with control characters or with bytes
  // that UTF-8 cannot contain. The folder "ok" does not exist, yet the request must fail, although
  // a missing folder by itself is no failure for a one-level listing.
  const std::vector<std::string> bad = {
      "C:\\..\\..\\*.*",      "C:\\in\\..\\..\\*.*",  "C:\\hop\\*.*",  "C:\\hop\\",
      "C:\\in\\bad\x01name\\*.*", std::string("C:\\in\\\xff\xfe\\*.*"), "C:\\in\\*\x02",
      "C:\\in\\ok\\\x7f\\*.*",
  };
  for (const std::string& entry : bad) {
    // The full walk answers with replies 7 and the one-level listing with replies 34, so both
    // codes are checked to be absent below.
    for (uint32_t code : {hc::KCLI_K_READ_ALL_FILES, hc::KCLI_K_GET_FILES_IN_DIRECTORY}) {
      Replies replies;
      std::string error = Request(code, entry, &replies);
      EXPECT_FALSE(error.empty()) << code << " " << entry;
      EXPECT_EQ(replies.LastCode(), 19) << code << " " << entry;
      EXPECT_TRUE(replies.Of(7).empty()) << code << " " << entry;
      EXPECT_TRUE(replies.Of(34).empty()) << code << " " << entry;
    }
  }
  // The link inside the tree is listed as what it is and never followed.
  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, "C:\\in\\*.*", &replies), "");
  std::map<std::string, uint32_t> attributes;
  for (const Header& h : HeadersOf(replies)) attributes[h.name] = h.attributes;
  ASSERT_EQ(attributes.size(), 2u);
  // The comparison is for the whole value, so a link to a folder must not carry the directory
  // attribute as well.
  EXPECT_EQ(attributes.at("link"), FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(attributes.count("secret.txt"), 0u);
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

// Folder links at every depth of a walked tree, to a folder outside the
// volume and to one inside it: each is listed as a link, once, and nothing
// below it is listed.
TEST_F(NtServerTest, LinksAtEveryDepthAreListedNotFollowed) {
  fs::path outside = dir_.path() / "outside";
  WriteFile(outside / "secret.txt", "s");
  fs::path top = volume_ / "deep";
  fs::path folder = top;
  std::vector<std::string> links;
  // Each level adds a folder, a file and two links, so four levels give 16 entries. "loop" points
  // at d1, which is the folder itself or one above it, so a walk that followed it would not come
  // to an end.
  for (int depth = 1; depth <= 4; ++depth) {
    folder /= "d" + std::to_string(depth);
    WriteFile(folder / ("f" + std::to_string(depth)), "x");
    fs::create_directory_symlink(outside, folder / "out");
    fs::create_directory_symlink(top / "d1", folder / "loop");
    // lexically_relative works on the text of the path alone. fs::relative would resolve the link
    // and give the path of its target.
    links.push_back((folder / "out").lexically_relative(top).string());
    links.push_back((folder / "loop").lexically_relative(top).string());
  }
  std::map<std::string, uint32_t> expected = ExpectedIds(top);

  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, "C:\\deep\\*.*", &replies), "");
  std::vector<Header> headers = HeadersOf(replies);
  ASSERT_EQ(headers.size(), expected.size());
  std::map<uint32_t, std::string> paths;  // id -> path below top
  std::map<std::string, uint32_t> attributes;
  for (const Header& h : headers) {
    std::string path = h.parent == 0 ? h.name : paths.at(h.parent) + "/" + h.name;
    paths[h.id] = path;
    attributes[path] = h.attributes;
    EXPECT_NE(h.name, "secret.txt");
  }
  // An id the server did not send makes operator[] insert an empty path, which fails the
  // comparison without ending the loop.
  for (const auto& [path, id] : expected) EXPECT_EQ(paths[id], path);
  for (const std::string& link : links) {
    ASSERT_EQ(attributes.count(link), 1u) << link;
    EXPECT_EQ(attributes.at(link), FILE_ATTRIBUTE_REPARSE_POINT) << link;
  }
}

// A walk opens each folder from its parent's descriptor, after the parent
// was read: a folder replaced in between by a link (or a mount) is refused,
// never followed, at every depth; one replaced by a file or removed is
// missing.
TEST_F(NtServerTest, AFolderReplacedAfterItsParentWasReadIsNotFollowed) {
  fs::path outside = dir_.path() / "outside";
  WriteFile(outside / "secret.txt", "s");
  WriteFile(volume_ / "elsewhere" / "inside.txt", "i");
  fs::path mount_point = dir_.path() / "mnt";
  fs::create_directories(mount_point);
  // Mounting can be denied even to root, for example in a container; the "mount" case is then
  // skipped and the others still run.
  bool mounted = ::mount("none", mount_point.c_str(), "tmpfs", 0, "size=1m") == 0;
  // Unmounts on every way out of the test, including a failed ASSERT, and before the fixture's
  // temporary folder is destroyed. MNT_DETACH succeeds even while something on the mount is still
  // open.
  struct Unmount {
    fs::path p;
    bool on;
    ~Unmount() {
      if (on) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{mount_point, mounted};
  if (mounted) WriteFile(mount_point / "mounted.txt", "m");

  // replace puts something new at the victim's old path, and error is the last-error value the
  // child search must then leave.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> replace;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"link outside", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, ERROR_ACCESS_DENIED},
      {"link inside", [&](const fs::path& p) { fs::create_directory_symlink(volume_ / "elsewhere", p); },
       ERROR_ACCESS_DENIED},
      {"mount", [&](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::mount(mount_point.c_str(), p.c_str(), nullptr, MS_BIND, nullptr), 0);
       }, ERROR_ACCESS_DENIED},
      {"file", [&](const fs::path& p) { WriteFile(p, "f"); }, ERROR_PATH_NOT_FOUND},
      {"removed", [](const fs::path&) {}, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    if (std::string(c.what) == "mount" && !mounted) continue;
    for (int depth = 1; depth <= 3; ++depth) {
      SCOPED_TRACE(std::string(c.what) + " at depth " + std::to_string(depth));
      // Each round starts from a fresh tree. The victim's parent is r at depth 1, r/p1 at depth 2
      // and r/p1/p2 at depth 3.
      fs::remove_all(volume_ / "r");
      fs::path parent = volume_ / "r";
      for (int i = 1; i < depth; ++i) parent /= "p" + std::to_string(i);
      WriteFile(parent / "victim" / "own.txt", "o");
      // The searches a walk holds open down to the victim's parent.
      std::vector<HANDLE> searches;
      WIN32_FIND_DATAA data;
      // Every folder on the way down holds a single entry, so the first result of each search is
      // the next folder, and data ends up describing the victim.
      HANDLE h = GvFindFirstEntry("C:\\r\\*.*", &data);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      searches.push_back(h);
      for (int i = 1; i < depth; ++i) {
        // Each search is opened from the handle of the one above it, so the handles stay open
        // together until the end of the round, as in a real walk.
        h = GvFindFirstChildEntry(h, ("p" + std::to_string(i)).c_str(), "*.*", &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        searches.push_back(h);
      }
      EXPECT_STREQ(data.cFileName, "victim");
      EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
      // The folder is moved and not deleted, so it still exists with its own.txt under another
      // name. "removed" needs no further step, which is why its replace does nothing.
      fs::rename(parent / "victim", volume_ / "gone");
      c.replace(parent / "victim");
      // Cleared so that the value read below comes from the child search and not from an earlier
      // call.
      SetLastError(ERROR_SUCCESS);
      HANDLE child = GvFindFirstChildEntry(h, "victim", "*.*", &data);
      EXPECT_EQ(child, INVALID_HANDLE_VALUE) << data.cFileName;
      EXPECT_EQ(GetLastError(), c.error);
      if (child != INVALID_HANDLE_VALUE) GvFindEnd(child);
      for (HANDLE s : searches) EXPECT_TRUE(GvFindEnd(s));
      // The bind mount must go before the next round's remove_all, which would otherwise delete
      // the files of the mounted tmpfs and then fail on the busy mount point.
      if (std::string(c.what) == "mount") ::umount2((parent / "victim").c_str(), MNT_DETACH);
      // Renaming a folder onto one that is not empty fails, so the name "gone" has to be free for
      // the next round.
      fs::remove_all(volume_ / "gone");
    }
  }
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

// Child searches take a name, never a path, and only from a search.
TEST_F(NtServerTest, ChildSearchesRefuseBadNamesAndHandles) {
  WriteFile(volume_ / "c" / "sub" / "f", "f");
  WIN32_FIND_DATAA data;
  HANDLE h = GvFindFirstEntry("C:\\c\\*.*", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    const char* pattern;
    DWORD error;
  };
  // Three kinds of failure are kept apart: a name or pattern that is not a single path component
  // gives ERROR_INVALID_NAME, a pattern that matches nothing gives ERROR_FILE_NOT_FOUND, and a
  // folder that is not there gives ERROR_PATH_NOT_FOUND.
  const Case cases[] = {
      {"..", "*.*", ERROR_INVALID_NAME},        {".", "*.*", ERROR_INVALID_NAME},
      {"sub\\..", "*.*", ERROR_INVALID_NAME}, {"sub/x", "*.*", ERROR_INVALID_NAME},
      {"", "*.*", ERROR_INVALID_NAME},          {"sub", "a\\b", ERROR_INVALID_NAME},
      {"sub", "", ERROR_FILE_NOT_FOUND},        {"sub", "nothing*", ERROR_FILE_NOT_FOUND},
      {"none", "*.*", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GvFindFirstChildEntry(h, c.name, c.pattern, &data), INVALID_HANDLE_VALUE) << c.name << " " << c.pattern;
    EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.pattern;
  }
  // The refusals above must leave the parent search usable, so a valid name still opens from the
  // same handle.
  HANDLE child = GvFindFirstChildEntry(h, "sub", "*.*", &data);
  ASSERT_NE(child, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, "f");
  EXPECT_EQ(GvFindFirstChildEntry(INVALID_HANDLE_VALUE, "sub", "*.*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(GvFindEnd(child));
  EXPECT_TRUE(GvFindEnd(h));
}

TEST_F(NtServerTest, OneLevelListingInSlotsOfThirty) {
  // The names run from n100 to n130, all of one length, so their order is also the numeric order.
  for (int i = 0; i < 31; ++i) WriteFile(volume_ / "l" / ("n" + std::to_string(100 + i)), "");
  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_GET_FILES_IN_DIRECTORY, "C:\\l\\*.*", &replies), "");
  std::vector<const Reply*> slots = replies.Of(34);
  // Each entry takes a slot of 1024 bytes with its name at the start, and a reply holds at most
  // 30: 31 files give one reply of 30,720 bytes and one of 1,024.
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]->data.size(), 30u * 1024u);
  EXPECT_EQ(slots[1]->data.size(), 1024u);
  EXPECT_STREQ(slots[0]->data.c_str(), "n100");
  EXPECT_STREQ(slots[1]->data.c_str(), "n130");
  // A folder that does not exist lists nothing and is no failure.
  Replies missing;
  EXPECT_EQ(Request(hc::KCLI_K_GET_FILES_IN_DIRECTORY, "C:\\nothere\\*.*", &missing), "");
  EXPECT_TRUE(missing.Of(34).empty());
}

TEST_F(NtServerTest, AReplyTheClientRefusesEndsTheWalkWithItsText) {
  // Without the refusal 300 files would come in five replies 7, four of 68 headers and one of 28,
  // so a single one shows that the walk stopped. CollectReply stores a reply before refusing it,
  // so the refused one is counted.
  for (int i = 0; i < 300; ++i) WriteFile(volume_ / "r" / ("f" + std::to_string(i)), "");
  Replies replies;
  replies.refuse_code = 7;
  std::string error = Request(hc::KCLI_K_READ_ALL_FILES, "C:\\r\\*.*", &replies);
  EXPECT_THAT(error, HasSubstr("the client refuses this reply"));
  EXPECT_EQ(replies.Of(7).size(), 1u);  // the walk stops at the first refusal
}

// Calls the name functions directly, so it needs neither the fixture's machine nor root.
TEST(NtNames, OrderAndWildcards) {
  auto cmp = [](const std::string& a, const std::string& b) {
    return GvNtCompareNames(a.data(), a.size(), b.data(), b.size());
  };
  EXPECT_LT(cmp("a", "_"), 0);   // 'A' < '_' once upper-cased
  EXPECT_LT(cmp("B", "c"), 0);
  EXPECT_EQ(cmp("abc", "ABC"), 0);
  EXPECT_LT(cmp("ab", "abc"), 0);
  EXPECT_LT(cmp("\xc3\xa9", "\xc3\x89x"), 0);  // é and É compare alike
  // The patterns follow the DOS rules: "*.*" also matches a name without a dot, "abc.*" also
  // matches plain "abc", and "*." matches names that have no dot. Case is ignored, and "?" before
  // the dot stands for one character, so "ab.txt" does not match "?.txt".
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"README", "*.*", true},   {"a.txt", "*.TXT", true}, {"a.txt", "?.txt", true}, {"ab.txt", "?.txt", false},
      {"abc", "abc.*", true},    {"abc.d", "abc.*", true}, {"README", "*.", true},   {"a.txt", "*.", false},
      {"x", "*", true},          {"abc", "a*c", true},     {"abd", "a*c", false},    {"a.b.c", "*.c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GvNtMatchesPattern(c.name, std::strlen(c.name), c.pattern, std::strlen(c.pattern)), c.match)
        << c.name << " " << c.pattern;
  }
}

}  // namespace
}  // namespace ntsrv

namespace ntsrv {
namespace {

// SetUp makes E: with the "fat" option. Such a volume keeps no owners, so each entry names
// Everyone as its owner and has a group of length 0, which HeadersOf turns into an empty vector.
TEST_F(NtServerTest, FatVolumesNameEveryoneTheOwner) {
  WriteFile(fat_ / "a.txt", "1");
  WriteFile(fat_ / "b" / "c.txt", "22");
  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, "E:\\*.*", &replies), "");
  std::vector<Header> headers = HeadersOf(replies);
  // The headers are a.txt, the folder b and b/c.txt, so the owner is checked for a folder as well
  // as for files.
  ASSERT_EQ(headers.size(), 3u);
  SID everyone = GvEveryoneSid();
  for (const Header& h : headers) {
    ASSERT_EQ(h.owner.size(), RtlLengthSid(&everyone)) << h.name;
    EXPECT_EQ(std::memcmp(h.owner.data(), &everyone, h.owner.size()), 0) << h.name;
    EXPECT_TRUE(h.group.empty()) << h.name;
  }
}

}  // namespace
}  // namespace ntsrv


namespace ntsrv {
namespace {

// Another file system mounted inside a volume: its folder is listed, its
// contents are not, and it cannot be listed by name.
TEST_F(NtServerTest, AnotherMountIsNeverEntered) {
  fs::path point = volume_ / "m" / "other";
  fs::create_directories(point);
  WriteFile(volume_ / "m" / "here.txt", "h");
  if (::mount("none", point.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{point};
  // Written after the mount, so the file lies on the tmpfs and not in the folder beneath it; a
  // walk that crossed into the mount would list it.
  WriteFile(point / "inside.txt", "i");

  Replies replies;
  ASSERT_EQ(Request(hc::KCLI_K_READ_ALL_FILES, "C:\\m\\*.*", &replies), "");
  std::vector<std::string> names;
  for (const Header& h : HeadersOf(replies)) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"here.txt", "other"}));

  Replies inside;
  EXPECT_NE(Request(hc::KCLI_K_GET_FILES_IN_DIRECTORY, "C:\\m\\other\\*.*", &inside), "");
  EXPECT_TRUE(inside.Of(34).empty());
  // The access list request names its file in the request data, ending with a NUL that counts
  // towards the length, while the object entry holds just the volume. It must be refused for a
  // file on the other mount too.
  Replies acl;
  EXPECT_NE(Request(hc::KCLI_K_ACL, "C:\\", &acl, std::string("C:\\m\\other\\inside.txt") + '\0'), "");
}

}  // namespace
}  // namespace ntsrv
