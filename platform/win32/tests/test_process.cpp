// Programs started by the user side: descriptors closed, a clean
// environment, scripts without "#!" run by the shell, failures reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gvtest/TempDir.h"
#include "win32/Error.h"
#include "win32/Process.h"

namespace {

// A file that cannot be opened reads as an empty string instead of raising an error, so a check
// that some text is absent also passes on a file that was never written.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Process, ChildrenSeeNoDescriptorsAndNoEnvironmentOfTheCaller) {
  gvtest::TempDir dir("process");
  std::string out = (dir / "out").string();
  int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaked, 0);
  // The copy made by dup2 has no close-on-exec flag, so it would survive into the child unless the
  // launcher closes it. The fixed number gives the listing below something definite to look for.
  ASSERT_GE(::dup2(leaked, 57), 0);
  setenv("GV_PROCESS_TEST_SECRET", "do-not-pass", 1);
  // The child exits with 3, so a leftover 99 would show that the exit code was never stored.
  DWORD code = 99;
  ASSERT_EQ(GvStartProgram("/bin/sh", {"/bin/sh", "-c", "ls /proc/self/fd > '" + out + "'.fd; env > '" + out + "'.env; exit 3"},
                           true, &code),
            ERROR_SUCCESS);
  ::close(57);
  ::close(leaked);
  unsetenv("GV_PROCESS_TEST_SECRET");
  EXPECT_EQ(code, 3u);
  std::string fds = Slurp(out + ".fd");
  EXPECT_EQ(fds.find("57\n"), std::string::npos) << fds;
  std::string env = Slurp(out + ".env");
  EXPECT_EQ(env.find("GV_PROCESS_TEST_SECRET"), std::string::npos) << env;
  // Besides fixing the default PATH, this match proves that the env file was written, which the
  // absence check above cannot do.
  EXPECT_NE(env.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << env;
}

TEST(Process, ScriptsWithoutInterpreterLineRunInTheShellAndFailuresAreReported) {
  gvtest::TempDir dir("process");
  std::filesystem::path script = dir / "plain.sh";
  // The temporary stream closes at the end of the statement, so the text is on disk and no writer
  // holds the file when it is executed.
  std::ofstream(script) << "echo ran \"$1\" > '" << (dir / "mark").string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The script's own path is argument zero, so "arg" must arrive as $1 and the mark file reads
  // "ran arg". A null exit code pointer is accepted.
  ASSERT_EQ(GvStartProgram(script.string(), {script.string(), "arg"}, true, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Slurp(dir / "mark"), "ran arg\n");

  EXPECT_EQ(GvStartProgram((dir / "missing").string(), {}, true, nullptr), ERROR_FILE_NOT_FOUND);
  std::filesystem::path closed = dir / "closed.sh";
  std::ofstream(closed) << "true\n";
  // This replaces the whole mode with owner read. With no execute bit set, even root is refused
  // execution.
  std::filesystem::permissions(closed, std::filesystem::perms::owner_read);
  EXPECT_EQ(GvStartProgram(closed.string(), {}, true, nullptr), ERROR_ACCESS_DENIED);  // no execute bit at all
}

TEST(Process, AStartWithOptionsAddsOnlyItsVariablesAndSendsOutputToNull) {
  gvtest::TempDir dir("process");
  std::string out = (dir / "out").string();
  setenv("GV_PROCESS_TEST_SECRET", "do-not-pass", 1);
  // The wait option keeps its default here; the exit code and the files read below depend on that
  // default waiting for the child.
  GvProgramOptions options;
  // The space, semicolon and $(...) must reach the child literally, as one value that no shell has
  // split or expanded.
  options.environment = {"GV_VALUE=a b;$(touch x)", "GV_OTHER=2"};
  options.null_output = true;
  DWORD code = 99;
  // What the child prints goes nowhere; what it writes to a file arrives.
  ASSERT_EQ(GvStartProgramWith("/bin/sh",
                               {"sh", "-c", "echo printed; a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2); "
                                                "echo \"$a $b\" > '" + out + "'.fd; env > '" + out + "'.env; exit 4"},
                               options, &code),
            ERROR_SUCCESS);
  unsetenv("GV_PROCESS_TEST_SECRET");
  EXPECT_EQ(code, 4u);
  std::string fds = Slurp(out + ".fd");
  // Each readlink runs in a command substitution whose own output is a pipe, so the script
  // inspects /proc/$$, the shell itself.
  EXPECT_EQ(fds, "/dev/null /dev/null\n");
  std::string env = Slurp(out + ".env");
  EXPECT_NE(env.find("GV_VALUE=a b;$(touch x)\n"), std::string::npos) << env;
  EXPECT_NE(env.find("GV_OTHER=2\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("GV_PROCESS_TEST_SECRET"), std::string::npos) << env;
  EXPECT_FALSE(std::filesystem::exists("x"));
}

}  // namespace

namespace {

// A program starts in "/", whatever folder its starter runs in: a service
// started from a folder users can write would otherwise run its commands
// there, and a relative name in one would act in that folder as root.
TEST(Process, AProgramStartsInTheRootFolderNotInItsStartersFolder) {
  gvtest::TempDir dir("gvprocwd");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string out = (dir.path() / "where").string();
  DWORD code = 99;
  // The first operand after the command string becomes $0, so the path needs no quoting inside the
  // script.
  DWORD rc = GvStartProgram("/bin/sh", {"sh", "-c", "pwd > \"$0\"", out}, true, &code);
  GvProgramOptions options;
  options.wait = true;
  DWORD code_with = 99;
  // Appending keeps the first call's line, so one file holds both results.
  DWORD rc_with = GvStartProgramWith("/bin/sh", {"sh", "-c", "pwd >> \"$0\"", out}, options, &code_with);
  // The current folder belongs to the whole process and a failed ASSERT returns at once, so it is
  // restored before any check.
  std::filesystem::current_path(before);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(rc_with, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(code_with, 0u);
  EXPECT_EQ(Slurp(out), "/\n/\n");
}

}  // namespace
