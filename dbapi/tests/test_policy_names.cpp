// The name helpers: index file names and the case-insensitive comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gv/PolicyNames.h"
#include "gvsvc/Program.h"

namespace {

// Checks two text helpers: one builds a new string from a name and an extension, replacing or
// appending as needed, and the other orders two texts without regard to ASCII case. Both report
// bad arguments through one program-wide error state, so the failure cases reset it beforehand to
// read only their own error, and again afterwards so nothing leaks into later tests.
TEST(ReplaceExtension, Table) {
  struct Row {
    const char* name;
    const char* ext;
    const char* out;
  };
  const Row rows[] = {
      {"/x/bin/Policy.dat", ".idx", "/x/bin/Policy.idx"},
      {"/x/bin/Policy.dat", "idx", "/x/bin/Policy.idx"},
      {"/x/bin/Policy", ".idx", "/x/bin/Policy.idx"},
      {"/x/bin/Policy", "idx", "/x/bin/Policy.idx"},
      {"a.b.c", ".d", "a.b.d"},
      // A dot in a folder name is no extension.
      {"/home/u/.local/gv/bin/Policy", ".idx", "/home/u/.local/gv/bin/Policy.idx"},
      {"C:\\Program Files\\Gravonel.2\\bin\\Policy", ".idx", "C:\\Program Files\\Gravonel.2\\bin\\Policy.idx"},
      {"", ".idx", ".idx"},
  };
  for (const Row& row : rows) {
    char* out = nullptr;
    ASSERT_EQ(gv::ReplaceExtension(&out, row.name, row.ext), 0) << row.name;
    EXPECT_STREQ(out, row.out) << row.name << " + " << row.ext;
    // The helper allocates the result and the caller owns it, so each row frees its own.
    std::free(out);
  }
}

TEST(ReplaceExtension, MissingArgumentsAreRecorded) {
  gvsvc::ProgramErrorState().Reset();
  // A junk non-null value, so the null check below proves that the helper clears the output on
  // failure.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(gv::ReplaceExtension(&out, nullptr, ".idx"), -200);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(gvsvc::ProgramErrorState().GetErrorCode(), -200);
  EXPECT_EQ(gvsvc::ProgramErrorState().GetSeverity(), 3);
  EXPECT_STREQ(gvsvc::ProgramErrorState().GetFunction(), "ReplaceExtension");
  EXPECT_NE(std::string(gvsvc::ProgramErrorState().GetErrorMessage()).find("Insufficent Memory"), std::string::npos);
  gvsvc::ProgramErrorState().Reset();
  EXPECT_NE(gv::ReplaceExtension(&out, "a.dat", nullptr), 0);
  gvsvc::ProgramErrorState().Reset();
}

TEST(CompareNoCase, Table) {
  EXPECT_EQ(gv::CompareNoCase("\\Device\\X\\Users", "\\DEVICE\\x\\users"), 0);
  EXPECT_EQ(gv::CompareNoCase("", ""), 0);
  EXPECT_NE(gv::CompareNoCase("abc", "abcd"), 0);
  // Case is folded before ordering: c sorts before D. Compared as plain bytes, a (97) against A
  // (65) would give the opposite sign.
  EXPECT_LT(gv::CompareNoCase("abc", "ABD"), 0);
  EXPECT_GT(gv::CompareNoCase("b", "A"), 0);
  // Letters outside ASCII are compared as they are, as the indexes do.
  EXPECT_NE(gv::CompareNoCase("\xC3\xA9", "\xC3\x89"), 0);
  gvsvc::ProgramErrorState().Reset();
  EXPECT_NE(gv::CompareNoCase(nullptr, "a"), 0);
  EXPECT_STREQ(gvsvc::ProgramErrorState().GetFunction(), "CompareNoCase");
  gvsvc::ProgramErrorState().Reset();
}

}  // namespace
