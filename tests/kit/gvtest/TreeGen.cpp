/*
 * Builds a file tree on disk from a seeded shape and returns a list of what it made. One Rng feeds
 * the choices in turn, so adding, dropping or moving a draw changes everything drawn after it.
 * make_tree makes the ordinary directories, then the ones to be locked, then the files, and only
 * then sets directory times and takes away modes, because each step would be undone or blocked by
 * a later one in another order. A failed system call throws with the errno text and leaves the
 * partly built tree in place.
 */
#include "gvtest/TreeGen.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gvtest {
namespace {

// below(n) lies in [0, n) and is 0 for n = 0; unit() scales the top 53 bits to [0, 1). below(0)
// and chance(0) use up no draw, so a feature whose share is 0 does not shift the choices after it.
struct Rng {
  std::mt19937_64 g;
  explicit Rng(std::uint64_t seed) : g(seed) {}
  std::uint64_t below(std::uint64_t n) { return n ? g() % n : 0; }
  double unit() { return double(g() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return p > 0 && unit() < p; }
};

// Reads errno, so call it before anything else can change it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error("TreeGen: " + what + " " + path + ": " + std::strerror(errno));
}

// The bytes of a file are a function of its content key and offset only, so
// a duplicate written from the same key gets the same bytes.
void write_bytes(int fd, std::uint64_t size, std::uint64_t key, const std::string& path) {
  std::vector<unsigned char> buf(std::min<std::uint64_t>(size, 1 << 16));
  // The + 1 matters for key 0, the first ordinary file: from state 0 the xorshift below would
  // yield nothing but zeros. The state runs on across blocks.
  std::uint64_t x = key * 0x9E3779B97F4A7C15ull + 1, done = 0;
  while (done < size) {
    std::size_t n = std::min<std::uint64_t>(buf.size(), size - done);
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      buf[i] = static_cast<unsigned char>(x);
    }
    std::size_t off = 0;
    // write may take fewer bytes than asked, so the loop goes on from off.
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("write", path);
      }
      off += std::size_t(w);
    }
    done += n;
  }
}

// Needs at least one id in acl_uids or acl_gids. With both filled, two of three draws name a user.
// An id drawn twice is entered once, so a file may get fewer names than were drawn; a result looks
// like "u::rw-,g::r--,o::---,u:1000:r--".
void set_acl(const std::string& path, const TreeShape& shape, Rng& rng) {
  std::string text = "u::rw-,g::r--,o::---";
  std::size_t named = 1 + rng.below(3);
  std::unordered_set<std::string> used;
  for (std::size_t i = 0; i < named; ++i) {
    bool user = shape.acl_gids.empty() || (!shape.acl_uids.empty() && rng.below(3) != 0);
    std::string e = user ? "u:" + std::to_string(shape.acl_uids[rng.below(shape.acl_uids.size())])
                         : "g:" + std::to_string(shape.acl_gids[rng.below(shape.acl_gids.size())]);
    if (used.insert(e).second) text += "," + e + (rng.below(2) ? ":r--" : ":rw-");
  }
  acl_t acl = acl_from_text(text.c_str());
  if (!acl) fail("acl_from_text " + text, path);
  // An access list with named entries is valid only with a mask entry, which acl_calc_mask adds.
  if (acl_calc_mask(&acl) != 0 || acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) != 0) {
    // acl_free may change errno, which fail() still has to report.
    int e = errno;
    acl_free(acl);
    errno = e;
    fail("acl_set_file", path);
  }
  acl_free(acl);
}

// Names that together hold every byte 1..255 except '/', and the awkward
// shapes a listing must survive.
std::vector<std::string> odd_names() {
  std::vector<std::string> out;
  std::string all;
  for (int b = 1; b < 256; ++b)
    if (b != '/') all.push_back(static_cast<char>(b));
  // The 254 bytes are cut into pieces of 40, giving seven names, odd0_ to odd6_, the last with 14
  // bytes. The numbered prefix keeps them apart.
  for (std::size_t i = 0, k = 0; i < all.size(); i += 40, ++k)
    out.push_back("odd" + std::to_string(k) + "_" + all.substr(i, 40));
  out.push_back("-rf");
  out.push_back(" leading space");
  out.push_back("trailing dot.");
  out.push_back("trailing space ");
  // 0xff and 0xfe never occur in UTF-8, and 0xc3 lacks the continuation byte it calls for.
  out.push_back("bad utf8 \xff\xfe\xc3(");
  out.push_back("line\nbreak\ttab");
  out.push_back("a,\"b\";c<d>&e'f %s %n $(x) `y`");
  return out;
}

}  // namespace

std::size_t Tree::file_count() const {
  return std::size_t(std::count_if(entries.begin(), entries.end(), [](auto& e) { return !e.is_dir; }));
}
// The root has no entry, so it is not counted.
std::size_t Tree::dir_count() const { return entries.size() - file_count(); }

