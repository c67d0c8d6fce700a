// Alarm message templates: macros filled from the check values, and the
// command of a follow-up never run now.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hc/PolicyEngine.h"

namespace hc {
namespace {

// Hands out the inherited check record by reference, so a test can set the values the macros are
// filled from without running a check.
struct Engine : PolicyEngineNT {
  CheckRecord& check() { return _clCheck; }
};

TEST(PolicyTemplates, MacrosAreFilledOnceEachAndLongTextsStayBounded) {
  Engine e;
  e.check().value = 85;
  e.check().limit = 80;
  e.check().free = 1.5f;
  std::snprintf(e.check().object_name, sizeof e.check().object_name, "%s", "C:\\data|x");
  std::snprintf(e.check().owner_or_directory, sizeof e.check().owner_or_directory, "%s", "alice");
  const char* out = nullptr;
  // Numbers are padded to eight characters, so 85 becomes three spaces and 85.00. The second
  // [percent] has to stay as written, since a macro is filled only at its first place.
  e.expand_template("[object name] at [percent] of [limit], [freeblks] MB free, [user] [percent]", &out);
  EXPECT_STREQ(out, "C:\\data|x at    85.00 of       80,     1.50 MB free, alice [percent]");

  // A template that grows past the work text is cut, never overrun.
  std::string big(250, 'x');
  for (int i = 0; i < 3; ++i) big += "[object name]";
  std::snprintf(e.check().object_name, sizeof e.check().object_name, "%s", std::string(255, 'n').c_str());
  e.expand_template(big.c_str(), &out);
  EXPECT_LT(std::string(out).size(), 1024u);
}

TEST(PolicyTemplates, ACommandWithAFollowUpTimeIsNotRunNow) {
  Engine e;
  PolThrActions a{};
  std::snprintf(a.command, sizeof a.command, "%s", "touch /nonexistent/x !OBJECT");
  a.delay = 3600;
  e.run_command(ThresholdActionsView::Of(a), "P", "O");
  EXPECT_TRUE(e.started_commands().empty());
  // The same engine is used again, so the count of one below also shows that the delayed call
  // added nothing.
  a.delay = 0;
  std::snprintf(a.command, sizeof a.command, "%s", "true !OBJECT");
  e.run_command(ThresholdActionsView::Of(a), "P", "O");
  ASSERT_EQ(e.started_commands().size(), 1u);
  // !OBJECT is taken out of the script, leaving its space behind. After -c, sh becomes $0 and the
  // two names $1 and $2, so the shell gets them as arguments and does not parse them as script
  // text.
  EXPECT_EQ(e.started_commands()[0],
            (std::vector<std::string>{"/bin/sh", "-c", "true ", "sh", "P", "O"}));
}

}  // namespace
}  // namespace hc
