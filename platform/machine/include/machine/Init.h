// "gvmachine init": the options it takes and the making of a machine root
// with its folders, modes, key and registry defaults. Not safe across
// threads (it sets the process's machine root).
#pragma once

#include <string>
#include <vector>

#include "win32/Types.h"

// One volume to configure: --volume C:=DIR[,FAT|NTFS][,cluster=N][,removable].
struct GvVolumeSpec {
  char letter = 'C';      // upper case
  std::string backing;    // absolute host folder; "" for disks/<letter>
  bool fat = false;       // FAT, else NTFS
  DWORD clusterSize = 0;  // 0 for the file system's default
  bool removable = false;
};

// Everything "gvmachine init" was asked to do.
struct GvInitOptions {
  std::string root;      // "" for the default machine root
  std::string computer;  // "" for the host's name; upper case once parsed
  std::vector<GvVolumeSpec> volumes;  // empty for one NTFS volume C:
  std::string adminGroup;  // "" for root's own group (or the one set before)
  bool force = false;
  bool help = false;
};

// The mode of a volume root that init makes: open to every user, as a
// shared disk's root is, each removing only what they own.
constexpr unsigned kGvVolumeRootMode = 01777;

// Default cluster sizes of the two file systems.
constexpr DWORD kGvNtfsClusterSize = 4096;
constexpr DWORD kGvFatClusterSize = 32768;

// The usage text of "gvmachine init".
const char* GvInitUsage();

// Parses the arguments that follow "init". Returns true, or false with
// *error naming what is wrong (unknown option, missing argument, bad volume
// letter, bad cluster size, duplicate letter, over-long computer name...).
bool GvParseInitOptions(const std::vector<std::string>& args, GvInitOptions* options, std::string* error);

// Whether accounts other than root (and the one running this) can reach
// the folder `backing`: true unless a folder above it is closed to them
// (owned by root or this account, no search permission for group and
// others); *why then says so. The folder's own mode does not count: it is
// the volume root's, which may be opened to every user through the mount,
// and users must never reach the backing folder itself (writing there would
// bypass the filter). Parts of the path not made yet count as open.
bool GvBackingReachable(const std::string& backing, std::string* why);

// Makes (or with options.force, makes again) the machine. It writes the
// administrators group (HKLM\SECURITY "AdministratorsGroup": the group
// asked for, else the one an earlier init wrote, else root's own group, so
// root counts as an administrator) and the product's version values. An existing
// machine is refused without force, as is a non-empty folder that holds no
// machine; the data-protection key of an existing machine is always kept (a
// key file that is not 32 bytes is reported as damaged, never replaced).
// Returns true, or false with *error saying what failed; on refusal nothing
// has changed (a backing folder others can reach is refused, see
// GvBackingReachable). *summary gets a one-line account of what was made.
bool GvInitMachine(const GvInitOptions& options, std::string* summary, std::string* error);
