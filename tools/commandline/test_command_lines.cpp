// The command line of every program the system ships: --help prints the
// usage on the standard output, nothing on the standard error, and exits
// 0; an option it does not know is named on the standard error and exits
// 2. Neither needs a machine or a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolRun.h"
#include "gvtest/TempDir.h"

namespace {

struct Program {
  std::string name;
  std::string usage;        // a text of its usage
  bool names_a_bad_option;  // net, the platform's message program, only gives the usage
};

const std::vector<Program> kPrograms = {
    {"gvmachine", "usage", true},       {"net", "usage", false},          {"gvexplorer", "Usage", true},
    {"GVPolicy", "usage", true},        {"GVSrv", "usage", true},         {"gvquota", "usage", true},
    {"gvservice", "usage", true},      {"fsclaim", "Command Syntax", true}, {"usagelist", "Command Syntax", true},
    {"svcsetup", "Usage", true},        {"mailsetup", "usage", true},     {"GVMgr", "Usage", true},
};

TEST(CommandLines, HelpIsTheUsageOnStandardOutputAndABadOptionIsNamed) {
  gvtest::TempDir dir("gvcommandline");
  std::string bin = tooltest::BuildBin();
  ASSERT_FALSE(bin.empty());
  // No machine is needed to answer either.
  setenv("GRAVONEL_MACHINE", (dir.path() / "none").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    tooltest::ToolResult help = tooltest::RunTool(bin + "/" + p.name, {"--help"}, dir.path().string());
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find(p.usage), std::string::npos) << help.out;
    EXPECT_EQ(help.out.back(), '\n');

    tooltest::ToolResult bad = tooltest::RunTool(bin + "/" + p.name, {"--no-such-option"}, dir.path().string());
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find(p.usage), std::string::npos) << bad.err;
    if (p.names_a_bad_option) EXPECT_NE(bad.err.find("--no-such-option"), std::string::npos) << bad.err;
  }
}

}  // namespace
