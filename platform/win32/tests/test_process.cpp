// Programs started by the user side: descriptors closed, a clean
// environment, scripts without "#!" run by the shell, failures reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gvtest/TempDir.h"
#include "win32/Error.h"
#include "win32/Process.h"

namespace {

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
  ASSERT_GE(::dup2(leaked, 57), 0);
  setenv("GV_PROCESS_TEST_SECRET", "do-not-pass", 1);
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
  EXPECT_NE(env.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << env;
}

TEST(Process, ScriptsWithoutInterpreterLineRunInTheShellAndFailuresAreReported) {
  gvtest::TempDir dir("process");
  std::filesystem::path script = dir / "plain.sh";
  std::ofstream(script) << "echo ran \"$1\" > '" << (dir / "mark").string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_EQ(GvStartProgram(script.string(), {script.string(), "arg"}, true, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Slurp(dir / "mark"), "ran arg\n");

  EXPECT_EQ(GvStartProgram((dir / "missing").string(), {}, true, nullptr), ERROR_FILE_NOT_FOUND);
  std::filesystem::path closed = dir / "closed.sh";
  std::ofstream(closed) << "true\n";
  std::filesystem::permissions(closed, std::filesystem::perms::owner_read);
  EXPECT_EQ(GvStartProgram(closed.string(), {}, true, nullptr), ERROR_ACCESS_DENIED);  // no execute bit at all
}

TEST(Process, AStartWithOptionsAddsOnlyItsVariablesAndSendsOutputToNull) {
  gvtest::TempDir dir("process");
  std::string out = (dir / "out").string();
  setenv("GV_PROCESS_TEST_SECRET", "do-not-pass", 1);
  GvProgramOptions options;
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
  EXPECT_EQ(fds, "/dev/null /dev/null\n");
  std::string env = Slurp(out + ".env");
  EXPECT_NE(env.find("GV_VALUE=a b;$(touch x)\n"), std::string::npos) << env;
  EXPECT_NE(env.find("GV_OTHER=2\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("GV_PROCESS_TEST_SECRET"), std::string::npos) << env;
  EXPECT_FALSE(std::filesystem::exists("x"));
}

// Whether process pid has ended (reaped, or a zombie waiting for whoever
// took it over), waiting at most 5 s.
bool Gone(pid_t pid) {
  for (int waited = 0; waited < 5000; waited += 20) {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Ending a job ends its running programs and what they started, within the
// grace on SIGTERM, else with SIGKILL; later starts in it are refused, and
// programs outside it are not touched.
TEST(Process, EndingAJobEndsItsProgramsWithWhatTheyStartedAndRefusesLaterStarts) {
  struct Case {
    const char* name;
    const char* script;  // writes its own pid, then the pid of what it started, to $1
    DWORD exit_code;     // the program's end as its waiter sees it
  } cases[] = {
      {"ends on SIGTERM", "echo $$ > \"$1\"; sleep 600 & echo $! >> \"$1\"; wait", 128 + SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > \"$1\"; sleep 600 & echo $! >> \"$1\"; while :; do sleep 1; done",
       128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gvtest::TempDir dir("process");
    const std::string pids = (dir / "pids").string();
    const std::string outside_pid = (dir / "outside").string();
    GvProgramJob job;
    // A program of the same kind outside the job.
    ASSERT_EQ(GvStartProgram("/bin/sh", {"sh", "-c", "echo $$ > '" + outside_pid + "'; exec sleep 600"}, false,
                             nullptr),
              ERROR_SUCCESS);
    GvProgramOptions options;
    options.job = &job;
    DWORD rc = 99, code = 0;
    std::thread waiter([&] { rc = GvStartProgramWith("/bin/sh", {"sh", "-c", c.script, "sh", pids}, options, &code); });
    auto lines = [&] {
      std::ifstream in(pids);
      std::vector<pid_t> got;
      for (long pid; in >> pid;) got.push_back(static_cast<pid_t>(pid));
      return got;
    };
    for (int waited = 0; lines().size() < 2 && waited < 10000; waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(lines().size(), 2u) << "the program did not start";
    EXPECT_EQ(job.Running(), 1u);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(job.Terminate(300), 1u);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(code, c.exit_code);
    for (pid_t pid : lines()) EXPECT_TRUE(Gone(pid)) << pid << " outlived its job";
    EXPECT_EQ(job.Running(), 0u);

    // The program outside the job writes its id on its own time.
    pid_t outside = 0;
    for (int waited = 0; waited < 10000; waited += 20) {
      std::ifstream(outside_pid) >> outside;
      if (outside > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(outside, 0);
    EXPECT_EQ(::kill(outside, 0), 0) << "a program outside the job was ended";
    ::kill(outside, SIGKILL);

    DWORD late = 0;
    EXPECT_EQ(GvStartProgramWith("/bin/sh", {"sh", "-c", "true"}, options, &late), ERROR_SHUTDOWN_IN_PROGRESS);
  }
}

}  // namespace
