/*
 * Creates or re-creates a machine below one root folder: it parses the command line of init,
 * checks the place, makes the folders and the machine key, and fills the registry.
 * GvParseInitOptions turns the arguments into a GvInitOptions, which GvInitMachine then carries
 * out. CheckPlace comes before any change, MakeFolders before WriteRegistry, and the first failure
 * stops the run. The helpers report failure by returning false with a message in *error.
 * GvBackingReachable is shared with the boot code, so init and boot apply the same rule to backing
 * folders.
 */
#include "machine/Init.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "nt/Machine.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/LanMan.h"
#include "win32/Registry.h"

namespace fs = std::filesystem;

namespace {

// The order matters: WriteRegistry gives both keys GRAVONEL_DIR, but writes the version, product
// type and registered owner values to entry 0 alone.
constexpr char kProductKeys[][32] = {"SOFTWARE\\Corvath\\Gravonel\\2.1", "SOFTWARE\\Corvath\\Gravonel\\2.0"};
constexpr char kVolumesKey[] = "SYSTEM\\Volumes";
// Used both for making a key and for checking one that exists, so another size here would make the
// keys of existing machines count as damaged.
constexpr size_t kMachineKeyBytes = 32;
constexpr char kSecurityKey[] = "SECURITY";
constexpr char kAdministratorsValue[] = "AdministratorsGroup";

// Changes a to z only and leaves other bytes as they are, whatever the locale. It serves computer
// names and the option words of a volume; folder names must not go through it.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Applied to a name given with --computer; the default taken from the host does not pass through
// here.
bool ValidComputerName(const std::string& name, std::string* error) {
  if (name.empty()) {
    *error = "the computer name is empty";
    return false;
  }
  if (name.size() > MAX_COMPUTERNAME_LENGTH) {
    *error = "computer name \"" + name + "\" is longer than 15 characters";
    return false;
  }
  for (char c : name) {
    // The cast matters because isalnum is undefined for negative values, which a plain char holds
    // for bytes above 0x7F.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      *error = "computer name \"" + name + "\" may hold only letters, digits, \"-\" and \"_\"";
      return false;
    }
  }
  return true;
}

// The message is set before the checks so that both failing returns share it. After success *error
// still holds that text, so callers must go by the return value.
bool ParseCluster(const std::string& text, DWORD* size, std::string* error) {
  *error = "bad cluster size \"" + text + "\" (a power of two from 512 to 65536)";
  // At most five digits get through, so the number is 99999 at the most and stoul can neither
  // throw nor overflow.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long n = std::stoul(text);
  // A power of two has a single bit set, so n & (n - 1) clears it to 0: 4096 & 4095 is 0, while
  // 1000 & 999 is 992 and is refused.
  if (n < 512 || n > 65536 || (n & (n - 1)) != 0) return false;
  *size = static_cast<DWORD>(n);
  return true;
}

