/*
 * Tests how a path is built from an install directory held in the registry, how a log with a bare
 * name finds its folder through it, and how other values of the product key are read. A test
 * prepares the registry, returns if that step marked it skipped, then calls the function and
 * checks its result together with the code and message in ProgramErrorState. A plain name is
 * looked up in the registry and a %NAME% in the environment, so both are shared state that has to
 * be put in order before a call. Some tests also read the lines the failure leaves in the error
 * log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "SupportFixture.h"
#include "gvsvc/InstallPath.h"
#include "gvsvc/Log.h"
#include "gvsvc/ProductKey.h"

using gvsvc::BldHalcrenPathNm;
using gvsvc::ProgramErrorState;

// Gives a test an install directory with a bin folder, and a plain file for the cases where a path
// exists but is no directory. Expected paths are formed by appending "/bin" to install_, so it
// must be kept without a trailing slash.
class InstallPathTest : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    install_ = Tmp("install").string();
    std::filesystem::create_directories(install_ + "/bin");
    std::ofstream(Tmp("plain-file")) << "x";
    // A value inherited from the shell that runs the tests would otherwise be visible to the
    // lookups. TearDown clears the same two names, which also covers a test that leaves its body
    // early.
    unsetenv("GRAVONEL_DIR");
    unsetenv("GV_TEST_INSTALL");
  }
  void TearDown() override {
    unsetenv("GRAVONEL_DIR");
    unsetenv("GV_TEST_INSTALL");
    SupportTest::TearDown();
  }
  // Sets GRAVONEL_DIR of the product key to value, or leaves the key
  // without it.
  void SetInstallValue(const std::optional<std::string>& value) {
    HKEY key = nullptr;
    // Rows of one test share the registry, so the value of the row before has to go first;
    // otherwise a "missing" row would still find it. If the key does not exist yet, the open fails
    // and there is nothing to delete.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, gvsvc::kProductKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValueA(key, "GRAVONEL_DIR");
      RegCloseKey(key);
    }
    if (value) SetMachineText(gvsvc::kProductKey, "GRAVONEL_DIR", *value);
    else MakeMachineKey(gvsvc::kProductKey);
  }
  std::string install_;
};

// Runs one lookup per row and checks code, result and message. The "empty parts" row shows how the
// parts are joined: a value ending in a slash, with an empty folder and an empty file, gives the
// directory without the slash. The two rows that set a variable differ in the name asked for:
// GRAVONEL_DIR in the environment does not help the plain name, while %GV_TEST_INSTALL% is
// expanded from it.
TEST_F(InstallPathTest, Outcomes) {
  struct Row {
    const char* what;
    std::optional<std::string> registry;  // GRAVONEL_DIR in the product key
    const char* env_name;                 // an environment variable to set
    std::string env_value;
    const char* name;
    const char* sub;
    const char* file;
    int32_t code;
    std::optional<std::string> result;  // the path, or the message when it equals the error
    std::string message;                // the recorded message
  };
  const std::string file = Tmp("plain-file").string();
  const std::string missing = Tmp("gone").string();
  const Row rows[] = {
      {"value present", install_, nullptr, "", "GRAVONEL_DIR", "bin", nullptr, 0, install_ + "/bin", ""},
      {"with a file", install_, nullptr, "", "GRAVONEL_DIR", "bin", "Policy.dat", 0, install_ + "/bin/Policy.dat", ""},
      {"empty parts", install_ + "/", nullptr, "", "GRAVONEL_DIR", "", "", 0, install_, ""},
      {"value missing", std::nullopt, nullptr, "", "GRAVONEL_DIR", "bin", nullptr, -110,
       "Error: 'GRAVONEL_DIR' is neither defined as an environment variable nor registered in the Registry.",
       "Error: 'GRAVONEL_DIR' is neither defined as an environment variable nor registered in the Registry."},
      {"environment not consulted", std::nullopt, "GRAVONEL_DIR", install_, "GRAVONEL_DIR", "bin", nullptr, -110,
       "Error: 'GRAVONEL_DIR' is neither defined as an environment variable nor registered in the Registry.",
       "Error: 'GRAVONEL_DIR' is neither defined as an environment variable nor registered in the Registry."},
      {"percent name expanded", std::nullopt, "GV_TEST_INSTALL", install_, "%GV_TEST_INSTALL%", "bin", nullptr, 0,
       install_ + "/bin", ""},
      {"empty value", "", nullptr, "", "GRAVONEL_DIR", "bin", nullptr, -111, std::nullopt,
       "Error: Environment variable 'GRAVONEL_DIR' is defined, but has a NULL value."},
      {"a file", file, nullptr, "", "GRAVONEL_DIR", "bin", nullptr, -400, std::nullopt,
       "Error: Environment variable 'GRAVONEL_DIR' is defined to be directory '" + file + "',\nbut '" + file +
           "' is not a directory."},
      {"missing folder", missing, nullptr, "", "GRAVONEL_DIR", "bin", nullptr, -402, std::nullopt,
       "Error: Environment variable 'GRAVONEL_DIR' is defined, but the directory value '" + missing +
           "' does not exist."},
      {"below a file", file + "/x", nullptr, "", "GRAVONEL_DIR", "bin", nullptr, -400, std::nullopt,
       "Error: Environment variable 'GRAVONEL_DIR' is defined, but something wrong with directory value '" + file +
           "/x'."},
      {"no name", install_, nullptr, "", nullptr, "bin", nullptr, -50,
       "Severe Error:Internal Error: The following component is NULL:\n   pcHalcrenEnvVar: 'NULL'.\n.",
       "Severe Error:Internal Error: The following component is NULL:\n   pcHalcrenEnvVar: 'NULL'.\n."},
  };
  for (const Row& row : rows) {
    SetInstallValue(row.registry);
    // A skip raised inside a helper ends only that helper, so the test body has to look for it and
    // return by itself.
    if (IsSkipped()) return;
    if (row.env_name) setenv(row.env_name, row.env_value.c_str(), 1);

    char buffer[gvsvc::kPathBufferSize];
    const char* result = BldHalcrenPathNm(buffer, row.name, row.sub, row.file, 0);
    // The loop does not reset the state itself. The percent row expects 0 right after two rows
    // that ended in -110, so it also checks that an old error does not linger.
    EXPECT_EQ(ProgramErrorState().GetErrorCode(), row.code) << row.what;
    if (row.result) {
      ASSERT_NE(result, nullptr) << row.what;
      EXPECT_EQ(std::string(result), *row.result) << row.what;
    } else {
      EXPECT_EQ(result, nullptr) << row.what;
    }
    // The message column counts only for failing rows; the rows with code 0 leave it empty and it
    // is not compared.
    if (row.code != 0) { EXPECT_EQ(std::string(ProgramErrorState().GetErrorMessage()), row.message) << row.what; }
    // EXPECT_EQ compares two char pointers by address, so for these two codes the caller gets the
    // error state's own text and not a copy in its buffer. A caller cannot take a non-null result
    // as a path without looking at the error code.
    if (row.code == -110 || row.code == -50) { EXPECT_EQ(result, ProgramErrorState().GetErrorMessage()) << row.what; }
    if (row.env_name) unsetenv(row.env_name);
  }
}

TEST_F(InstallPathTest, FailuresGoToTheErrorLog) {
  gvsvc::Log log(Tmp("errors.log").c_str(), 0, 1024, 1000000, 0, 1);
  gvsvc::SetErrorLog(&log);
  MakeMachineKey(gvsvc::kProductKey);
  if (IsSkipped()) return;
  // With the exit flag the program goes on: the error is printed and returned.
  const char* result = BldHalcrenPathNm(nullptr, "GRAVONEL_DIR", "bin", nullptr, 1);
  EXPECT_EQ(result, ProgramErrorState().GetErrorMessage());
  std::string text = ReadFile(Tmp("errors.log"));
  // rfind with position 0 matches only at the start of the text. The prefix stops before the
  // source line number, so edits to InstallPath.cpp do not break the check.
  EXPECT_EQ(text.rfind("[BldHalcrenPathNm:InstallPath.cpp:", 0), 0u) << text;
  // The log writes the error without the space after "Error:" that the message in
  // ProgramErrorState has, so the two texts cannot share one expected string.
  EXPECT_NE(text.find("] Error:'GRAVONEL_DIR' is neither defined as an environment variable nor registered in the "
                      "Registry.\n"),
            std::string::npos)
      << text;
}

// With a null buffer the result lives in static storage. Three results must stay readable side by
// side, and the fourth call takes over the storage of one of them, so a caller that keeps such a
// pointer across further calls has to copy the text.
TEST_F(InstallPathTest, ThreeStaticBuffersInTurn) {
  SetMachineText(gvsvc::kProductKey, "GRAVONEL_DIR", install_);
  if (IsSkipped()) return;
  const char* a = BldHalcrenPathNm(nullptr, "GRAVONEL_DIR", "bin", "a", 0);
  const char* b = BldHalcrenPathNm(nullptr, "GRAVONEL_DIR", "bin", "b", 0);
  const char* c = BldHalcrenPathNm(nullptr, "GRAVONEL_DIR", "bin", "c", 0);
  EXPECT_EQ(std::string(a), install_ + "/bin/a");
  EXPECT_EQ(std::string(b), install_ + "/bin/b");
  EXPECT_EQ(std::string(c), install_ + "/bin/c");
  const char* d = BldHalcrenPathNm(nullptr, "GRAVONEL_DIR", "bin", "d", 0);
  EXPECT_TRUE(d == a || d == b || d == c);
  EXPECT_EQ(std::string(d), install_ + "/bin/d");
}

TEST_F(InstallPathTest, LongPathIsCutToTheBuffer) {
  SetMachineText(gvsvc::kProductKey, "GRAVONEL_DIR", install_);
  if (IsSkipped()) return;
  std::string file(2000, 'f');
  char buffer[gvsvc::kPathBufferSize];
  const char* result = BldHalcrenPathNm(buffer, "GRAVONEL_DIR", "bin", file.c_str(), 0);
  ASSERT_NE(result, nullptr);
  // The 2000-character file name cannot fit, and the path is cut and still returned. One byte of
  // the buffer goes to the terminator, hence the size less one.
  EXPECT_EQ(std::string(result).size(), gvsvc::kPathBufferSize - 1);
}

// A log name without a folder is resolved through the registered install directory, which needs
// its bin folder to exist; SetUp makes it. GetLogPath then returns the full path.
TEST_F(InstallPathTest, BareLogNameGoesToTheBinFolder) {
  SetMachineText(gvsvc::kProductKey, "GRAVONEL_DIR", install_);
  if (IsSkipped()) return;
  gvsvc::Log log("GVServer.log", 0, 1024, 1000000, 0, 0);
  ASSERT_EQ(log.GetErrorCode(), 0);
  EXPECT_EQ(std::string(log.GetLogPath()), install_ + "/bin/GVServer.log");
  log.LogEntry("here");
  EXPECT_EQ(ReadFile(install_ + "/bin/GVServer.log"), "here.\n");
}

// Without an install directory (none registered, or one that is gone) a
// bare log name never becomes a file in the folder the program was started
// from: the entries go to the standard error.
TEST_F(InstallPathTest, BareLogNameWithoutTheInstallDirectoryGoesToStandardErrorNotTheWorkingFolder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"not registered", std::nullopt},
      {"registered, gone", Tmp("gone").string()},
  };
  const std::filesystem::path started_in = std::filesystem::current_path();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    SetInstallValue(rows[i].second);
    if (IsSkipped()) return;
    const std::filesystem::path work = Tmp("work-" + std::to_string(i));
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);
    // The capture file lies beside the work folder and not in it, because the folder must still be
    // empty at the end.
    const std::string captured = Tmp("stderr-" + work.filename().string()).string();
    // Text still buffered in stderr would otherwise be written after the switch and land in the
    // capture file.
    fflush(stderr);
    // Keeps a second descriptor on the real standard error, the only way back once dup2 has
    // replaced descriptor 2.
    int saved = dup(2);
    int into = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(into, 0);
    dup2(into, 2);
    close(into);
    {
      // The log lives in its own block so that it is destroyed while descriptor 2 still points at
      // the capture file. Falling back to standard error is no failure: the code stays 0, and the
      // null path is what tells the two cases apart.
      gvsvc::Log log("GVServer.log", 0, 1024, 1000000, 0, 0);
      EXPECT_EQ(log.GetErrorCode(), 0);
      EXPECT_EQ(log.GetLogPath(), nullptr);
      log.LogEntry("here");
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::filesystem::current_path(started_in);
    EXPECT_TRUE(std::filesystem::is_empty(work)) << "a log was written into the working folder";
    const std::string said = ReadFile(captured);
    // Only the ending is compared, so other text may come before the entry.
    EXPECT_TRUE(said.size() >= 6 && said.substr(said.size() - 6) == "here.\n") << said;
  }
}

// The size argument goes in as the room in the buffer and comes back as the bytes used with the
// terminator: "Enabled" has 7 characters, so 8. With room for only 4 the same value is answered
// with 234.
TEST_F(InstallPathTest, ObtainCorvathRegistryInfo) {
  SetMachineText(gvsvc::kProductKey, "ServerLogging", "Enabled");
  if (IsSkipped()) return;
  gvsvc::Log log(Tmp("errors.log").c_str(), 0, 1024, 1000000, 0, 0);
  gvsvc::SetErrorLog(&log);

  char value[40];
  uint32_t size = sizeof value;
  EXPECT_EQ(gvsvc::ObtainCorvathRegistryInfo("ServerLogging", value, &size), 0u);
  EXPECT_STREQ(value, "Enabled");
  EXPECT_EQ(size, 8u);
  EXPECT_TRUE(ProgramErrorState().IsOk());

  struct Row {
    const char* value;
    const char* key;
    uint32_t room;
    uint32_t rc;
    std::string message;
  };
  const Row rows[] = {
      {"Nope", gvsvc::kProductKey, 40, 2, "Error: 2:Errno Not Translated: quering value Nope from registry."},
      {"ServerLogging", gvsvc::kProductKey, 4, 234,
       "Error: 234:Errno Not Translated: quering value ServerLogging from registry."},
      {"ServerLogging", "Software\\Nope", 40, 2,
       "Error: 2:Errno Not Translated: opening the Registry for key Software\\Nope, 2."},
  };
  for (const Row& row : rows) {
    ProgramErrorState().Reset();
    // The call writes to size, so it has to be set anew for the next row.
    size = row.room;
    EXPECT_EQ(gvsvc::ObtainCorvathRegistryInfo(row.value, value, &size, row.key), row.rc) << row.message;
    // The state holds -1 for all three rows; the registry's own code is found in the return value
    // and in the message.
    EXPECT_EQ(ProgramErrorState().GetErrorCode(), -1);
    EXPECT_EQ(std::string(ProgramErrorState().GetErrorMessage()), row.message);
  }
  auto lines = Lines(ReadFile(Tmp("errors.log")));
  ASSERT_EQ(lines.size(), 3u);
  // The same failure reads differently in the two places: the log puts the code after the text,
  // the message in ProgramErrorState before it.
  EXPECT_EQ(lines[0], "Error:quering value Nope from registry:2 Errno Not Translated.");
  EXPECT_EQ(lines[2], "Error:opening the Registry for key Software\\Nope, 2:2 Errno Not Translated.");
}

// The failures that once ended the program (the exit flag 1) now print the
// error, record it and return: the test goes on past each call.
TEST_F(InstallPathTest, ExitFlagNeverEndsTheProgram) {
  struct Row {
    const char* what;
    std::optional<std::string> registry;
    const char* name;
    int32_t code;
    bool returns_message;  // else null
  };
  const Row rows[] = {
      {"no name", install_, nullptr, -50, true},
      {"value missing", std::nullopt, "GRAVONEL_DIR", -110, true},
      {"empty value", "", "GRAVONEL_DIR", -111, false},
  };
  for (const Row& row : rows) {
    SetInstallValue(row.registry);
    if (IsSkipped()) return;
    ::testing::internal::CaptureStderr();
    const char* result = BldHalcrenPathNm(nullptr, row.name, "bin", nullptr, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ProgramErrorState().GetErrorCode(), row.code) << row.what;
    // The two codes -50 and -110 hand back the error text, while -111 gives null, just as without
    // the exit flag.
    if (row.returns_message) {
      EXPECT_EQ(result, ProgramErrorState().GetErrorMessage()) << row.what;
    } else {
      EXPECT_EQ(result, nullptr) << row.what;
    }
    // The error state is printed as the program would have before ending.
    EXPECT_NE(err.find("Function: 'BldHalcrenPathNm'"), std::string::npos) << row.what << "\n" << err;
  }
}

// Values longer than the 1,024-byte buffers are refused with the error of
// their step, never copied past the buffer.
TEST_F(InstallPathTest, OverLongValues) {
  MakeMachineKey(gvsvc::kProductKey);
  if (IsSkipped()) return;
  const std::string long_value(1500, 'v');
  setenv("GV_TEST_INSTALL", long_value.c_str(), 1);
  char buffer[gvsvc::kPathBufferSize];
  const char* result = BldHalcrenPathNm(buffer, "%GV_TEST_INSTALL%", "bin", nullptr, 0);
  EXPECT_EQ(ProgramErrorState().GetErrorCode(), -50);
  ASSERT_NE(result, nullptr);
  // The count in the message includes the terminator: 1500 characters and one more make 1501.
  EXPECT_EQ(std::string(result),
            "Severe Error:Internal Error: pacHalcrenEnvVarVal: '%GV_TEST_INSTALL%' is not large enough to hold "
            "expanded environment strings,1501  characters were expansion.");

  // A registry value that does not fit the buffer is not read.
  SetMachineText(gvsvc::kProductKey, "GRAVONEL_DIR", "/" + long_value);
  result = BldHalcrenPathNm(buffer, "GRAVONEL_DIR", "bin", nullptr, 0);
  // A value that is too long ends in the same -110 as a value that is not there, so the code alone
  // does not tell a caller which of the two happened.
  EXPECT_EQ(ProgramErrorState().GetErrorCode(), -110);
  EXPECT_EQ(result, ProgramErrorState().GetErrorMessage());
}

// A machine whose registry holds none of the keys: every helper reports the
// registry's answer, none crashes.
TEST_F(InstallPathTest, MissingKeys) {
  char buffer[gvsvc::kPathBufferSize];
  const char* result = BldHalcrenPathNm(buffer, "GRAVONEL_DIR", "bin", nullptr, 0);
  EXPECT_EQ(ProgramErrorState().GetErrorCode(), -110);
  EXPECT_EQ(result, ProgramErrorState().GetErrorMessage());

  // Clears the -110 of the first call, so that the message read below can only come from the
  // second.
  ProgramErrorState().Reset();
  char value[40] = "untouched";
  uint32_t size = sizeof value;
  // No key is passed, so the default is used; the message shows that opening the key failed,
  // before a value was asked for.
  EXPECT_EQ(gvsvc::ObtainCorvathRegistryInfo("ServerLogging", value, &size), 2u);
  EXPECT_EQ(std::string(ProgramErrorState().GetErrorMessage()),
            "Error: 2:Errno Not Translated: opening the Registry for key Software\\Corvath\\Gravonel\\2.1, 2.");
}
