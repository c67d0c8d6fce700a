/*
 * Drives the registry calls against hive files on disk, together with the computer name, DOS
 * device and environment calls. The tests mostly write through Create, SetText and SetDword, then
 * check the outcome through further calls or by reading the hive file's text. The two hives are
 * kept apart: HKLM is a file under the machine root, HKCU one in the user's config folder. Forked
 * children play the part of other programs, so what this process has cached can be compared with a
 * file that changed behind it. Where the machine hive must hold given text, the test writes the
 * file itself and expects the next call to notice.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>

#include "MachineFixture.h"
#include "win32/ComputerName.h"
#include "win32/DosDevice.h"
#include "win32/Environment.h"
#include "win32/Registry.h"
#include "gvtest/Sanitizer.h"

namespace {

// CreateSetQueryEnumerateDelete opens this path again in other letter case and deletes its last
// part, "2.1", by that name from the parent, so a change here has to be carried over there.
constexpr char kProduct[] = "SOFTWARE\\Corvath\\Gravonel\\2.1";

// The stored size counts the terminator: "/opt/gv" has 7 characters and is kept as 8 bytes, which
// the size checks below rely on. A null or empty name addresses the key's default value.
LONG SetText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// The data is the DWORD's own bytes in memory, so the size is 4 whatever the number.
LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Reads a text value of a key below HKLM; "" when it cannot.
std::string ReadText(HKEY root, const char* path, const char* name) {
  // Opens the path anew on each call instead of taking a handle, so a test can use it to see what
  // a fresh reader would get.
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  // Zero-filled, so a value stored without a terminator still ends properly as long as it is
  // shorter than the buffer.
  char buf[512] = {};
  DWORD size = sizeof buf;
  LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(key);
  // Failures come back as marker texts, "<no key>" above or "<error N>" here, so a failed
  // comparison prints the cause instead of an empty string.
  return rc == ERROR_SUCCESS ? std::string(buf) : "<error " + std::to_string(rc) + ">";
}

// Uses EXPECT because ASSERT can only return from a function without a result. After a failure the
// caller therefore goes on with whatever is in key, null at first. The caller owns the handle and
// closes it.
HKEY Create(HKEY root, const char* path, DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            disposition),
            ERROR_SUCCESS)
      << path;
  return key;
}

// Runs body in a child process; returns its exit status.
template <typename F>
int InChild(F body) {
  // The child starts with a copy of this process's memory, including open key handles and anything
  // already cached from the hive. Expectations that fail in the child would not reach the parent's
  // test result, so body must report by its return value, which has to fit in 0 to 255.
  pid_t pid = fork();
  // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
  // which would otherwise print the test output twice.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal number, as a shell does: signal 11
  // becomes 139, which none of the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

using Registry = RootMachineTest;
using RegistryAsUser = MachineTest;

TEST_F(Registry, CreateSetQueryEnumerateDelete) {
  DWORD disposition = 0;
  HKEY key = Create(HKEY_LOCAL_MACHINE, kProduct, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetText(key, "GRAVONEL_DIR", "/opt/gv"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "Count", 42), ERROR_SUCCESS);
  // A null name here and the empty name read back further down must lead to the same default
  // value.
  ASSERT_EQ(SetText(key, nullptr, "default"), ERROR_SUCCESS);

  // The same path in other letter case has to open the existing key, not make a second one beside
  // it.
  HKEY again = Create(HKEY_LOCAL_MACHINE, "software\\corvath\\GRAVONEL\\2.1", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);

  // Size query, exact read, short buffer.
  DWORD type = 0, size = 0;
  // With no data buffer the call succeeds and only reports type and size. The 8 bytes are
  // "/opt/gv" plus its terminator.
  EXPECT_EQ(RegQueryValueExA(key, "gravonel_dir", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u);
  char small[4];
  size = sizeof small;
  // Four bytes cannot hold the value, so size is set to the 8 that are needed and a caller can
  // retry with the right buffer.
  EXPECT_EQ(RegQueryValueExA(key, "GRAVONEL_DIR", nullptr, &type, reinterpret_cast<LPBYTE>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  DWORD count = 0;
  size = sizeof count;
  EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, &type, reinterpret_cast<LPBYTE>(&count), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(count, 42u);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, ""), "default");
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // A data buffer without a size leaves the call no way to know how much it may write, so it is
  // refused, while the line above, with neither, is a plain test for existence.
  EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, nullptr, reinterpret_cast<LPBYTE>(&count), nullptr),
            ERROR_INVALID_PARAMETER);

  // Values in the order they were made; short name and data buffers.
  char name[64];
  DWORD nameSize = sizeof name;
  // Index 1 is the second value made. The returned length leaves out the terminator, so "Count"
  // gives 5.
  EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Count");
  EXPECT_EQ(nameSize, 5u);
  // The size passed in must have room for the terminator as well: "Count" needs 6, so 5 is too
  // short by one.
  nameSize = 5;
  EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  nameSize = sizeof name;
  // Here the name fits and only the data is short, and the size needed is again reported as 8.
  size = 2;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, reinterpret_cast<LPBYTE>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  nameSize = sizeof name;
  // Three values were set, at indexes 0 to 2, so 3 is the first index past the end.
  EXPECT_EQ(RegEnumValueA(key, 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // Subkeys in name order without regard to case.
  HKEY parent = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath\\Gravonel");
  // "2.0" is made after "2.1" but must be listed before it, which shows that subkeys, unlike
  // values, do not keep the order they were made in.
  RegCloseKey(Create(parent, "2.0"));
  RegCloseKey(Create(parent, "Alpha"));
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    // The call replaces nameSize with the length it found, so it must be set again before each
    // round.
    nameSize = sizeof name;
    LONG rc = RegEnumKeyExA(parent, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"2.0", "2.1", "Alpha"}));

  // A key with subkeys is refused; a deleted key's handle reports it.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(key, "Count"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "Count"), ERROR_FILE_NOT_FOUND);
  // The handle key still refers to this key while it is deleted. Deletion goes through, and the
  // calls below show what the handle is worth afterwards.
  EXPECT_EQ(RegDeleteKeyA(parent, "2.1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(parent, "2.1"), ERROR_FILE_NOT_FOUND);
  // The handle stays valid as a handle but every use must say that the key is gone, instead of
  // reading old data or bringing the key back by a write.
  EXPECT_EQ(RegQueryValueExA(key, "GRAVONEL_DIR", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetText(key, "X", "y"), ERROR_KEY_DELETED);
  // Even the handle of a deleted key has to be closed, and closing it succeeds.
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
  // A handle that was closed is no longer known, so a second close is an error. The predefined
  // roots are not opened by anyone, and closing one succeeds.
  EXPECT_EQ(RegCloseKey(parent), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Registry, RefusedArguments) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // A failed open leaves no handle behind.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
  // The number was never handed out as a handle, so it must be looked up and refused, not used as
  // a pointer.
  EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "A", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  // An empty subkey name would mean the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);

  HKEY readOnly = nullptr;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"));
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
  // The test may change HKLM, so this refusal comes from the rights the handle was opened with and
  // not from the user.
  EXPECT_EQ(SetText(readOnly, "v", "x"), ERROR_ACCESS_DENIED);
  DWORD three = 3;
  // A REG_DWORD of 2 bytes is malformed. The handle is read-only too, and getting
  // ERROR_INVALID_PARAMETER shows that the data is checked before the access right.
  EXPECT_EQ(RegSetValueExA(readOnly, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), 2),
            ERROR_INVALID_PARAMETER);
  // The hive is stored as text in lines, and a line break inside a value name would split its
  // line.
  EXPECT_EQ(SetText(HKEY_LOCAL_MACHINE, "bad\nname", "x"), ERROR_INVALID_PARAMETER);
  RegCloseKey(readOnly);
}

TEST_F(Registry, ClassesRootIsMachineSoftwareClasses) {
  char name[261];
  DWORD nameSize = sizeof name;
  // HKEY_CLASSES_ROOT can be used before anything was written: it lists as empty and does not fail
  // for want of a key.
  EXPECT_EQ(RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  HKEY txt = Create(HKEY_CLASSES_ROOT, ".txt");
  ASSERT_EQ(SetText(txt, "", "Text Document"), ERROR_SUCCESS);
  RegCloseKey(txt);
  // Written through one root and read through the other, so both must reach the same stored key
  // and not a copy.
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.txt", ""), "Text Document");
  nameSize = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, ".txt");
}

TEST_F(Registry, CurrentUserLivesInTheUsersConfigFolder) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Corvath\\Gravonel\\2.1\\Templates");
  ASSERT_EQ(SetText(key, "Template_Name", "one;two;"), ERROR_SUCCESS);
  RegCloseKey(key);
  std::string file = (dir_.path() / "config/gravonel/HKCU.reg").string();
  EXPECT_EQ(GvRegUserHivePath(), file);
  // Looks into the file itself, since reading through the calls alone would not show where the key
  // was stored.
  EXPECT_NE(ReadWholeFile(file).find("[HKEY_CURRENT_USER\\Software\\Corvath\\Gravonel\\2.1\\Templates]"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Only the owner may read or write the user's hive, unlike the machine hive, which is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(GvRegMachineHivePath().c_str(), &st), -1);  // HKLM untouched
}

TEST_F(Registry, ValueWrittenByOneProcessIsReadByAnother) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kProduct);
  ASSERT_EQ(SetText(key, "ServerLogging", "disabled"), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, "ServerLogging"), "disabled");  // cached now
  // The child writes through the handle it inherited. Its memory is separate from this process's,
  // so the parent can learn of the change only from the file.
  int status = InChild([&] { return SetText(key, "ServerLogging", "enabled") == ERROR_SUCCESS ? 0 : 1; });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, "ServerLogging"), "enabled");
  // This child is forked after the parent's reread and opens the key for itself.
  status = InChild([] { return ReadText(HKEY_LOCAL_MACHINE, kProduct, "ServerLogging") == "enabled" ? 0 : 1; });
  EXPECT_EQ(status, 0);
  RegCloseKey(key);
}

TEST_F(Registry, ReaderSeesChangesMadeWithinOneClockTick) {
  // Another process changes the value twice: the second file may get the
  // inode number of the one this process read, and the same size. Giving it
  // the old time stamp stands for both changes falling in one tick of the
  // file system's clock; the reader must still see the change.
  HKEY key = Create(HKEY_LOCAL_MACHINE, kProduct);
  ASSERT_EQ(SetText(key, "State", "state0"), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, "State"), "state0");  // cached now
  std::string file = GvRegMachineHivePath();
  // Taken before the child writes, so that these times can be put on the file afterwards.
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  int status = InChild([&] {
    return SetText(key, "State", "state1") == ERROR_SUCCESS && SetText(key, "State", "state2") == ERROR_SUCCESS ? 0
                                                                                                              : 1;
  });
  ASSERT_EQ(status, 0);
  // Puts back access and modification time, in the order utimensat expects. The change time cannot
  // be set this way and moves on to the moment of the call.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // "state0", "state1" and "state2" have equal length, so neither size nor modification time tells
  // this reader that its cached copy is old.
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, "State"), "state2");
  RegCloseKey(key);
}

TEST_F(Registry, EightProcessesWritingIntoOneKeyLoseNothing) {
  // ThreadSanitizer sees nothing between processes: under it a quarter of
  // the values keeps the in-process part of every write.
  constexpr int kProcesses = 8, kValues = gvtest::kThreadSanitizer ? 50 : 200;
  // 1,600 synced replacements: on a memory file system when there is one, so
  // the test measures the locking rather than the disk.
  std::unique_ptr<gvtest::TempDir> fast;
  // Only a writable /dev/shm is used; otherwise fast stays null and the test runs in the fixture's
  // own machine root.
  if (access("/dev/shm", W_OK) == 0) {
    const char* before = std::getenv("GV_TEST_TMP");
    // Copied because setenv may change or free the text that getenv pointed to.
    std::string saved = before ? before : "";
    setenv("GV_TEST_TMP", "/dev/shm", 1);
    // The variable is switched only around this constructor and then put back, or removed if it
    // was not set before. The folder belongs to fast, which lives until the test ends and so
    // outlasts all the children.
    fast = std::make_unique<gvtest::TempDir>("gvreg");
    if (before) {
      setenv("GV_TEST_TMP", saved.c_str(), 1);
    } else {
      unsetenv("GV_TEST_TMP");
    }
    // Must come before the key is made and before the forks, so that parent and children work on
    // the same hive.
    GvSetMachineRoot(fast->path());
  }
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SYSTEM\\Busy"));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      HKEY key = nullptr;
      // Each child opens its own handle, asking only for the right to set values. Exit code 2
      // means the open failed and 3 that a write did.
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Busy", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) _exit(2);
      for (int v = 0; v < kValues; ++v) {
        std::string name = "p" + std::to_string(p) + "v" + std::to_string(v);
        // The number repeats what the name says, so a mix-up between writers shows: process 3,
        // value 17 is "p3v17" with 3017. kValues must stay at or below 1000 to keep the numbers
        // distinct.
        if (SetDword(key, name.c_str(), static_cast<DWORD>(p * 1000 + v)) != ERROR_SUCCESS) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // Every child has to be finished before the count below, and each must have left by itself with
  // 0.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Busy", 0, KEY_READ, &key), ERROR_SUCCESS);
  std::set<std::string> seen;
  for (DWORD i = 0;; ++i) {
    char name[32];
    // Both sizes are replaced by the call and must be set afresh for each value.
    DWORD nameSize = sizeof name, value = 0, size = sizeof value;
    LONG rc = RegEnumValueA(key, i, name, &nameSize, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    int p = 0, v = 0;
    // The writers interleave, so the position of a value says nothing; its name is taken apart to
    // work out the number it should hold.
    ASSERT_EQ(std::sscanf(name, "p%dv%d", &p, &v), 2);
    EXPECT_EQ(value, static_cast<DWORD>(p * 1000 + v));
    seen.insert(name);
  }
  // A write that started from an old copy of the hive would drop another process's values and make
  // this smaller than 1600, or 400 under ThreadSanitizer.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kValues));
  RegCloseKey(key);
}

TEST_F(Registry, DamagedHiveIsReportedAndNeverOverwritten) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  struct Case {
    const char* what;
    std::string text;
    int line;
  } cases[] = {
      {"bad header", "Windows Registry Editor Version 4.00\n\n[HKEY_LOCAL_MACHINE\\A]\n", 1},
      {"unterminated string", header + "[HKEY_LOCAL_MACHINE\\A]\n\"ok\"=\"fine\"\n\"v\"=\"abc\n", 5},
      {"bad hex", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:0g\n", 4},
      {"value before any key", header + "\"v\"=dword:00000001\n", 3},
      {"bad dword", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:xyz\n", 4},
  };
  for (const Case& c : cases) {
    std::string file = GvRegMachineHivePath();
    // The file is replaced while the process runs, so each case also relies on the next call
    // noticing the new content.
    WriteWholeFile(file, c.text);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key), ERROR_BADDB) << c.what;
    // Fetched right after the failed open, so that the message belongs to it and not to a later
    // call.
    std::string problem = GvRegLastProblem();
    EXPECT_NE(problem.find(file + " line " + std::to_string(c.line) + ": "), std::string::npos)
        << c.what << ": " << problem;
    // Setting, creating and deleting must all stop at the damaged file. A write that took it for
    // an empty hive would replace everything that could still be rescued by hand.
    EXPECT_EQ(SetText(HKEY_LOCAL_MACHINE, "v", "x"), ERROR_BADDB) << c.what;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BADDB)
        << c.what;
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A"), ERROR_BADDB) << c.what;
    EXPECT_EQ(ReadWholeFile(file), c.text) << c.what;
    // The temporary file beside the hive must not be left behind, or not even begun, when a change
    // is refused.
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp")) << c.what;
  }
}

// A hive the registry wrote that was later cut short or had bytes changed
// outside it (a full disk, a bad block, an editor) still parses line by
// line; its check line tells the damage, so it is refused, never read as
// a smaller or different hive.
TEST_F(Registry, WrittenHiveCutShortOrChangedIsRefusedAsDamaged) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kProduct);
  ASSERT_EQ(SetText(key, "GRAVONEL_DIR", "/opt/gv"), ERROR_SUCCESS);
  // Forty values make the file long enough for cuts and flips in the middle to land among ordinary
  // value lines.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(SetDword(key, ("Value" + std::to_string(i)).c_str(), i), ERROR_SUCCESS);
  HKEY volumes = Create(HKEY_LOCAL_MACHINE, "SYSTEM\\Volumes\\C:");
  ASSERT_EQ(SetText(volumes, "Device", "\\Device\\Harddisk0\\Partition1"), ERROR_SUCCESS);
  RegCloseKey(volumes);
  RegCloseKey(key);
  const std::string file = GvRegMachineHivePath();
  const std::string whole = ReadWholeFile(file);
  // Guards the offsets below: the flips touch 16 bytes starting at the middle and at 20 before the
  // end, and both ranges must lie inside the text.
  ASSERT_GT(whole.size(), 400u);
  auto flipped = [&](size_t at) {
    std::string text = whole;
    // Flipping this bit turns "A" into "a" and a digit into a control character, so the length
    // stays the same while the content does not.
    for (size_t i = at; i < at + 16; ++i) text[i] = static_cast<char>(text[i] ^ 0x20);
    return text;
  };
  // The body ends where a line ends: cutting there leaves whole lines only.
  size_t line_end = whole.rfind('\n', whole.size() / 2) + 1;
  // The offset 12 in the check line case counts from the end of the header: its line break is at
  // 0, "; check: " takes 1 to 9, so the flip begins inside what the check line records. The last
  // two cases keep the header alone, without and with its line break; neither may pass for an
  // empty hive.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut to half", whole.substr(0, whole.size() / 2)},
      {"cut after a whole line", whole.substr(0, line_end)},
      {"16 bytes flipped in the middle", flipped(whole.size() / 2)},
      {"16 bytes flipped near the end", flipped(whole.size() - 20)},
      {"16 bytes flipped in the check line", flipped(std::strlen(kGvRegHeader) + 12)},
      {"cut to its first line", whole.substr(0, std::strlen(kGvRegHeader))},
      {"cut to its first line and its end", whole.substr(0, std::strlen(kGvRegHeader) + 1)},
  };
  for (const Case& c : cases) {
    WriteWholeFile(file, c.text);
    HKEY opened = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_READ, &opened), ERROR_BADDB) << c.what;
    std::string problem = GvRegLastProblem();
    // rfind with position 0 matches only at the start, so the message has to begin with the file
    // name and a line.
    EXPECT_EQ(problem.rfind(file + " line ", 0), 0u) << c.what << ": " << problem;
    EXPECT_NE(problem.find("damaged"), std::string::npos) << c.what << ": " << problem;
    EXPECT_EQ(SetText(HKEY_LOCAL_MACHINE, "v", "x"), ERROR_BADDB) << c.what;
    EXPECT_EQ(ReadWholeFile(file), c.text) << c.what;
  }
  // Put back whole, the hive reads as written.
  WriteWholeFile(file, whole);
  // No reset is needed in between: a refusal is not remembered once the file is good again.
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, "GRAVONEL_DIR"), "/opt/gv");
}

TEST_F(Registry, MachineHiveIsChangedOnlyByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  HKEY key = Create(HKEY_LOCAL_MACHINE, kProduct);
  ASSERT_EQ(SetText(key, "GRAVONEL_DIR", "/opt/gv"), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(GvRegMachineHivePath().c_str(), &st), 0);
  // Others may read the machine hive but not write it, and the folder's 0755 likewise lets them in
  // without letting them replace files.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat((Root() + "/registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Let another user reach the machine root inside the private test folder.
  chmod(dir_.path().c_str(), 0755);
  // Reaching a file needs search permission on every folder above it. Without this the child's
  // reads would fail for a reason that has nothing to do with the registry.
  chmod(Root().c_str(), 0755);
  std::string before = ReadWholeFile(GvRegMachineHivePath());

  // A process of another user: reads work, every change is refused.
  int status = InChild([&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Each step has its own exit code, so the status names the one that failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    if (ReadText(HKEY_LOCAL_MACHINE, kProduct, "GRAVONEL_DIR") != "/opt/gv") return 11;
    // This handle was opened by root with full access and came over with the fork. The refusal
    // shows that a change is checked when it is made, not only when the key is opened.
    if (SetText(key, "GRAVONEL_DIR", "/tmp/evil") != ERROR_ACCESS_DENIED) return 12;
    if (RegDeleteValueA(key, "GRAVONEL_DIR") != ERROR_ACCESS_DENIED) return 13;
    if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProduct) != ERROR_ACCESS_DENIED) return 14;
    HKEY other = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other,
                        nullptr) != ERROR_ACCESS_DENIED)
      return 15;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, &other) != ERROR_ACCESS_DENIED) return 16;
    // MAXIMUM_ALLOWED asks for whatever the user may have, so the open succeeds where
    // KEY_ALL_ACCESS just failed, but the handle it gives still cannot write.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProduct, 0, MAXIMUM_ALLOWED, &other) != ERROR_SUCCESS) return 17;
    if (SetText(other, "v", "x") != ERROR_ACCESS_DENIED) return 18;
    return 0;
  });
  EXPECT_EQ(status, 0);

  // A root process that takes on a client's file-system identity, as a
  // service impersonating its client does, is checked as that client.
  status = InChild([&] {
    // Changes only the identity used for file access; the effective user is still root. A check
    // that asked geteuid would therefore let this write through.
    setfsuid(65534);
    if (SetText(key, "GRAVONEL_DIR", "/tmp/evil") != ERROR_ACCESS_DENIED) return 20;
    // The process can go back because its other user ids are still 0, and the same handle then
    // writes again.
    setfsuid(0);
    return SetText(key, "Other", "fine") == ERROR_SUCCESS ? 0 : 21;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, "GRAVONEL_DIR"), "/opt/gv");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, "Other"), "fine");
  RegCloseKey(key);
}

TEST_F(RegistryAsUser, MachineHiveRefusesEveryChangeByThisProcess) {
  // Root would be allowed the changes that this test expects to be refused.
  if (geteuid() == 0) GTEST_SKIP() << "runs as root; MachineHiveIsChangedOnlyByRoot checks other users from a root test";
  // Written by hand since this process cannot make the hive through the calls. It has no check
  // line and is still read, so a hive without one is accepted.
  std::string hive = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + std::string(kProduct) +
                     "]\n\"GRAVONEL_DIR\"=\"/opt/gv\"\n";
  WriteWholeFile(GvRegMachineHivePath(), hive);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kProduct, "GRAVONEL_DIR"), "/opt/gv");
  HKEY key = nullptr;
  // Asking for full access fails at the open, while MAXIMUM_ALLOWED below yields a handle good for
  // reading.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProduct, 0, MAXIMUM_ALLOWED, &key), ERROR_SUCCESS);
  EXPECT_EQ(SetText(key, "GRAVONEL_DIR", "/tmp/evil"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(key, "GRAVONEL_DIR"), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  EXPECT_EQ(SetText(HKEY_LOCAL_MACHINE, "v", "x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProduct), ERROR_ACCESS_DENIED);
  // Only KEY_READ is asked for, but the key does not exist, and making it would change the hive.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadWholeFile(GvRegMachineHivePath()), hive);
}

TEST_F(Registry, ComputerName) {
  // The constant is 15, so the buffer holds the longest name and its terminator.
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));  // no registry yet: the host's name
  EXPECT_EQ(std::string(name), GvHostComputerName());
  EXPECT_EQ(size, std::strlen(name));

  HKEY key = Create(HKEY_LOCAL_MACHINE, kGvComputerNameKey);
  ASSERT_EQ(SetText(key, kGvComputerNameValue, "fileserver-north-wing"), ERROR_SUCCESS);
  size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  // The value has 21 characters; it is put in capitals and cut to the first 15, and the size
  // returned leaves out the terminator.
  EXPECT_STREQ(name, "FILESERVER-NORT");
  EXPECT_EQ(size, 15u);

  char shortBuf[8];
  size = sizeof shortBuf;
  // Cleared first so that the code checked below can only come from the failing call.
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameA(shortBuf, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  // On failure the size does count the terminator, 15 + 1, unlike the 15 reported on success.
  EXPECT_EQ(size, 16u);
  RegCloseKey(key);

  // Fourteen letters are followed by a two-byte UTF-8 character in bytes 15 and 16. A cut at 15
  // would keep half of it, so it is dropped whole, and the "x" after it is not moved up.
  EXPECT_EQ(GvComputerNameFrom("abcdefghijklmn\xC3\xA9x"), "ABCDEFGHIJKLMN");  // never half a character
}

// The computer name and the DOS device table are kept while the machine hive
// stays as it is and read again once another process changed it, also
// within one tick of the file system's clock. Inside a read scope the hive
// is looked at once: another process's change waits for the scope's end,
// this process's own is seen at once.
TEST_F(Registry, NameAndDriveMapFollowChangesOfAnotherProcess) {
  // Both helpers ask the public call each time and keep nothing themselves, so any old answer
  // comes from the code under test.
  auto name = [] {
    char text[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof text;
    return GetComputerNameA(text, &size) ? std::string(text) : std::string("<error>");
  };
  auto drive = [](const char* dos) {
    char target[256] = {};
    return QueryDosDeviceA(dos, target, sizeof target) ? std::string(target) : std::string("<none>");
  };
  HKEY computer = Create(HKEY_LOCAL_MACHINE, kGvComputerNameKey);
  HKEY volume = Create(HKEY_LOCAL_MACHINE, (std::string(kGvVolumesKey) + "\\C:").c_str());
  ASSERT_EQ(SetText(computer, kGvComputerNameValue, "north"), ERROR_SUCCESS);
  ASSERT_EQ(SetText(volume, "Device", "\\Device\\Harddisk0\\Partition1"), ERROR_SUCCESS);
  EXPECT_EQ(name(), "NORTH");
  EXPECT_EQ(drive("C:"), "\\Device\\Harddisk0\\Partition1");
  // The number stands for the state of the hive as last seen: it is not 0 once there is a hive,
  // and asking again without a change gives the same one.
  const uint64_t first = GvRegMachineGeneration();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(GvRegMachineGeneration(), first);

  std::string file = GvRegMachineHivePath();
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ASSERT_EQ(InChild([&] {
              return SetText(computer, kGvComputerNameValue, "south") == ERROR_SUCCESS &&
                             SetText(volume, "Device", "\\Device\\Harddisk2\\Partition1") == ERROR_SUCCESS
                         ? 0
                         : 1;
            }),
            0);
  // Puts the old times back on the file, so the new name, of the same length as the old, has to be
  // noticed by something other than the modification time.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  {
    GvRegReadScope scope;
    // This is the scope's first look at the hive, so the child's earlier changes are already in
    // it.
    EXPECT_NE(GvRegMachineGeneration(), first);
    EXPECT_EQ(name(), "SOUTH");
    EXPECT_EQ(drive("C:"), "\\Device\\Harddisk2\\Partition1");
    ASSERT_EQ(InChild([&] { return SetText(computer, kGvComputerNameValue, "east") == ERROR_SUCCESS ? 0 : 1; }), 0);
    EXPECT_EQ(name(), "SOUTH");
    // The write must start from the file as it is now, not from the scope's older view, or it
    // would undo the child's "east".
    ASSERT_EQ(SetText(volume, "Device", "\\Device\\Harddisk3\\Partition1"), ERROR_SUCCESS);
    EXPECT_EQ(drive("C:"), "\\Device\\Harddisk3\\Partition1");
    EXPECT_EQ(name(), "EAST");  // this process's change read the file afresh
  }
  // The scope has ended, so the next lookup checks the file again and sees a change by another
  // process.
  ASSERT_EQ(InChild([&] { return SetText(computer, kGvComputerNameValue, "west") == ERROR_SUCCESS ? 0 : 1; }), 0);
  EXPECT_EQ(name(), "WEST");
  RegCloseKey(volume);
  RegCloseKey(computer);
}

TEST_F(Registry, ComputerNameFromALongValueIsItsStart) {
  // A value longer than any buffer a caller would guess still gives its
  // first 15 characters, not the host's name.
  HKEY key = Create(HKEY_LOCAL_MACHINE, kGvComputerNameKey);
  // The value is 407 characters long. The 7 of "archive" and 8 of the "x" make up the 15 that are
  // kept.
  ASSERT_EQ(SetText(key, kGvComputerNameValue, "archive" + std::string(400, 'x')), ERROR_SUCCESS);
  RegCloseKey(key);
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_STREQ(name, "ARCHIVEXXXXXXXX");
}

TEST(Environment, ExpandsKnownNamesAndKeepsTheRest) {
  setenv("GV_TEST_DIR", "/opt/gv", 1);
  setenv("GvMixed", "mixed", 1);
  // In the fourth case the "%" that ends the unknown name is not used up: it also opens
  // "%GV_TEST_DIR%", which expands. "%gvmixed%" finds GvMixed, so names match without regard to
  // case.
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"%GV_TEST_DIR%\\bin", "/opt/gv\\bin"},
      {"a%GV_TEST_DIR%b%GV_TEST_DIR%", "a/opt/gvb/opt/gv"},
      {"%GV_NOT_SET_ANYWHERE%\\x", "%GV_NOT_SET_ANYWHERE%\\x"},
      {"%GV_NOT_SET_ANYWHERE%GV_TEST_DIR%", "%GV_NOT_SET_ANYWHERE/opt/gv"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"%gvmixed%", "mixed"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char buf[128];
    DWORD n = ExpandEnvironmentStringsA(c.source, buf, sizeof buf);
    EXPECT_STREQ(buf, c.expected) << c.source;
    // The count includes the terminator, so even an empty source gives 1.
    EXPECT_EQ(n, std::strlen(c.expected) + 1) << c.source;
  }
  char tiny[4];
  // "/opt/gv" needs 8 bytes and tiny has 4; the return value is still the size needed. A null
  // buffer of size 0 asks the same question, while a null source is an error and gives 0.
  EXPECT_EQ(ExpandEnvironmentStringsA("%GV_TEST_DIR%", tiny, sizeof tiny), 8u);
  EXPECT_EQ(ExpandEnvironmentStringsA("%GV_TEST_DIR%", nullptr, 0), 8u);
  EXPECT_EQ(ExpandEnvironmentStringsA(nullptr, tiny, sizeof tiny), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