// Parses "C:=DIR,FAT,cluster=N,removable" (every part after the letter
// optional).
bool ParseVolume(const std::string& arg, GvVolumeSpec* volume, std::string* error) {
  if (arg.size() < 2 || arg[1] != ':' || !std::isalpha(static_cast<unsigned char>(arg[0])) ||
      static_cast<unsigned char>(arg[0]) > 0x7F) {
    *error = "bad volume \"" + arg + "\": it must begin with a drive letter and a colon (C:)";
    return false;
  }
  // Stored in upper case, so that "c:" and "C:" count as the same volume when GvParseInitOptions
  // looks for duplicates.
  volume->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
  std::string rest = arg.substr(2);
  if (!rest.empty() && rest[0] != '=' && rest[0] != ',') {
    *error = "bad volume \"" + arg + "\": \"=\" or \",\" expected after \"" + arg.substr(0, 2) + "\"";
    return false;
  }
  std::vector<std::string> parts;
  size_t start = rest.empty() ? std::string::npos : 1;
  // Part 0 is the backing folder by position. "C:,FAT" has none, so an empty part is put in front
  // and gives "", "FAT"; without it "FAT" would be taken for a folder. "C:=/d,FAT" gives "/d",
  // "FAT", and a bare "C:" gives no parts at all.
  if (!rest.empty() && rest[0] == ',') parts.push_back("");  // no folder given
  while (start != std::string::npos) {
    size_t comma = rest.find(',', start);
    parts.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? std::string::npos : comma + 1;
  }
  bool sawFat = false, sawNtfs = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (i == 0) {
      // An empty folder leaves backing empty, which later selects disks/<letter>. A relative one
      // is resolved against the current directory now, since the registry needs a path that holds
      // for other processes too.
      if (!part.empty()) volume->backing = fs::absolute(part).lexically_normal().string();
      continue;
    }
    std::string upper = Upper(part);
    if (upper == "FAT") {
      sawFat = volume->fat = true;
    } else if (upper == "NTFS") {
      sawNtfs = true;
      volume->fat = false;
    } else if (upper == "REMOVABLE") {
      volume->removable = true;
    } else if (upper.rfind("CLUSTER=", 0) == 0) {
      // The number is cut from the part as typed; 8 is the length of "cluster=". When the option
      // is repeated, the last size wins.
      if (!ParseCluster(part.substr(8), &volume->clusterSize, error)) return false;
    } else {
      *error = "bad volume \"" + arg + "\": unknown option \"" + part + "\"";
      return false;
    }
  }
  // Checked after the loop so that the order of the two words does not matter; otherwise the later
  // one would win silently.
  if (sawFat && sawNtfs) {
    *error = "bad volume \"" + arg + "\": both FAT and NTFS given";
    return false;
  }
  return true;
}

// Takes the argument of an option given as "--opt VALUE" or "--opt=VALUE".
bool TakeValue(const std::vector<std::string>& args, size_t* i, const std::string& option, std::string* value,
               std::string* error) {
  // Expects that IsOption has already matched args[*i]. For the form "--opt VALUE" it moves *i on
  // to the value, so the caller's loop does not read the value as an option of its own.
  const std::string& arg = args[*i];
  if (arg.size() > option.size() && arg[option.size()] == '=') {
    *value = arg.substr(option.size() + 1);
  } else if (*i + 1 < args.size()) {
    *value = args[++*i];
  } else {
    *error = option + " needs an argument";
    return false;
  }
  if (value->empty()) {
    *error = option + " needs a non-empty argument";
    return false;
  }
  return true;
}

// The "=" is part of the prefix tested, so "--root=/m" matches "--root" but "--rooted" does not.
bool IsOption(const std::string& arg, const std::string& option) {
  return arg == option || arg.rfind(option + "=", 0) == 0;
}

// Makes a folder (or takes the one there) with the mode given, owned by root;
// a link or a file in its place is refused.
bool MakeFolder(const fs::path& path, mode_t mode, std::string* error) {
  // EEXIST is no failure here: the open below decides whether what is there is a folder.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    *error = "cannot make " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  // Owner and mode are set through this descriptor, not through the path, so they go to the very
  // folder that passed the O_DIRECTORY and O_NOFOLLOW tests, even if the name is changed
  // meanwhile.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = path.string() + " is not a folder: " + std::strerror(errno);
    return false;
  }
  // fchmod is needed for a new folder as well, because mkdir takes the bits of the umask away from
  // the mode. For a folder that was there, this resets owner and mode on every init.
  bool ok = fchown(fd, 0, 0) == 0 && fchmod(fd, mode) == 0;
  // Saved before close, which may change errno.
  int err = errno;
  close(fd);
  if (!ok) *error = "cannot set owner and mode of " + path.string() + ": " + std::strerror(err);
  return ok;
}

// Checks that an existing key is a regular file of 32 bytes and keeps it
// (mode 0600). A damaged key is reported, never replaced: data sealed with it
// would be lost.
bool KeepMachineKey(const fs::path& file, std::string* error) {
  // O_NONBLOCK keeps the open from hanging when a FIFO stands in the key's place; the S_ISREG test
  // then refuses it.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0;
  int err = errno;
  if (ok && (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kMachineKeyBytes))) {
    *error = file.string() + " is damaged (" +
             (S_ISREG(st.st_mode) ? std::to_string(st.st_size) + " bytes" : std::string("not a file")) + ", " +
             std::to_string(kMachineKeyBytes) + " expected); move it away to make a new key";
    close(fd);
    return false;
  }
  // Reached with ok false when open or fstat failed; err then keeps the errno saved above, and is
  // read anew only if fchmod is what failed.
  ok = ok && fchmod(fd, 0600) == 0;
  if (!ok) err = errno;
  if (fd >= 0) close(fd);
  if (!ok) *error = "cannot keep " + file.string() + ": " + std::strerror(err);
  return ok;
}

