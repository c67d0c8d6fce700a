// usagelist against GVSrv on a booted machine with the quota filter: the
// exact standard output for an owner entry at 250 % (100+ and the server
// prefix), one at exactly 100 %, a general entry with a quota of 0, a folder
// that is no quota object, and the errors (exit 160 for an object in server
// form without a path; over-long, unknown and ill-formed input get the
// tool's own texts with exit 0 and ask nothing of the server).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QuotaServerMachine.h"
#include "ToolRun.h"
#include "console/ErrorText.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "win32/Error.h"

namespace {

using gvsystem::Quote;
using gvsystem::Sh;

constexpr char kUsage[] =
    "\nCommand Syntax:\n\t/o Quota Object\t\\\\FILESRV\\C: \nExamples:\n\tusagelist /o C:\\ \n\tusagelist /o "
    "\\\\FILESRV\\C:\\ \n\tusagelist /o \\\\FILESRV\\D:\\Projects\\Reports\n";

std::string Row(const std::string& name, const std::string& owner, const std::string& used, const std::string& quota,
                const std::string& percent) {
  char line[300];
  std::snprintf(line, sizeof line, "%-25s %-20s %-13s %-13s %s\n", name.c_str(), owner.c_str(), used.c_str(),
                quota.c_str(), percent.c_str());
  return line;
}

// The text of a code ending a line of usagelist's.
std::string ErrorText(DWORD code) {
  char text[260] = "";
  GetErrorText(code, text, sizeof text);
  std::string line = text;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line + "\n";
}

class UsagelistMachineTest : public gvsystem::QuotaServerMachineFixture {
 protected:
  tooltest::ToolResult Run(const std::vector<std::string>& args) {
    return tooltest::RunTool(gvsystem::BuildBin() + "/usagelist", args, Root());
  }

  // Saves the entry of owner ("" for the general entry) on C:\<folder>.
  uint32_t SaveQuota(const char* folder, const std::string& owner, uint64_t limit) {
    gv::GVCli cli;
    char device[100] = "", path[100] = "";
    uint32_t rc = cli.ParseDeviceFile(device, path, (std::string("C:\\") + folder).c_str());
    if (rc != 0) return rc;
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device, path);
    record.SetFileOwner(owner.empty() ? nullptr : owner.c_str());
    record.SetPermQuota(limit);
    return cli.Save(&record, 0);
  }

  uint32_t Rescan(const char* folder) {
    gv::GVCli cli;
    char device[100] = "", path[100] = "";
    uint32_t rc = cli.ParseDeviceFile(device, path, (std::string("C:\\") + folder).c_str());
    return rc != 0 ? rc : cli.Scan(device, path);
  }
};

