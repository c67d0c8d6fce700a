// The engine's utilities: numbers, texts, file names, install paths,
// temporary report files and node names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "EngineMachine.h"
#include "hc/EngineText.h"
#include "hc/NodeName.h"
#include "nt/Clock.h"

namespace {

using enginetest::EngineMachine;
using hc::GlobalErrorState;

// Adds nothing to EngineMachine. The tests here lean on what that fixture gives them: the install_
// and tmp_ folders and ErrorCode().
class EngineUtil : public EngineMachine {};

// Target values start at 99, and the failing rows expect 99 back: a refused text must leave the
// caller's number as it was. Empty text gives -200, stray characters -201 and a number out of
// range, negative ones included, -305. Base 0 reads the base from the text, so "0x1F" is 16 + 15 =
// 31.
TEST_F(EngineUtil, ConvertStringToNumber) {
  struct Case {
    const char* text;
    int base;
    int32_t rc;
    uint32_t value;
  } cases[] = {
      {"42", 10, 0, 42},          {"0x1F", 0, 0, 31},       {"  7", 10, 0, 7},
      {"12a", 10, -201, 99},      {"x12", 10, -201, 99},    {"", 10, -200, 99},
      {"4294967295", 10, 0, 4294967295u}, {"4294967296", 10, -305, 99}, {"-1", 10, -305, 99},
  };
  for (const Case& c : cases) {
    // The record keeps its first error until it is reset, so each row starts with an empty one.
    hc::ErrorState::Reset(GlobalErrorState());
    uint32_t v = 99;
    EXPECT_EQ(hc::ConvertStringToNumber(&v, c.text, c.base), c.rc) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  hc::ErrorState::Reset(GlobalErrorState());
  // The target's width sets the range: 65535 is the largest value 16 bits hold, and 65536 is
  // refused with s still 1.
  uint16_t s = 1;
  EXPECT_EQ(hc::ConvertStringToNumber(&s, "65536", 10), -305);
  EXPECT_EQ(s, 1);
  hc::ErrorState::Reset(GlobalErrorState());
  EXPECT_EQ(hc::ConvertStringToNumber(&s, "65535", 10), 0);
  EXPECT_EQ(s, 65535);
  EXPECT_EQ(hc::ConvertStringToNumber(&s, nullptr, 10), -100);
}

TEST_F(EngineUtil, TextEdits) {
  char a[] = " \t text here \r\n";
  EXPECT_STREQ(hc::TrimWhiteSpace(a), "text here");
  char b[] = "MiXeD";
  // A count of 2 lowers only the first two characters, 0 means the whole text, and a negative
  // count changes nothing.
  EXPECT_STREQ(hc::LowerCaseString(b, 2), "miXeD");
  EXPECT_STREQ(hc::LowerCaseString(b, 0), "mixed");
  char c[] = "KEEP";
  EXPECT_STREQ(hc::LowerCaseString(c, -1), "KEEP");

  char buf[32] = "Dear [USER], [USER] again";
  // One call replaces only the first match, so the second call reaches the name left over. A null
  // replacement counts as empty text, which leaves two spaces behind the comma.
  hc::STRreplace(buf, "[USER]", "bob", sizeof buf);
  EXPECT_STREQ(buf, "Dear bob, [USER] again");
  hc::STRreplace(buf, "[USER]", nullptr, sizeof buf);
  EXPECT_STREQ(buf, "Dear bob,  again");
  // The full result, "ab0123456789cd", has 14 characters. The buffer holds 9 and a terminator, so
  // the text is cut there.
  char small[10] = "ab[X]cd";
  hc::STRreplace(small, "[X]", "0123456789", sizeof small);
  EXPECT_STREQ(small, "ab0123456");
}

TEST_F(EngineUtil, TimeTextsAndMessages) {
  // Pins the clock, since the texts below depend on the current time.
  GvSetClock(GvTime(std::chrono::seconds(878764258)));  // 1997-11-05 21:10:58 UTC
  // The argument is read in more than one way: 0 is now, 1 is one day back, and 172,800 counts
  // seconds from 1 January 1970, two full days that end on the 3rd.
  EXPECT_STREQ(hc::TimeToDecFormat(0), "05-NOV-1997 21:10:58");
  EXPECT_STREQ(hc::TimeToDecFormat(1), "04-NOV-1997 21:10:58");
  EXPECT_STREQ(hc::TimeToDecFormat(86400 * 2), "03-JAN-1970 00:00:00");
  char* stamped = nullptr;
  // The caller owns the new array and must release it with delete[].
  ASSERT_EQ(hc::AppendTimeStampToFileName(&stamped, "CLIMain.dtlog"), 0);
  EXPECT_STREQ(stamped, "CLIMain.dtlog.1997Nov05211058");
  delete[] stamped;
  // Drops the pinned time so that it does not reach later tests.
  GvSetClock(std::nullopt);

  // Results rotate through three buffers. A returned text survives two further calls and is
  // overwritten by the third, so callers must copy what they need for longer.
  const char* m1 = hc::BuildMessage("one %d", 1);
  const char* m2 = hc::BuildMessage("two");
  const char* m3 = hc::BuildMessage("three");
  EXPECT_STREQ(m1, "one 1");
  EXPECT_STREQ(m2, "two");
  EXPECT_STREQ(hc::BuildMessage("four"), "four");  // reuses m1's buffer
  EXPECT_STREQ(m1, "four");
  EXPECT_STREQ(m3, "three");
  // A message that does not fit is refused with null and -106, not cut.
  std::string big(1025, 'x');
  EXPECT_EQ(hc::BuildMessage("%s", big.c_str()), nullptr);
  EXPECT_EQ(ErrorCode(), -106);
}

// Only a period behind the last separator starts an extension. If there is one, the new extension
// replaces it, otherwise it is appended, and the period in front of the given extension is
// optional.
TEST_F(EngineUtil, FileNameExtensions) {
  struct Case {
    const char* name;
    const char* ext;
    const char* want;
  } cases[] = {
      {"Policy.dat", ".idx", "Policy.idx"},
      {"Policy.dat", "idx", "Policy.idx"},
      {"C:\\dir.x\\AutoMail", "SERVER1", "C:\\dir.x\\AutoMail.SERVER1"},  // not the folder's period
      {"/a.b/Policy.dat", ".idx", "/a.b/Policy.idx"},
      {"AutoMail", "SERVER1", "AutoMail.SERVER1"},
      {"AutoMail", ".SERVER1", "AutoMail.SERVER1"},
  };
  for (const Case& c : cases) {
    char* out = nullptr;
    // Every success hands over a new array, hence the delete[] in each round.
    ASSERT_EQ(hc::AddReplaceFileNameExtension(&out, c.name, c.ext), 0);
    EXPECT_STREQ(out, c.want);
    delete[] out;
  }
  char* out = nullptr;
  EXPECT_EQ(hc::AddReplaceFileNameExtension(&out, nullptr, "x"), -100);
}

TEST_F(EngineUtil, InstallPaths) {
  std::string d = install_.string();
  // With a null target the function returns a text of its own, copied here at once.
  EXPECT_EQ(std::string(hc::BldHalcrenPathNm(nullptr, "GRAVONEL_DIR", "bin", "AutoMail", 0)),
            d + "\\bin\\AutoMail");
  char buf[hc::kEnginePathSize];
  // With a buffer, success returns that same buffer. A null file name ends the path at the folder,
  // with no backslash after it.
  EXPECT_EQ(hc::BldHalcrenPathNm(buf, "GRAVONEL_DIR", "output", nullptr, 0), buf);
  EXPECT_EQ(std::string(buf), d + "\\output");
  EXPECT_EQ(hc::EngineHostPath(buf), d + "/output");

  // From the environment when the name holds "%".
  setenv("GV_ENGINE_TEST_DIR", d.c_str(), 1);
  // Percent signs around the name switch the lookup from the registry to the environment.
  EXPECT_EQ(std::string(hc::BldHalcrenPathNm(nullptr, "%GV_ENGINE_TEST_DIR%", "bin", nullptr, 0)),
            d + "\\bin");
  unsetenv("GV_ENGINE_TEST_DIR");

  // A missing value gives the message and -110; the process goes on.
  const char* rc = hc::BldHalcrenPathNm(nullptr, "NO_SUCH_VALUE", "bin", nullptr, 1);
  // The call passed 1 as its last argument and got the message text where a path would stand, so a
  // result that is not null does not prove success. The failing calls below pass 0 and expect
  // null.
  EXPECT_EQ(ErrorCode(), -110);
  ASSERT_NE(rc, nullptr);
  EXPECT_NE(std::string(rc).find("neither defined"), std::string::npos);

  // A missing folder, a file in place of a folder, an empty value.
  enginetest::SetRegText(hc::kEngineProductKey, "MISSING_DIR", (tmp_ / "nope").string());
  // No reset stands between these cases, yet each expects the code of its own call: -402 for a
  // missing folder, -400 for a file in its place, -111 for an empty value.
  EXPECT_EQ(hc::BldHalcrenPathNm(nullptr, "MISSING_DIR", "bin", nullptr, 0), nullptr);
  EXPECT_EQ(ErrorCode(), -402);
  enginetest::WriteBytes(tmp_ / "file", "x");
  enginetest::SetRegText(hc::kEngineProductKey, "FILE_DIR", (tmp_ / "file").string());
  EXPECT_EQ(hc::BldHalcrenPathNm(nullptr, "FILE_DIR", "bin", nullptr, 0), nullptr);
  EXPECT_EQ(ErrorCode(), -400);
  enginetest::SetRegText(hc::kEngineProductKey, "EMPTY_DIR", "");
  EXPECT_EQ(hc::BldHalcrenPathNm(nullptr, "EMPTY_DIR", "bin", nullptr, 0), nullptr);
  EXPECT_EQ(ErrorCode(), -111);

  // A path longer than the buffer is refused, never written past it.
  std::string longName(1100, 'n');
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(hc::BldHalcrenPathNm(buf, "GRAVONEL_DIR", "bin", longName.c_str(), 0), nullptr);
  EXPECT_EQ(ErrorCode(), -106);

  // At the limit: a result of 1,023 characters fits with its terminator; one
  // of 1,024 is refused and leaves the buffer as it was.
  const size_t fixed = d.size() + std::strlen("\\bin\\");
  // Guards the unsigned subtraction below, which would wrap to a huge length if the fixed part
  // were too long. With an install path of 40 characters, fixed is 45, fits gets 978 characters
  // and over gets 979.
  ASSERT_LT(fixed, hc::kEnginePathSize - 1);
  std::string fits(hc::kEnginePathSize - 1 - fixed, 'f');
  std::memset(buf, 'z', sizeof buf);
  ASSERT_EQ(hc::BldHalcrenPathNm(buf, "GRAVONEL_DIR", "bin", fits.c_str(), 0), buf);
  EXPECT_EQ(std::strlen(buf), hc::kEnginePathSize - 1);
  std::string over(hc::kEnginePathSize - fixed, 'o');
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(hc::BldHalcrenPathNm(buf, "GRAVONEL_DIR", "bin", over.c_str(), 0), nullptr);
  EXPECT_EQ(ErrorCode(), -106);
  // Compares all bytes, not a terminated text, so even a single terminator written by the refused
  // call would show.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'z'));
  EXPECT_EQ(hc::BldHalcrenPathNm(nullptr, "GRAVONEL_DIR", "bin", over.c_str(), 0), nullptr);
  EXPECT_EQ(ErrorCode(), -106);
}

// A MountPoint value replaces the drive and its colon. A drive without one, such as e:, maps to a
// folder under tmp_/volumes named by the letter in upper case.
TEST_F(EngineUtil, DriveLettersMapToTheirMountPoint) {
  enginetest::SetRegText("SYSTEM\\Volumes\\D:", "MountPoint", "/mnt/dvol");
  EXPECT_EQ(hc::EngineHostPath("D:\\Reports\\a.txt"), "/mnt/dvol/Reports/a.txt");
  EXPECT_EQ(hc::EngineHostPath("e:\\x"), (tmp_ / "volumes" / "E").string() + "/x");
}

TEST_F(EngineUtil, TemporaryReportFilesAreNewAndPrivate) {
  char a[hc::kEnginePathSize];
  char b[hc::kEnginePathSize];
  ASSERT_EQ(hc::BuildTempReportFileName(a, ".RPT"), 0) << GlobalErrorState()->GetErrorMessage();
  ASSERT_EQ(hc::BuildTempReportFileName(b, "RPT"), 0);
  std::string prefix = install_.string() + "\\tmp\\HC_RPT_";
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // path begins with the prefix.
  EXPECT_EQ(std::string(a).rfind(prefix, 0), 0u) << a;
  EXPECT_EQ(std::string(a).substr(std::strlen(a) - 4), ".RPT");
  EXPECT_STRNE(a, b);
  struct stat st {};
  // The call creates the empty file and does not merely pick a name, so stat must find it.
  ASSERT_EQ(stat(hc::EngineHostPath(a).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((install_ / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder open to others is refused; there is no fallback.
  chmod((install_ / "tmp").c_str(), 0777);
  EXPECT_EQ(hc::BuildTempReportFileName(a, ".RPT"), -400);
  // Restores the mode so that the next call fails on the buffer size and not on the folder.
  chmod((install_ / "tmp").c_str(), 0700);
  // Room for 19 characters: "\tmp\HC_RPT_" and ".RPT" take 16 of them, which leaves too few for
  // the install folder.
  char tiny[20];
  EXPECT_EQ(hc::BuildTempReportFileName(tiny, ".RPT", sizeof tiny), -106);
}

// Separators and colons become underscores and angle brackets become 1. In "//../../etc/passwd"
// the two leading slashes go, then the first period of each pair turns into an underscore, so no
// ".." remains.
TEST_F(EngineUtil, CleanNodeName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"//SERVER1", "SERVER1"},
      {"<NODE>", "1NODE1"},
      {"NODE::x", "DE__x"},
      {"//../../etc/passwd", "_.__._etc_passwd"},
      {"//a\\b", "a_b"},
      {"//host:5500", "host_5500"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    char buf[300];
    std::strcpy(buf, c.in);
    EXPECT_STREQ(hc::CleanNodeName(buf), c.out) << c.in;
  }
  std::string longName(400, 'n');
  char big[401];
  std::strcpy(big, longName.c_str());
  // Names are cut to 255 characters.
  EXPECT_EQ(std::strlen(hc::CleanNodeName(big)), 255u);
}

TEST_F(EngineUtil, NodeInformation) {
  char name[hc::kNodeNameSize];
  uint16_t model = 1;
  // Null means success here. The last argument chooses whether the name starts with "//". Only the
  // form is checked, since the name depends on the machine.
  ASSERT_EQ(hc::GetCurrentNodeInformation(name, &model, 1), nullptr);
  EXPECT_EQ(std::string(name).rfind("//", 0), 0u);
  EXPECT_GT(std::strlen(name), 2u);
  ASSERT_EQ(hc::GetCurrentNodeInformation(name, &model, 0), nullptr);
  EXPECT_NE(name[0], '/');
}

TEST_F(EngineUtil, HostsFile) {
  char path[hc::kEnginePathSize];
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  std::filesystem::create_directories(tmp_ / "etc");
  enginetest::SetRegText(key, "DataBasePath", (tmp_ / "etc").string());
  // Neither file exists yet, which gives -305. Adding lmhosts first and hosts second shows that
  // lmhosts serves only while hosts is absent.
  EXPECT_EQ(hc::GetCurrentTCPIPHostFileName(path), -305);
  hc::ErrorState::Reset(GlobalErrorState());
  enginetest::WriteBytes(tmp_ / "etc" / "lmhosts", "");
  ASSERT_EQ(hc::GetCurrentTCPIPHostFileName(path), 0);
  EXPECT_EQ(std::string(path), (tmp_ / "etc").string() + "\\lmhosts");
  enginetest::WriteBytes(tmp_ / "etc" / "hosts", "");
  ASSERT_EQ(hc::GetCurrentTCPIPHostFileName(path), 0);
  EXPECT_EQ(std::string(path), (tmp_ / "etc").string() + "\\hosts");
}

}  // namespace