// Makes secrets/machine.key with 32 random bytes, unless it is there. The key
// is written whole to a temporary file first and then linked into place, so
// a crash never leaves a short key behind.
bool MakeMachineKey(const fs::path& file, std::string* error) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present. It goes to
  // KeepMachineKey, whose open refuses links.
  if (fs::exists(fs::symlink_status(file, ec))) return KeepMachineKey(file, error);
  fs::path temp = file.string() + ".new";
  // O_TRUNC lets a temporary file left by an interrupted run be used again instead of blocking
  // every later init.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot make " + temp.string() + ": " + std::strerror(errno);
    return false;
  }
  unsigned char key[kMachineKeyBytes];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // collects until the buffer is full. Another failure leaves got short, and nothing is written.
  while (got < sizeof key) {
    ssize_t n = getrandom(key + got, sizeof key - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // fsync comes before the link below, so that the final name is not given to data the kernel has
  // yet to write out.
  bool ok = got == sizeof key && write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && fsync(fd) == 0;
  int err = errno;
  close(fd);
  // The key must not linger on the stack; explicit_bzero is used because a plain memset of a dying
  // buffer may be optimised away.
  explicit_bzero(key, sizeof key);
  // link fails with EEXIST when the name is taken, where rename would replace the file and with it
  // a key that may already be in use.
  if (ok && link(temp.c_str(), file.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  unlink(temp.c_str());
  if (!ok && err == EEXIST) return KeepMachineKey(file, error);  // made meanwhile by another init
  if (!ok) *error = "cannot write " + file.string() + ": " + std::strerror(err);
  return ok;
}

// Root's own (primary) group by name, or "#" and its gid when it has none.
std::string RootGroup() {
  std::vector<char> buffer(1 << 16);
  struct passwd account{};
  struct passwd* user = nullptr;
  gid_t gid = 0;
  if (getpwuid_r(0, &account, buffer.data(), buffer.size(), &user) == 0 && user) gid = user->pw_gid;
  std::vector<char> groupBuffer(1 << 16);
  struct group entry{};
  struct group* found = nullptr;
  if (getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &found) == 0 && found) return found->gr_name;
  return "#" + std::to_string(gid);
}

// The text value of a key below HKEY_LOCAL_MACHINE, "" when it is missing.
std::string ExistingText(const char* path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  // The buffer is zeroed and one byte is held back from the query, so the text stays terminated
  // even if the stored value has no NUL.
  char text[512] = "";
  DWORD size = sizeof text - 1, type = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  // An unreadable value or one that is not REG_SZ gives "" as well, so callers cannot tell it from
  // a missing or an empty one.
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(text, strnlen(text, size)) : "";
}

std::string RegistryError(const std::string& what, LONG rc) {
  const char* text = GvWin32ErrorText(static_cast<DWORD>(rc));
  std::string out = "registry: " + what + ": " + (text ? text : "error " + std::to_string(rc));
  std::string problem = GvRegLastProblem();
  // The extra detail belongs to a damaged registry, so it is added for ERROR_BADDB alone; with
  // other codes it could describe an unrelated earlier problem.
  if (rc == static_cast<LONG>(ERROR_BADDB) && !problem.empty()) out += " (" + problem + ")";
  return out;
}

// Writes values into a key below HKEY_LOCAL_MACHINE, made when missing.
class KeyWriter {
 public:
  // The error string is borrowed and must outlive the writer. A key that cannot be made shows in
  // ok(), and later writes then do nothing.
  KeyWriter(const std::string& path, std::string* error) : path_(path), error_(error) {
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    if (rc != ERROR_SUCCESS) Fail("cannot make " + path, rc);
  }
  ~KeyWriter() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would hold the same handle and close it a second time.
  KeyWriter(const KeyWriter&) = delete;
  KeyWriter& operator=(const KeyWriter&) = delete;

  void Text(const char* name, const std::string& value) {
    // The size counts the closing NUL, as REG_SZ data should.
    Set(name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>(value.size() + 1));
  }
  void Dword(const char* name, DWORD value) { Set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4); }
  bool ok() const { return ok_; }

 private:
  void Set(const char* name, DWORD type, const BYTE* data, DWORD size) {
    // The first failure sticks: later calls are skipped and *error keeps the message of the first.
    // Callers can therefore write a whole row of values and ask ok() once at the end.
    if (!ok_) return;
    LONG rc = RegSetValueExA(key_, name, 0, type, data, size);
    if (rc != ERROR_SUCCESS) Fail("cannot set " + path_ + "\\" + name, rc);
  }
  void Fail(const std::string& what, LONG rc) {
    ok_ = false;
    *error_ = RegistryError(what, rc);
  }

  std::string path_;
  std::string* error_;
  HKEY key_ = nullptr;
  bool ok_ = true;
};

// Removes every volume key, so that the machine has just the volumes asked
// for.
bool ClearVolumes(std::string* error) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVolumesKey, 0, KEY_ALL_ACCESS, &key);
  // No volumes key means there is nothing to remove, as on a new machine.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) {
    *error = RegistryError("cannot open " + std::string(kVolumesKey), rc);
    return false;
  }
  // The names are gathered before anything is deleted, because the index counts the keys still
  // there. Deleting C: at index 0 of C:, D:, E: would move D: to 0, and index 1 would then skip to
  // E:.
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // Set anew on each turn, since the call replaces the buffer size with the length of the name.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  for (const std::string& n : names) {
    rc = RegDeleteKeyA(key, n.c_str());
    if (rc != ERROR_SUCCESS) {
      *error = RegistryError("cannot remove volume " + n, rc);
      break;
    }
  }
  RegCloseKey(key);
  // With no names, rc is still the success of the open; otherwise it is the result of the last
  // delete tried.
  return rc == ERROR_SUCCESS;
}

