// A deterministic generator of file trees for tests and benchmarks.
//
// make_tree() fills an empty folder with directories and files chosen from a
// seed: sizes (sparse when asked, so a 5 GiB file costs no disk), modification
// and access times set with utimensat, owners and groups set with chown
// (unmapped uids included), extended POSIX access lists, repeated names and
// sizes in other folders, many extensions, and odd names holding every legal
// byte. The same shape and seed give the same tree and the same list back.
//
// Owners, groups and access lists need root (or CAP_CHOWN/CAP_FOWNER); without
// them make_tree throws, so tests that ask for them should skip first.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace gvtest {

struct TreeShape {
  std::uint64_t seed = 1;
  std::size_t dirs = 8;    // directories below the root
  std::size_t files = 64;  // regular files (odd names and duplicates included)
  std::size_t max_depth = 4;  // directories nest at most this deep (root is 0)

  // Sizes of ordinary files: uniform in [1, max_size]; zero_share of them are
  // empty. sparse_share of them get sparse_size bytes of apparent size.
  std::uint64_t max_size = 16 * 1024;
  double zero_share = 0.05;
  double sparse_share = 0.0;
  std::uint64_t sparse_size = 5ull << 30;
  // true: write seeded bytes (duplicates get identical bytes); false: every
  // file is only truncated to its size (no disk used; fast for big trees).
  bool write_content = true;

  // Times: uniformly spread over the max_age_days before now; future_share of
  // the files are dated 1..30 days after now instead. Directories get times
  // too (set last, so adding files does not change them). atime is never
  // before mtime unless atime_before_mtime_share says so.
  std::time_t now = 0;  // 0: the current time
  int max_age_days = 400;
  double future_share = 0.0;
  double atime_before_mtime_share = 0.0;

  // Owners and groups drawn per entry; empty leaves what the process creates.
  std::vector<uid_t> uids;
  std::vector<gid_t> gids;

  // acl_share of the files get an access list naming 1..3 of acl_uids (user
  // entries) and acl_gids (group entries) besides the base entries.
  double acl_share = 0.0;
  std::vector<uid_t> acl_uids = {1000, 1001, 4000001};
  std::vector<gid_t> acl_gids = {100};

  // duplicate_share of the files repeat the name and size (and bytes) of an
  // earlier file in another directory.
  double duplicate_share = 0.1;
  std::vector<std::string> extensions = {
      "txt", "doc", "xls", "jpg", "png", "mp3", "zip", "tar.gz", "c",   "h",
      "cpp", "log", "tmp", "bak", "pdf", "html", "TXT", "Doc", "",   "a.b.c"};

  // Add files whose names together hold every byte 1..255 except '/', plus
  // names with a leading dash or space, a trailing dot or space, and invalid
  // UTF-8. They count in `files`.
  bool odd_names = false;
  // Directories left with mode 000 (with a file inside, listed as unreadable).
  std::size_t unreadable_dirs = 0;
};

struct TreeEntry {
  std::string rel;  // path below the root, '/'-separated, raw bytes
  bool is_dir = false;
  std::uint64_t size = 0;  // apparent size (0 for directories)
  bool sparse = false;
  timespec mtime{};
  timespec atime{};
  uid_t uid = 0;
  gid_t gid = 0;
  bool has_acl = false;
  bool unreadable = false;  // a mode-000 directory, or anything below one
  int duplicate_of = -1;    // index of the entry whose name, size and bytes it repeats
  std::string name() const { return rel.substr(rel.rfind('/') + 1); }
};

struct Tree {
  std::filesystem::path root;
  std::vector<TreeEntry> entries;  // directories before what they hold
  std::uint64_t total_bytes = 0;   // sum of the files' apparent sizes
  std::size_t file_count() const;
  std::size_t dir_count() const;
};

// Builds the tree below `root` (created if missing; should be empty).
Tree make_tree(const std::filesystem::path& root, const TreeShape& shape);

// Gives back search rights to the unreadable directories so the tree can be
// removed; TempDir's removal cannot pass a mode-000 folder as non-root.
void make_removable(const Tree& tree);

}  // namespace gvtest
