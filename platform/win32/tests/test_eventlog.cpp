/*
 * Checks the event log from reporting to reading back. A source handle is registered, ReportEventA
 * appends each event as one line of tab-separated fields to the file at GvEventLogPath(), and
 * GvReadEventLog parses the lines into records. Several tests fork children that write to the same
 * log in the fixture's machine root, to show how writers share it. Others put the file into a bad
 * state first: torn, full, not writable, or at its size bound. Tests that write to
 * HKEY_LOCAL_MACHINE are skipped without root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "MachineFixture.h"
#include "gvtest/FileSizeLimit.h"
#include "nt/Clock.h"
#include "nt/MachineLock.h"
#include "nt/Sid.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/EventLog.h"
#include "win32/Registry.h"

using EventLog = MachineTest;

namespace {

// Uses EXPECT and not ASSERT because the function returns a value. When reading fails the test is
// marked failed but carries on with whatever was read, so callers assert the size before indexing.
std::vector<GvEventRecord> ReadAll() {
  std::vector<GvEventRecord> events;
  std::string error;
  EXPECT_TRUE(GvReadEventLog(GvEventLogPath(), &events, &error)) << error;
  return events;
}

void SetComputerName(const char* name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGvComputerNameKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, kGvComputerNameValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                           static_cast<DWORD>(std::strlen(name) + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace

TEST_F(EventLog, EachTypeGivesOneLineWithSourceTypeIdAndStrings) {
  if (geteuid() != 0) GTEST_SKIP() << "sets the computer name in HKEY_LOCAL_MACHINE, which only root may do";
  SetComputerName("QUOTASRV");
  // The zone is set, and taken up by tzset, before any event is reported, so the expected time
  // text does not depend on where the test runs.
  setenv("TZ", "UTC", 1);  // event times are local times
  tzset();
  GvSetClock(GvTime(std::chrono::seconds(1797253200)));  // 2026-12-14 13:00:00 UTC
  HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
  ASSERT_NE(source, nullptr);
  struct Case {
    WORD type;
    const char* name;
    // The type name in the log comes from the type argument and not from the id: the audit rows
    // use the plain ids 7 and 8 and still read as audits.
    DWORD id;
  } cases[] = {{EVENTLOG_SUCCESS, "Success", 0},
               {EVENTLOG_ERROR_TYPE, "Error", 0xC0000402},
               {EVENTLOG_WARNING_TYPE, "Warning", 0x80000401},
               {EVENTLOG_INFORMATION_TYPE, "Information", 0x40000400},
               {EVENTLOG_AUDIT_SUCCESS, "Audit Success", 7},
               {EVENTLOG_AUDIT_FAILURE, "Audit Failure", 8}};
  for (const Case& c : cases) {
    // The second string holds a tab, a line break, a backslash and a control character, which
    // would break up the line if they were written as they are.
    LPCSTR strings[] = {"Service GVServer;  started", "second\tfield\nwith\\controls\x01"};
    ASSERT_TRUE(ReportEventA(source, c.type, 0, c.id, nullptr, 2, 0, strings, nullptr)) << c.name;
  }
  // Ends the fixed time, so that later tests in this process are not stamped with it.
  GvSetClock(std::nullopt);
  EXPECT_TRUE(DeregisterEventSource(source));

  std::string text = ReadWholeFile(GvEventLogPath());
  // Each event carried a line break in its second string, yet six events give exactly six line
  // ends, since that one is written as \x0a.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  // The id is written as eight hex digits, and a dash stands for the user and the data that were
  // not given. The backslash before "controls" stays as it is because it does not begin an escape.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "2026-12-14 13:00:00\tGravonel\tSuccess\t0x00000000\t0\tQUOTASRV\t-\t-\tService GVServer;  started\t"
            "second\\x09field\\x0awith\\controls\\x01");
  std::vector<GvEventRecord> events = ReadAll();
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].source, "Gravonel");
    EXPECT_EQ(events[i].type, cases[i].name);
    EXPECT_EQ(events[i].eventId, cases[i].id);
    EXPECT_EQ(events[i].computer, "QUOTASRV");
    EXPECT_EQ(events[i].strings,
              (std::vector<std::string>{"Service GVServer;  started", "second\tfield\nwith\\controls\x01"}));
  }
}

TEST_F(EventLog, UserSidDataAndCategoryAreKept) {
  // An empty server name means this machine, just as null does.
  HANDLE source = RegisterEventSourceA("", "Halcren");
  ASSERT_NE(source, nullptr);
  SID system = GvMakeSid(5, {18});
  // The data ends in a zero byte, so it must be kept by its length and not as text.
  BYTE data[] = {0xde, 0xad, 0x00};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 3, 0x80000401, &system, 0, sizeof data, nullptr, data));
  // A null entry within the strings array is accepted and kept as an empty string. That stays
  // distinct from an event with no strings, as the two records below show.
  LPCSTR none[] = {nullptr};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, none, nullptr));
  DeregisterEventSource(source);
  std::vector<GvEventRecord> events = ReadAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].user, "S-1-5-18");
  EXPECT_EQ(events[0].category, 3);
  EXPECT_EQ(events[0].data, (std::vector<BYTE>{0xde, 0xad, 0x00}));
  EXPECT_TRUE(events[0].strings.empty());
  EXPECT_EQ(events[1].strings, (std::vector<std::string>{""}));
}

TEST_F(EventLog, RefusedCalls) {
  if (geteuid() != 0) GTEST_SKIP() << "sets the computer name in HKEY_LOCAL_MACHINE, which only root may do";
  SetComputerName("QUOTASRV");
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceA("\\\\OTHERBOX", "Gravonel"), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  // This machine's own name is accepted with its leading backslashes and in another case than the
  // registry has it.
  HANDLE local = RegisterEventSourceA("\\\\quotasrv", "Gravonel");
  ASSERT_NE(local, nullptr);

  LPCSTR strings[] = {"x"};
  // Type 3 is the error and warning values (1 and 2) put together; a type must be exactly one of
  // the known values.
  EXPECT_FALSE(ReportEventA(local, 3, 0, 1, nullptr, 1, 0, strings, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A count of one with no array is refused, whereas the test above passes a null array with a
  // count of zero and succeeds.
  EXPECT_FALSE(ReportEventA(local, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(DeregisterEventSource(local));
  // Once deregistered, the handle is refused both for reporting and for a second deregistering.
  EXPECT_FALSE(ReportEventA(local, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(local));
  // Neither registering a source nor a refused report creates the log file.
  EXPECT_FALSE(std::filesystem::exists(GvEventLogPath()));
}

TEST_F(EventLog, ManyProcessesNeverInterleaveLines) {
  constexpr int kProcesses = 4, kEvents = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
      // Each process writes its own letter 3000 times, so a line mixed from two writers would hold
      // two different letters. Children leave through _exit, which runs none of the test program's
      // exit handlers or destructors.
      std::string big(3000, static_cast<char>('a' + p));
      for (int i = 0; i < kEvents; ++i) {
        LPCSTR strings[] = {big.c_str()};
        if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0, strings,
                          nullptr))
          _exit(1);
      }
      DeregisterEventSource(source);
      _exit(0);
    }
    children.push_back(pid);
  }
  // All children are waited for before the log is read, so that the count is final: 4 processes
  // with 50 events each make 200.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<GvEventRecord> events = ReadAll();
  ASSERT_EQ(events.size(), static_cast<size_t>(kProcesses * kEvents));
  for (const GvEventRecord& e : events) {
    ASSERT_EQ(e.strings.size(), 1u);
    // Rebuilds the whole string from its first letter, which catches a foreign letter as well as a
    // lost or extra part.
    EXPECT_EQ(e.strings[0], std::string(3000, e.strings[0][0]));
  }
}

// A full disk (here: a file size limit) that takes only part of an event's
// line fails the call and leaves no part line behind: the events before and
// after it read back whole.
TEST_F(EventLog, AnEventTheDiskTakesOnlyPartOfFailsAndLeavesTheLogReadable) {
  HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
  ASSERT_NE(source, nullptr);
  LPCSTR before[] = {"before"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, before, nullptr));
  off_t size = static_cast<off_t>(std::filesystem::file_size(GvEventLogPath()));
  std::string big(4000, 'x');
  LPCSTR strings[] = {big.c_str()};
  // Starts as TRUE, so the failure seen below must come from the call itself.
  BOOL written = TRUE;
  DWORD error = 0;
  {
    // The file may grow by 1000 bytes while the event's line needs more than 4000, so the write
    // can only go through in part. The limit is lifted at the end of this block, before the later
    // event is reported.
    gvtest::FileSizeLimit full(static_cast<uint64_t>(size) + 1000);
    ASSERT_TRUE(full.ok());
    SetLastError(0);
    written = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 2, nullptr, 1, 0, strings, nullptr);
    // Read inside the block, before the limit's destructor can run anything that changes the last
    // error.
    error = GetLastError();
  }
  EXPECT_FALSE(written);
  EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
  // The file is back at its old length, so the part that did fit was taken off again. Left in
  // place, it would run into the next event's line.
  EXPECT_EQ(static_cast<off_t>(std::filesystem::file_size(GvEventLogPath())), size);
  LPCSTR after[] = {"after"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 3, nullptr, 1, 0, after, nullptr));
  DeregisterEventSource(source);
  std::vector<GvEventRecord> events = ReadAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"before"}));
  EXPECT_EQ(events[1].strings, (std::vector<std::string>{"after"}));
}

// A log whose last line was left torn (a writer killed in its write, a disk
// that filled in another program's append) gets the next event on a line of
// its own: the torn line stays as it is, the new event reads back whole.
TEST_F(EventLog, AnEventAfterATornLastLineStartsALineOfItsOwn) {
  // The line breaks off inside the id and has no line end, so a plain append would join the next
  // event to it.
  const std::string torn = "2026-12-14 13:00:00\tGravonel\tInformation\t0x4000";
  WriteWholeFile(GvEventLogPath(), torn);
  HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"after the torn line"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 5, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(source);
  std::string text = ReadWholeFile(GvEventLogPath());
  // rfind from position 0 is a starts-with test: the torn text must be unchanged and now be closed
  // by a line break.
  ASSERT_EQ(text.rfind(torn + "\n", 0), 0u) << text;
  std::string rest = text.substr(torn.size() + 1);
  // The part after the torn line is read from a file of its own, because the torn line is not a
  // full record and this test is only about the new event.
  std::string path = GvEventLogPath() + ".rest";
  WriteWholeFile(path, rest);
  std::vector<GvEventRecord> events;
  std::string error;
  ASSERT_TRUE(GvReadEventLog(path, &events, &error)) << error << "\n" << text;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"after the torn line"}));
}

// An event log that cannot be written (here a folder stands in its place)
// fails the call and says so, with the event, on the process's standard
// error, which is a service's own log.
TEST_F(EventLog, AnEventTheLogCannotTakeIsSaidOnStandardError) {
  // A folder at this path cannot be opened for writing even by root, so the test needs no
  // particular account.
  std::filesystem::create_directories(GvEventLogPath());
  std::string said = (dir_.path() / "stderr.txt").string();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The redirection is done in a child, so the test program's own standard error is left alone.
    // The exit code tells the outcomes apart: 10 when the redirection failed, 11 when the report
    // wrongly succeeded, 0 as expected.
    int fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(10);
    HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
    LPCSTR strings[] = {"quota crossed on C:\\shared"};
    BOOL written = ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0xC0000402, nullptr, 1, 0, strings, nullptr);
    _exit(written ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text = ReadWholeFile(said);
  // The message must name both the log that could not be opened and the event's own text, so that
  // the event is not lost.
  EXPECT_NE(text.find("event log: cannot open " + GvEventLogPath()), std::string::npos) << text;
  EXPECT_NE(text.find("quota crossed on C:\\shared"), std::string::npos) << text;
}

// The writers' lock is one no other account can open, so another account
// holding a lock on the log file itself (which every account may read) holds
// up no writer; nor may it take the writers' lock.
TEST_F(EventLog, AnotherAccountHoldingTheLogFileHoldsUpNoWriter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
  ASSERT_NE(source, nullptr);
  LPCSTR first[] = {"first"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, first, nullptr));
  // The folders are opened up so that the other account can reach the log at all; otherwise its
  // open would fail on the path and prove nothing about the locks.
  chmod(dir_.path().c_str(), 0755);
  chmod(Root().c_str(), 0755);
  // The holder reports through ready once it has its lock, and then stays until release is closed.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    // The holder must close its own copy of the write end, or its read below would never see the
    // end of the pipe and it would not exit.
    close(release[1]);
    // The group is changed first, since a process that has given up root can no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // Every lock this account can take on what the event log uses.
    int log = open(GvEventLogPath().c_str(), O_RDONLY);
    // flock grants an exclusive lock even on a descriptor opened only for reading, so read access
    // to the log is enough to take it.
    if (log < 0 || flock(log, LOCK_EX | LOCK_NB) != 0) _exit(11);
    int lock = GvOpenMachineLockToRead("Application.evtlog");
    // errno is looked at straight after the open that set it. Only a refusal for lack of access
    // counts as 'y'; a lock file that merely does not exist gives 'n'.
    char said = lock < 0 && errno == EACCES ? 'y' : 'n';
    if (GvOpenMachineLock("Application.evtlog") >= 0) said = 'n';
    if (write(ready[1], &said, 1) != 1) _exit(12);
    // The read blocks until the parent closes its end of release, which keeps the log locked for
    // as long as the writer runs.
    char byte;
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  // With the parent's copy closed, the read below returns 0 if the holder exits without answering,
  // instead of waiting for good.
  close(ready[1]);
  close(release[0]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  EXPECT_EQ(said, 'y') << "another account could open the event log's lock";
  // The append runs in a child, so a writer held up for good fails the test
  // instead of hanging it.
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    LPCSTR second[] = {"second"};
    _exit(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 2, nullptr, 1, 0, second, nullptr) ? 0 : 1);
  }
  int status = -1;
  // Polls up to 6000 times with 10 ms between, about a minute. status stays -1 until waitpid has
  // collected the writer.
  for (int waited = 0; waited < 6000 && waitpid(writer, &status, WNOHANG) == 0; ++waited) usleep(10000);
  if (status == -1) {
    // Still -1 means the writer never finished. Once killed it counts as ended by a signal, so the
    // WIFEXITED check below fails. It must be gone before release is closed, because it inherited
    // a copy of that write end and the holder would wait on it.
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
  }
  close(release[1]);
  waitpid(holder, nullptr, 0);
  DeregisterEventSource(source);
  ASSERT_TRUE(WIFEXITED(status)) << "the writer was held up by the other account's lock";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<GvEventRecord> events = ReadAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].strings, (std::vector<std::string>{"second"}));
}

TEST(EventLogFormat, EscapesRoundTripAndBadLinesAreNamed) {
  std::string all;
  // Covers each of the 256 byte values, the zero byte included, so the round trip has to go by
  // length.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string escaped = GvEscapeEventField(all);
  EXPECT_EQ(escaped.find_first_of("\t\n\r"), std::string::npos);
  std::string back;
  ASSERT_TRUE(GvUnescapeEventField(escaped, &back));
  EXPECT_EQ(back, all);
  // Only what would part a line or a field is escaped: a text shows as
  // written, backslashes once; one that reads like an escape is kept apart.
  struct Case {
    std::string text, field;
  } cases[] = {
      {"C:\\projects\\team", "C:\\projects\\team"},
      {"\\\\SERVER\\share\\", "\\\\SERVER\\share\\"},
      {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd"},
      {"D:\\x86\\y", "D:\\x5cx86\\y"},
      {"\\\\x41", "\\\\x5cx41"},
      {"end\\", "end\\"},
      {"\\x4", "\\x4"},
      {"\\xzz", "\\xzz"},
  };
  // In D:\x86\y the backslash is followed by x and two hex digits and would read back as one byte,
  // so it is written as \x5c. In \\x41 only the second backslash is in that position. \x4 and \xzz
  // lack two hex digits and stay as written, and reading them back must leave them alone too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GvEscapeEventField(c.text), c.field);
    ASSERT_TRUE(GvUnescapeEventField(c.field, &back));
    EXPECT_EQ(back, c.text);
  }

  gvtest::TempDir dir("evt");
  std::string path = (dir / "bad.evtlog").string();
  // The first line is valid and the second has a type that does not exist, so the error must count
  // lines from 1 and name the second. Each temporary stream is closed at the end of its statement,
  // so the file is complete before it is read.
  std::ofstream(path) << "2026-12-14 13:00:00\tS\tError\t0x00000001\t0\tC\t-\t-\tok\n"
                      << "2026-12-14 13:00:00\tS\tNonsense\t0x00000001\t0\tC\t-\t-\n";
  std::vector<GvEventRecord> events;
  std::string error;
  EXPECT_FALSE(GvReadEventLog(path, &events, &error));
  EXPECT_NE(error.find("bad.evtlog line 2: unknown event type"), std::string::npos) << error;
}

// However many events are reported, the log and the one generation set
// aside stay within the bound set in the registry: past it the log is set
// aside whole and begun anew, and the newest events are in the log.
TEST_F(EventLog, TheLogIsSetAsideAtItsBoundAndBegunAnew) {
  if (geteuid() != 0) GTEST_SKIP() << "sets the log's bound in HKEY_LOCAL_MACHINE, which only root may do";
  // 1000 events with at least 500 bytes each come to more than seven times this bound, so the log
  // is set aside several times over and the oldest events are dropped.
  constexpr DWORD kBound = 64 * 1024;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kBound), sizeof kBound),
            ERROR_SUCCESS);
  RegCloseKey(key);
  HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
  ASSERT_NE(source, nullptr);
  const std::string filler(500, 'f');
  constexpr int kEvents = 1000;  // about half a megabyte of lines
  for (int i = 0; i < kEvents; ++i) {
    std::string text = "event " + std::to_string(i) + " " + filler;
    LPCSTR strings[] = {text.c_str()};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  }
  DeregisterEventSource(source);
  struct stat log{}, older{};
  ASSERT_EQ(stat(GvEventLogPath().c_str(), &log), 0);
  ASSERT_EQ(stat((GvEventLogPath() + ".1").c_str(), &older), 0) << "the log was never set aside";
  // The slack of 1024 bytes leaves room for one more line, since each of these is well under that
  // length.
  EXPECT_LT(log.st_size, kBound + 1024);
  EXPECT_LT(older.st_size, kBound + 1024);
  std::vector<GvEventRecord> events = ReadAll();
  ASSERT_FALSE(events.empty());
  // The text compared is "event 999 ", ten characters with the closing space, so the newest event
  // must be in the current log and not in the one set aside.
  EXPECT_EQ(events.back().strings.at(0).substr(0, 10), "event " + std::to_string(kEvents - 1) + " ");
  std::vector<GvEventRecord> set_aside;
  std::string error;
  // The older file must parse by itself, which shows that the log was changed over between two
  // lines and not inside one.
  ASSERT_TRUE(GvReadEventLog(GvEventLogPath() + ".1", &set_aside, &error)) << error;
  ASSERT_FALSE(set_aside.empty());
  // The two files hold the newest events without a gap between them.
  const std::string& last_aside = set_aside.back().strings.at(0);
  const std::string& first_now = events.front().strings.at(0);
  // Skips the six characters of "event "; stoi then stops at the space before the filler. If the
  // older file ends with event 900, the current one must begin with 901, so none was lost or
  // doubled at the change.
  int a = std::stoi(last_aside.substr(6)), b = std::stoi(first_now.substr(6));
  EXPECT_EQ(b, a + 1);
}