// Every value asked for is written anew, and the old volume keys go before the new ones are made.
// A failure part way returns at once and does not undo the values already written. The inner
// blocks close each key before the next is opened.
bool WriteRegistry(const GvInitOptions& o, const fs::path& root, const std::vector<GvVolumeSpec>& volumes,
                   const std::string& computer, const std::string& adminGroup, std::string* error) {
  {
    KeyWriter security(kSecurityKey, error);
    security.Text(kAdministratorsValue, adminGroup);
    if (!security.ok()) return false;
  }
  {
    KeyWriter name(kGvComputerNameKey, error);
    name.Text(kGvComputerNameValue, computer);
    if (!name.ok()) return false;
  }
  if (!ClearVolumes(error)) return false;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const GvVolumeSpec& v = volumes[i];
    std::string letter(1, v.letter);
    KeyWriter key(std::string(kVolumesKey) + "\\" + letter + ":", error);
    // The disk number is the position on the command line, not the letter: with C: and then E:, E:
    // becomes \Device\Harddisk1\Partition1.
    key.Text("Device", "\\Device\\Harddisk" + std::to_string(i) + "\\Partition1");
    key.Text("FileSystem", v.fat ? "FAT" : "NTFS");
    // A size of 0 means none was asked for, and the default of the chosen file system is stored
    // instead, so the registry holds the size in use.
    key.Dword("ClusterSize", v.clusterSize ? v.clusterSize : v.fat ? kGvFatClusterSize : kGvNtfsClusterSize);
    key.Text("Backing", v.backing.empty() ? (root / "disks" / letter).string() : v.backing);
    key.Text("MountPoint", (root / "volumes" / letter).string());
    key.Dword("Removable", v.removable ? 1 : 0);
    if (!key.ok()) return false;
  }
  for (const char* path : kProductKeys) {
    KeyWriter product(path, error);
    product.Text("GRAVONEL_DIR", (root / "Program Files" / "Gravonel").string());
    if (!product.ok()) return false;
  }
  // What the About box and the server's properties show; the registered
  // owner and organisation are left as an administrator may have set them.
  KeyWriter product(kProductKeys[0], error);
  product.Text("CurrentVersion", GV_PRODUCT_VERSION);
  product.Text("ReleaseBuild", GV_RELEASE_BUILD);
  product.Text("ProductType", "Server");
  for (const char* name : {"RegisteredOwner", "RegisteredOrganization"}) {
    // Created empty when missing. A text already there is kept, which is how these two survive an
    // init with --force.
    if (ExistingText(kProductKeys[0], name).empty()) product.Text(name, "");
  }
  return product.ok();
}

}  // namespace

