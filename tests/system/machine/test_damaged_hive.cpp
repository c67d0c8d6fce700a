// A machine whose hive was damaged while it was down (cut short, bytes
// changed) does not start: the start names the hive and what is wrong with
// it, and nothing runs. Put back whole, the machine starts again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "MachineFixture.h"

namespace {

using gvsystem::Quote;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using DamagedHiveTest = gvsystem::MachineFixture;

TEST_F(DamagedHiveTest, AMachineWithADamagedHiveDoesNotStartAndSaysWhy) {
  std::string out;
  ASSERT_TRUE(Stop(&out)) << out;
  const std::string hive = Root() + "/registry/HKLM.reg";
  const std::string whole = ReadAll(hive);
  ASSERT_GT(whole.size(), 200u);
  std::string flipped = whole;
  for (size_t i = whole.size() / 2; i < whole.size() / 2 + 16; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {{"cut to half", whole.substr(0, whole.size() / 2)},
               {"16 bytes flipped", flipped},
               {"cut to its first line", whole.substr(0, whole.find('\n'))},
               {"cut to its first line and its end", whole.substr(0, whole.find('\n') + 1)}};
  for (const Case& c : cases) {
    WriteAll(hive, c.text);
    EXPECT_FALSE(Start(&out)) << c.what << ": " << out;
    EXPECT_NE(out.find("the machine hive is damaged: " + hive), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(Gvmachine("status --root " + Quote(Root()), &out), 3) << c.what << ": " << out;
    EXPECT_NE(out.find("not running"), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(ReadAll(hive), c.text) << c.what << ": the damaged hive was written over";
  }
  WriteAll(hive, whole);
  EXPECT_TRUE(Start(&out)) << out;
  EXPECT_EQ(Gvmachine("status --root " + Quote(Root()), &out), 0) << out;
}

}  // namespace