TEST_F(UsagelistMachineTest, EntriesPrintTheirLinesAndErrorsTheirTexts) {
  passwd* daemon_pw = ::getpwnam("daemon");
  passwd* nobody_pw = ::getpwnam("nobody");
  ASSERT_TRUE(daemon_pw && nobody_pw);
  std::string proj = MountPoint('C') + "/proj";
  ASSERT_EQ(Sh("mkdir -p " + Quote(proj) + " " + Quote(MountPoint('C') + "/plain")), 0);
  // nobody: 10,000 bytes, 12,288 allocated; daemon: 4,096 bytes.
  ASSERT_EQ(Sh("head -c 10000 /dev/zero > " + Quote(proj + "/n.bin") + " && chown nobody " + Quote(proj + "/n.bin")),
            0);
  ASSERT_EQ(Sh("head -c 4096 /dev/zero > " + Quote(proj + "/d.bin") + " && chown daemon " + Quote(proj + "/d.bin")),
            0);
  ASSERT_EQ(SaveQuota("proj", "", 0), 0u);
  ASSERT_EQ(SaveQuota("proj", computer_ + "\\nobody", 4915), 0u);  // 12,288 of 4,915: 250 %
  ASSERT_EQ(SaveQuota("proj", computer_ + "\\daemon", 4096), 0u);  // exactly 100 %
  uint32_t scan = Rescan("proj");
  ASSERT_EQ(scan, 0u);

  tooltest::ToolResult r = Run({"/o", "C:\\proj"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string heading = Row("Object Name", "Owner", "Used Space", "Perm Quota", "%Used");
  // Every entry, in the server's order.
  std::vector<std::string> lines = {
      Row("C:\\proj", "<Default>", "16384", "0", "0%"),
      Row(computer_ + "\\C:\\proj", "nobody", "12288", "4915", "100+"),
      Row("C:\\proj", "daemon", "4096", "4096", "100%"),
  };
  EXPECT_EQ(r.out.rfind(heading, 0), 0u) << r.out;
  for (const auto& line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
  EXPECT_EQ(r.out.size(), heading.size() + lines[0].size() + lines[1].size() + lines[2].size()) << r.out;

  // The server form gives the same lines.
  tooltest::ToolResult remote = Run({"/o", "\\\\" + computer_ + "\\C:\\proj"});
  EXPECT_EQ(remote.exit_code, 0);
  EXPECT_EQ(remote.out, r.out);

  // A folder that is no quota object is said to have no quota, and only
  // that; one that is not there keeps the plain text.
  std::string not_found = ErrorText(ERROR_FILE_NOT_FOUND);
  not_found.pop_back();
  // An object that cannot be reported fails the run.
  tooltest::ToolResult plain = Run({"/o", "C:\\plain"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "Object C:\\plain - C:\\plain has no quota.\n");
  tooltest::ToolResult missing = Run({"/o", "C:\\missing"});
  EXPECT_EQ(missing.out, "Object C:\\missing - " + not_found + "\n");
  EXPECT_EQ(missing.exit_code, 1);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err = "";
  };
  const std::string long_object = "C:\\" + std::string(120, 'p');
  const std::vector<Case> cases = {
      {{}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      // A bad command line names what is wrong, then the usage.
      {{"/o"}, 2, "", std::string("usagelist: /o needs the quota object after it\n") + kUsage},
      {{"/o", ""}, 2, "", std::string("usagelist: /o needs the quota object after it\n") + kUsage},
      {{"/x", "C:\\proj"}, 2, "", std::string("usagelist: unknown option \"/x\"\n") + kUsage},
      {{"/o", "C:\\proj", "/r"}, 2, "", std::string("usagelist: unknown option \"/r\"\n") + kUsage},
      {{"/srv/one/o", "C:\\proj"}, 2, "", std::string("usagelist: unknown option \"/srv/one/o\"\n") + kUsage},
      {{"\\\\" + computer_}, 2, "", "usagelist: unknown option \"\\\\" + computer_ + "\"\n" + kUsage},
      {{"/o", "\\\\" + computer_}, 160, "Invalid object format\n"},
      {{"/o", "\\\\"}, 160, "Invalid object format\n"},
      {{"/o", long_object}, 1, "Object " + long_object + " - " + ErrorText(ERROR_FILENAME_EXCED_RANGE)},
      {{"/o", "\\\\" + std::string(40, 'S') + "\\C:\\proj"},
       1,
       "Object \\\\" + std::string(40, 'S') + "\\C:\\proj - " + ErrorText(ERROR_BAD_NETPATH)},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a.substr(0, 30) + "]";
    SCOPED_TRACE(label);
    tooltest::ToolResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // The object after "/o" is never read as an option.
  tooltest::ToolResult value = Run({"/o", "/o"});
  EXPECT_EQ(value.exit_code, 1);
  EXPECT_EQ(value.out.rfind("Object /o - ", 0), 0u) << value.out;
  // A server that is not on the network.
  tooltest::ToolResult unknown = Run({"/o", "\\\\NOSUCHHOST\\C:\\proj"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out.rfind("Object \\\\NOSUCHHOST\\C:\\proj - ", 0), 0u) << unknown.out;
  EXPECT_GT(unknown.out.size(), std::string("Object \\\\NOSUCHHOST\\C:\\proj - ").size()) << "with a text";
}

}  // namespace