// Returns true for the bad case, with the reason in *why; false means that some folder above the
// backing folder is closed to other users. *why is not touched then.
bool GvBackingReachable(const std::string& backing, std::string* why) {
  std::error_code ec;
  fs::path path = fs::absolute(backing, ec).lexically_normal();
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();  // a trailing "/"
  // The part that exists, with its links resolved, and what init would make below it.
  fs::path existing = path;
  while (existing != existing.root_path() && !fs::exists(existing, ec)) existing = existing.parent_path();
  // Links must be resolved before climbing: the parents that count are those of the real folder,
  // not those of a link pointing to it.
  fs::path real = fs::canonical(existing, ec);
  if (ec) real = existing;
  // For /srv/m/disks/C with only /srv/m there, existing is /srv/m and the rest, disks/C, is added
  // to its real path.
  fs::path resolved = existing == path ? real : (real / path.lexically_relative(existing)).lexically_normal();
  // Starts at the parent: the backing folder's own mode does not count, as a volume's root is
  // meant to be open to users. The climb takes in the root folder as its last step.
  for (fs::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    struct stat st;
    // 0011 is the search bit of group and others: 0700 passes, 0755 and 0711 do not. Read
    // permission is ignored, since without search nothing below can be opened by path. The owner
    // must be root or the caller, as another owner could open the folder again. A folder that does
    // not exist yet is passed over.
    if (stat(folder.c_str(), &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 0011) == 0)
      return false;
    if (folder == folder.root_path() || !folder.has_relative_path()) break;
  }
  *why = "the backing folder " + backing +
         " can be reached by other users (no folder above it is closed to them: owned by root, without search "
         "permission for group and others), so they could write to it past the quota filter; give a backing "
         "folder below such a folder, as the machine's own disks/ is";
  return true;
}

namespace {

// Refuses a folder that is not a fresh place for a machine, before anything
// changes.
bool CheckPlace(const GvInitOptions& o, const fs::path& root, const std::vector<GvVolumeSpec>& volumes,
                std::string* error) {
  std::error_code ec;
  fs::path hive = root / "registry" / "HKLM.reg";
  bool exists = fs::exists(fs::symlink_status(hive, ec));
  // From here on, exists implies --force.
  if (exists && !o.force) {
    *error = "a machine already exists at " + root.string() + " (use --force to initialise it again)";
    return false;
  }
  if (!exists && fs::is_directory(root, ec) && !fs::is_empty(root, ec) && !o.force) {
    *error = root.string() + " is not empty and holds no machine (use --force to make one there anyway)";
    return false;
  }
  // The first test follows links and the second does not, so a root that is itself a link to a
  // folder is refused even with --force.
  if (fs::exists(root, ec) && !fs::is_directory(fs::symlink_status(root, ec))) {
    *error = root.string() + " is not a folder";
    return false;
  }
  for (const GvVolumeSpec& v : volumes) {
    if (!v.backing.empty() && fs::exists(v.backing, ec) && !fs::is_directory(v.backing, ec)) {
      *error = "the backing folder of volume " + std::string(1, v.letter) + ": " + v.backing + " is not a folder";
      return false;
    }
    std::string why;
    // Volumes without a backing folder of their own are not checked here: theirs goes below
    // disks/, which MakeFolders closes with mode 0700.
    if (!v.backing.empty() && GvBackingReachable(v.backing, &why)) {
      *error = "volume " + std::string(1, v.letter) + ": " + why;
      return false;
    }
  }
  if (exists) {  // a damaged hive is reported, never written over
    HKEY key = nullptr;
    // A null subkey opens HKEY_LOCAL_MACHINE itself, so any error here concerns the hive as a
    // whole.
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
      *error = RegistryError("cannot read the machine hive", rc);
      return false;
    }
    RegCloseKey(key);
  }
  gid_t adminGid = 0;
  // Without --admin-group there is nothing to look up and the check passes; GvInitMachine chooses
  // the default afterwards.
  DWORD found = o.adminGroup.empty() ? ERROR_SUCCESS : GvFindGroup(o.adminGroup, &adminGid);
  if (found == ERROR_NO_SUCH_GROUP) {
    *error = "no such group \"" + o.adminGroup + "\" for --admin-group (a group name, or \"#\" and a gid)";
    return false;
  }
  if (found != ERROR_SUCCESS) {
    const char* text = GvWin32ErrorText(found);
    *error = "cannot look up the group \"" + o.adminGroup + "\" for --admin-group: " +
             (text ? text : "error " + std::to_string(found));
    return false;
  }
  return true;
}