Tree make_tree(const std::filesystem::path& root, const TreeShape& shape) {
  Rng rng(shape.seed);
  std::filesystem::create_directories(root);
  // With shape.now at 0 the times follow the clock; set it to get the same times on each run.
  const std::time_t now = shape.now ? shape.now : std::time(nullptr);
  const bool own = !shape.uids.empty() || !shape.gids.empty();

  Tree tree;
  tree.root = root;
  // names holds what the folder already contains, so a duplicate can look for a folder where its
  // name is free.
  struct Dir {
    std::string rel;
    std::size_t depth;
    std::size_t entry;  // index in tree.entries; npos for the root
    std::unordered_set<std::string> names;
  };
  std::vector<Dir> dirs;
  dirs.push_back({"", 0, std::size_t(-1), {}});
  auto abs = [&](const std::string& rel) { return (root / rel).string(); };

  auto pick_times = [&](TreeEntry& e) {
    // Future times lie from one day to just under 31 days ahead, with atime equal to mtime.
    if (rng.chance(shape.future_share)) {
      e.mtime.tv_sec = now + 86400 * std::time_t(1 + rng.below(30)) + std::time_t(rng.below(86400));
      e.atime = e.mtime;
      return;
    }
    // A negative age counts as 0, which makes mtime now. Otherwise atime falls between mtime and
    // now, unless the share below puts it 1 second to 30 days before mtime.
    std::uint64_t span = std::uint64_t(std::max(shape.max_age_days, 0)) * 86400;
    e.mtime.tv_sec = now - std::time_t(rng.below(span + 1));
    std::uint64_t since = std::uint64_t(now - e.mtime.tv_sec);
    if (rng.chance(shape.atime_before_mtime_share))
      e.atime.tv_sec = e.mtime.tv_sec - std::time_t(1 + rng.below(86400 * 30));
    else
      e.atime.tv_sec = e.mtime.tv_sec + std::time_t(rng.below(since + 1));
  };
  auto pick_owner = [&](TreeEntry& e) {
    e.uid = shape.uids.empty() ? ::geteuid() : shape.uids[rng.below(shape.uids.size())];
    e.gid = shape.gids.empty() ? ::getegid() : shape.gids[rng.below(shape.gids.size())];
  };
  auto chown_entry = [&](const TreeEntry& e, const std::string& path) {
    // An id of -1 tells lchown to leave that one alone, so a shape with only gids keeps the owner.
    if (own && ::lchown(path.c_str(), shape.uids.empty() ? uid_t(-1) : e.uid,
                        shape.gids.empty() ? gid_t(-1) : e.gid) != 0)
      fail("chown", path);
  };
  auto add_dir = [&](std::size_t parent, const std::string& name, bool unreadable) {
    Dir d;
    d.rel = dirs[parent].rel.empty() ? name : dirs[parent].rel + "/" + name;
    d.depth = dirs[parent].depth + 1;
    dirs[parent].names.insert(name);
    TreeEntry e;
    e.rel = d.rel;
    e.is_dir = true;
    // Anything below an unreadable directory is unreadable too.
    e.unreadable = unreadable || (dirs[parent].entry != std::size_t(-1) && tree.entries[dirs[parent].entry].unreadable);
    pick_times(e);
    pick_owner(e);
    std::string path = abs(d.rel);
    if (::mkdir(path.c_str(), 0755) != 0) fail("mkdir", path);
    chown_entry(e, path);
    d.entry = tree.entries.size();
    tree.entries.push_back(e);
    dirs.push_back(std::move(d));
  };

  for (std::size_t i = 0; i < shape.dirs; ++i) {
    std::size_t parent = 0;
    // Eight tries to find a parent that is not yet at max_depth; after that the root takes the
    // directory.
    for (int tries = 0; tries < 8; ++tries) {
      parent = rng.below(dirs.size());
      if (dirs[parent].depth < shape.max_depth) break;
      parent = 0;
    }
    add_dir(parent, "dir" + std::to_string(i), false);
  }
  // Locked directories come after this index, so rng.below(plain_dirs) picks only the root or an
  // ordinary one.
  const std::size_t plain_dirs = dirs.size();
  std::vector<std::size_t> locked;
  for (std::size_t i = 0; i < shape.unreadable_dirs; ++i) {
    add_dir(0, "locked" + std::to_string(i), true);
    locked.push_back(dirs.size() - 1);
  }

  struct FileInfo {
    std::size_t entry;
    std::size_t dir;
    std::uint64_t key;
  };
  std::vector<FileInfo> originals;  // files a duplicate may repeat

  auto make_file = [&](std::size_t dir, const std::string& name, std::uint64_t size, bool sparse,
                       std::uint64_t key, int dup_of) {
    TreeEntry e;
    e.rel = dirs[dir].rel.empty() ? name : dirs[dir].rel + "/" + name;
    e.size = size;
    e.sparse = sparse;
    e.duplicate_of = dup_of;
    e.unreadable = dirs[dir].entry != std::size_t(-1) && tree.entries[dirs[dir].entry].unreadable;
    pick_times(e);
    pick_owner(e);
    dirs[dir].names.insert(name);
    std::string path = abs(e.rel);
    // O_EXCL makes a name already present an error instead of overwriting it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail("create", path);
    // Sparse files, and all files when write_content is off, get their size from ftruncate alone,
    // as a hole without data blocks.
    if (shape.write_content && !sparse)
      write_bytes(fd, size, key, path);
    else if (size && ::ftruncate(fd, off_t(size)) != 0)
      fail("truncate", path);
    ::close(fd);
    chown_entry(e, path);
    if (rng.chance(shape.acl_share)) {
      set_acl(path, shape, rng);
      e.has_acl = true;
    }
    // Times are set after the content, since writing and truncating change mtime.
    timespec ts[2] = {e.atime, e.mtime};
    if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", path);
    tree.total_bytes += size;
    tree.entries.push_back(e);
    return tree.entries.size() - 1;
  };

  // Counts every file made. Odd names and locked files are made whatever shape.files says, and the
  // last loop fills up the rest: with 64 files, 14 odd names and 2 locked directories, 48 remain.
  std::size_t made = 0;
  if (shape.odd_names) {
    for (const std::string& n : odd_names()) {
      std::size_t dir = rng.below(plain_dirs);
      // Keys starting this high stay apart from those of ordinary files, which use their loop
      // number.
      make_file(dir, n, rng.below(shape.max_size + 1), false, 1'000'000'000 + made, -1);
      ++made;
    }
  }
  for (std::size_t i = 0; i < locked.size(); ++i, ++made)
    make_file(locked[i], "inside.txt", 1 + rng.below(shape.max_size), false, 2'000'000'000 + made, -1);

  for (std::size_t i = 0; made < shape.files; ++i, ++made) {
    // A duplicate keeps its name, so it needs a second folder to go to.
    if (!originals.empty() && plain_dirs > 1 && rng.chance(shape.duplicate_share)) {
      const FileInfo& o = originals[rng.below(originals.size())];
      // A copy, because make_file appends to tree.entries and may move them.
      const TreeEntry src = tree.entries[o.entry];
      const std::string name = src.name();
      std::size_t dir = rng.below(plain_dirs);
      for (int tries = 0; tries < 8 && dirs[dir].names.count(name); ++tries) dir = rng.below(plain_dirs);
      // When no free folder turned up, an ordinary file is made instead. Duplicates never enter
      // originals, so duplicate_of always points to a first copy.
      if (!dirs[dir].names.count(name)) {
        make_file(dir, name, src.size, src.sparse, o.key, int(o.entry));
        continue;
      }
    }
    std::uint64_t size = 1 + rng.below(std::max<std::uint64_t>(shape.max_size, 1));
    bool sparse = false;
    // The sparse share applies to what the zero share leaves: 0.05 and 0.5 make 47.5 % sparse.
    if (rng.chance(shape.zero_share))
      size = 0;
    else if (rng.chance(shape.sparse_share))
      size = shape.sparse_size, sparse = true;
    std::string ext = shape.extensions.empty() ? "" : shape.extensions[rng.below(shape.extensions.size())];
    std::string name = "f" + std::to_string(i) + (ext.empty() ? "" : "." + ext);
    std::size_t dir = rng.below(plain_dirs);
    std::size_t idx = make_file(dir, name, size, sparse, i, -1);
    originals.push_back({idx, dir, i});
  }

  // Directory times last, deepest first, since creating entries changes them.
  for (std::size_t i = dirs.size(); i-- > 1;) {
    // The loop stops before index 0, as the root has no entry to read times from.
    const TreeEntry& e = tree.entries[dirs[i].entry];
    timespec ts[2] = {e.atime, e.mtime};
    std::string path = abs(e.rel);
    if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", path);
  }
  // Modes go last, since without root no file could be made inside a mode-000 directory; chmod
  // leaves the times just set alone.
  for (std::size_t d : locked) {
    std::string path = abs(dirs[d].rel);
    if (::chmod(path.c_str(), 0) != 0) fail("chmod", path);
  }
  return tree;
}

// Parents stand before their contents in entries, so a directory is opened before anything below
// it is reached. Failures of chmod are ignored.
void make_removable(const Tree& tree) {
  for (const TreeEntry& e : tree.entries)
    if (e.is_dir && e.unreadable) ::chmod((tree.root / e.rel).c_str(), 0755);
}

}  // namespace gvtest