// Can be run again over an existing machine: the fixed folders get their owner and mode back,
// while backing folders and a key already there keep their contents.
bool MakeFolders(const fs::path& root, const std::vector<GvVolumeSpec>& volumes, std::string* error) {
  std::error_code ec;
  // Makes the missing parents of the root as well, which MakeFolder cannot do, as mkdir makes one
  // level at a time.
  fs::create_directories(root, ec);
  if (ec) {
    *error = "cannot make " + root.string() + ": " + ec.message();
    return false;
  }
  struct Folder {
    const char* path;
    mode_t mode;
  };
  // Parents must stand before their children, since each entry is made by a single mkdir. The
  // empty path is the root itself.
  static constexpr Folder kFolders[] = {
      {"", 0755},
      {"registry", 0755},
      {"SystemRoot", 0755},
      {"SystemRoot/system32", 0755},
      {"SystemRoot/system32/drivers", 0755},
      {"Program Files", 0755},
      {"Program Files/Gravonel", 0755},
      {"Program Files/Gravonel/bin", 0755},
      {"Program Files/Gravonel/output", 0755},
      {"Program Files/Gravonel/tmp", 0755},
      {"disks", 0700},
      {"volumes", 0755},
      {"run", 0755},
      {"run/pipe", 0755},
      {"run/mailslot", 0755},
      {"run/services", 0755},
      {"log", 0755},
      {"secrets", 0700},
  };
  for (const Folder& f : kFolders) {
    if (!MakeFolder(root / f.path, f.mode, error)) return false;
  }
  // A new volume's root is what users see at the top of the drive: like a
  // shared disk's root, everyone may make folders and files there and only
  // their owners (and root) may remove or rename them (mode 1777). The
  // default backing folders stay out of reach below "disks" (mode 0700).
  for (const GvVolumeSpec& v : volumes) {
    std::string letter(1, v.letter);
    if (!MakeFolder(root / "volumes" / letter, 0755, error)) return false;
    if (v.backing.empty()) {
      // An existing backing folder is left as it is, so modes changed by an administrator survive
      // another init.
      if (!fs::exists(root / "disks" / letter, ec) && !MakeFolder(root / "disks" / letter, kGvVolumeRootMode, error))
        return false;
    } else if (!fs::exists(v.backing, ec)) {
      fs::create_directories(v.backing, ec);
      // chmod follows because create_directories applies the umask. It changes the last folder
      // alone; parents made on the way keep their default modes.
      if (ec || chmod(v.backing.c_str(), kGvVolumeRootMode) != 0) {
        *error = "cannot make " + v.backing + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
      }
    }
  }
  // Comes last because the key file needs the secrets folder from the table above.
  return MakeMachineKey(root / "secrets" / "machine.key", error);
}

}  // namespace

const char* GvInitUsage() {
  return "usage: gvmachine init [--root DIR] [--computer NAME] [--admin-group GROUP] [--force]\n"
         "                     [--volume C:=DIR[,FAT|NTFS][,cluster=N][,removable]]...\n"
         "  --root DIR       the machine root (default $GRAVONEL_MACHINE or /var/lib/gravonel)\n"
         "  --computer NAME  the computer name, at most 15 characters (default the host name)\n"
         "  --admin-group GROUP  the group whose members are administrators, a name or #gid\n"
         "                   (default root's own group, or the one an earlier init set)\n"
         "  --volume ARG     a volume; DIR is its backing folder (default disks/<letter>), which\n"
         "                   must lie below a folder closed to other users (root's, mode 0700);\n"
         "                   without --volume the machine has one NTFS volume C:\n"
         "  --force          initialise an existing machine again (its key and other settings stay)\n";
}

// Starts from fresh defaults and stops at the first bad argument, so after false *options may be
// half filled. --help does not end the parsing: a bad argument after it still fails.
bool GvParseInitOptions(const std::vector<std::string>& args, GvInitOptions* options, std::string* error) {
  *options = GvInitOptions{};
  std::set<char> letters;
  bool rootSeen = false, computerSeen = false, groupSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--force") {
      options->force = true;
    } else if (IsOption(arg, "--root")) {
      if (rootSeen) {
        *error = "--root given twice";
        return false;
      }
      rootSeen = true;
      if (!TakeValue(args, &i, "--root", &value, error)) return false;
      // Made absolute at once, so the root does not depend on the directory the process is in
      // later.
      options->root = fs::absolute(value).lexically_normal().string();
    } else if (IsOption(arg, "--computer")) {
      if (computerSeen) {
        *error = "--computer given twice";
        return false;
      }
      computerSeen = true;
      if (!TakeValue(args, &i, "--computer", &value, error)) return false;
      if (!ValidComputerName(value, error)) return false;
      // Names are kept in upper case: "web-1" becomes "WEB-1".
      options->computer = Upper(value);
    } else if (IsOption(arg, "--admin-group")) {
      if (groupSeen) {
        *error = "--admin-group given twice";
        return false;
      }
      groupSeen = true;
      if (!TakeValue(args, &i, "--admin-group", &value, error)) return false;
      options->adminGroup = value;
    } else if (IsOption(arg, "--volume")) {
      if (!TakeValue(args, &i, "--volume", &value, error)) return false;
      GvVolumeSpec volume;
      if (!ParseVolume(value, &volume, error)) return false;
      // insert reports false in second when the letter is already in the set.
      if (!letters.insert(volume.letter).second) {
        *error = "volume " + std::string(1, volume.letter) + ": given twice";
        return false;
      }
      options->volumes.push_back(volume);
    } else if (arg.rfind("-", 0) == 0) {
      *error = "unknown option \"" + arg + "\"";
      return false;
    } else {
      *error = "unexpected argument \"" + arg + "\"";
      return false;
    }
  }
  return true;
}

// Fills in the defaults and runs the steps in their fixed order. *summary is set on success only,
// and a failure after CheckPlace can leave folders or registry values behind.
bool GvInitMachine(const GvInitOptions& options, std::string* summary, std::string* error) {
  if (geteuid() != 0) {
    *error = "must run as root (the machine's registry and folders belong to root)";
    return false;
  }
  fs::path root = options.root.empty() ? GvMachineRoot() : fs::path(options.root);
  std::vector<GvVolumeSpec> volumes = options.volumes;
  if (volumes.empty()) volumes.push_back(GvVolumeSpec{});
  std::string computer = options.computer.empty() ? GvHostComputerName() : options.computer;
  // Set before CheckPlace, which already opens the registry to test an existing hive.
  GvSetMachineRoot(root);
  if (!CheckPlace(options, root, volumes, error)) return false;
  std::string adminGroup = options.adminGroup;
  // Has to be read before WriteRegistry stores the new value. Without --force there is no earlier
  // machine to read from, as CheckPlace would have refused it. The order of choice is the option,
  // the earlier setting, then root's group.
  if (adminGroup.empty() && options.force) adminGroup = ExistingText(kSecurityKey, kAdministratorsValue);
  if (adminGroup.empty()) adminGroup = RootGroup();
  if (!MakeFolders(root, volumes, error)) return false;
  if (!WriteRegistry(options, root, volumes, computer, adminGroup, error)) return false;
  *summary = "machine at " + root.string() + ": computer " + computer + ", volumes";
  for (const GvVolumeSpec& v : volumes) *summary += std::string(" ") + v.letter + ": (" + (v.fat ? "FAT" : "NTFS") + ")";
  *summary += ", administrators group " + adminGroup;
  return true;
}
