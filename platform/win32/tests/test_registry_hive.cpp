/*
 * Checks the text form of a hive in memory, without touching any file. Trees are built either by
 * adding keys and values or by parsing text, and are then compared as nodes or as serialized text.
 * Parsing and serializing are held to be exact opposites for text that the hive wrote itself,
 * while the parser also takes other layouts, such as CRLF line ends and comments. For text it
 * refuses, it must give the line and the reason and leave the tree empty.
 */
#include <gtest/gtest.h>

#include "win32/RegistryHive.h"

namespace {

// Adds no terminator, which makes it the way to build text data that lacks one.
std::vector<BYTE> Bytes(std::string_view s) { return std::vector<BYTE>(s.begin(), s.end()); }

// The bytes of a literal without its implicit terminator (zero bytes written
// in it stay).
template <size_t N>
std::vector<BYTE> Literal(const char (&s)[N]) {
  // N counts the terminator the compiler adds, and this leaves it out. A caller that wants one
  // stored writes it: "2\0" gives the two bytes "2" and zero.
  return std::vector<BYTE>(s, s + N - 1);
}

// The path starts below the root and does not name it. The node returned belongs to the hive, so
// it must not be used after the hive is gone.
GvRegNode* Key(GvRegHive& hive, const std::string& path) {
  std::vector<std::string> names;
  EXPECT_TRUE(GvRegSplitPath(path, &names)) << path;
  return hive.Find(names);
}

}  // namespace

TEST(RegistryHive, RoundTripKeepsEveryKindOfValue) {
  GvRegHive hive("HKEY_LOCAL_MACHINE");
  GvRegNode* key = hive.root().AddSubkey("SOFTWARE", nullptr)->AddSubkey("Corvath", nullptr);
  key->SetValue({"Text", REG_SZ, Literal("a \"quoted\" C:\\path\0")});
  key->SetValue({"", REG_SZ, Literal("default\0")});
  // The bytes are in little-endian order: 2a 00 00 00 is 42 and is written as dword:0000002a.
  key->SetValue({"Count", REG_DWORD, {0x2a, 0, 0, 0}});
  // A hundred bytes are enough to make the hex text run over several lines, which is checked
  // below.
  key->SetValue({"Blob", REG_BINARY, std::vector<BYTE>(100, 0xAB)});
  key->SetValue({"Expand", REG_EXPAND_SZ, Literal("%HOME%\\x\0")});
  key->SetValue({"Multi", REG_MULTI_SZ, Literal("a\0b\0\0")});
  key->SetValue({"Lines", REG_SZ, Literal("two\nlines\0")});
  // Quoted text stands for data with a terminator, so these three bytes need another form or they
  // would come back as four.
  key->SetValue({"NoTerminator", REG_SZ, Bytes("abc")});
  key->SetValue({"Empty", REG_BINARY, {}});
  // An unnamed type number must survive as it is, and the quote and backslash in the name have to
  // be escaped.
  key->SetValue({"Odd\"Name\\", 0x1234, {1, 2}});
  // key is still read at the end of the test, so adding another key must leave existing nodes
  // where they are.
  hive.root().AddSubkey("SYSTEM", nullptr);

  std::string text = hive.Serialize();
  // The header, the check line of what follows, then the keys.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n; check: ", 0), 0u) << text;
  // Skips two line breaks, that of the header and that of the check line, to find where the
  // checked part starts.
  size_t body = text.find('\n', text.find('\n') + 1) + 1;
  // The body opens with the empty line before the first key, so that line break is counted in the
  // size on the check line too.
  EXPECT_EQ(text.find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"), body) << text;
  EXPECT_NE(text.find(" " + std::to_string(text.size() - body) + " bytes, SHA-256 "), std::string::npos) << text;
  EXPECT_NE(text.find("\"Text\"=\"a \\\"quoted\\\" C:\\\\path\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"Count\"=dword:0000002a\n"), std::string::npos);
  EXPECT_NE(text.find("\"Expand\"=hex(2):"), std::string::npos);
  // REG_MULTI_SZ goes out as hex with every zero byte: "a", "b" and the empty string that closes
  // the list give five bytes.
  EXPECT_NE(text.find("\"Multi\"=hex(7):61,00,62,00,00\n"), std::string::npos);
  EXPECT_NE(text.find("\"Lines\"=hex(1):"), std::string::npos);  // a line break never splits a line
  EXPECT_NE(text.find("\\\n  "), std::string::npos);              // long hex goes on over lines
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SYSTEM]\n"), std::string::npos);

  GvRegHive back("HKEY_LOCAL_MACHINE");
  GvRegParseError error;
  ASSERT_TRUE(back.Parse(text, &error)) << error.line << ": " << error.what;
  // Equal text also means that the order of keys and values and the check line come out the same a
  // second time.
  EXPECT_EQ(back.Serialize(), text);
  GvRegNode* again = Key(back, "software\\CORVATH");
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->values().size(), key->values().size());
  for (size_t i = 0; i < key->values().size(); ++i) {
    EXPECT_EQ(again->values()[i].name, key->values()[i].name);
    EXPECT_EQ(again->values()[i].type, key->values()[i].type) << key->values()[i].name;
    EXPECT_EQ(again->values()[i].data, key->values()[i].data) << key->values()[i].name;
  }
}

TEST(RegistryHive, NamesCompareWithoutCaseAndKeepTheirCase) {
  GvRegHive hive("HKEY_CURRENT_USER");
  GvRegParseError error;
  // Names the same key twice in different case, with CRLF ends and a comment between. The second
  // block must add to the first key, not make another.
  ASSERT_TRUE(hive.Parse("Windows Registry Editor Version 5.00\r\n\r\n; comment\r\n"
                         "[HKEY_CURRENT_USER\\Software\\MixedCase]\r\n\"Value\"=\"1\"\r\n"
                         "[hkey_current_user\\SOFTWARE\\mixedcase]\r\n\"VALUE\"=\"2\"\r\n",
                         &error))
      << error.what;
  GvRegNode* key = Key(hive, "software\\MIXEDCASE");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->values().size(), 1u);
  // The first spelling of a name stays and the last data wins, which is why "Value" now holds "2".
  EXPECT_EQ(key->values()[0].name, "Value");
  EXPECT_EQ(key->values()[0].data, Literal("2\0"));
  EXPECT_EQ(hive.root().subkeys.begin()->first, "Software");
}

TEST(RegistryHive, ACommentEndsAtItsLineEvenAfterABackslash) {
  GvRegHive hive("HKEY_LOCAL_MACHINE");
  GvRegParseError error;
  // A backslash at the end of a line continues a hex value, as in "Blob", but not a comment. If it
  // did, the "Folder" and "Count" lines would be swallowed by the comments above them. The
  // indented comment ends in CRLF to cover that form as well.
  ASSERT_TRUE(hive.Parse("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n"
                         "; the folder is C:\\data\\\n"
                         "\"Folder\"=\"C:\\\\data\"\n"
                         "  ;indented \\\r\n"
                         "\"Count\"=dword:00000002\n"
                         "\"Blob\"=hex:01,\\\n"
                         "  02\n",
                         &error))
      << error.line << ": " << error.what;
  GvRegNode* key = Key(hive, "A");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->values().size(), 3u);
  EXPECT_EQ(key->values()[0].name, "Folder");
  EXPECT_EQ(key->values()[0].data, Literal("C:\\data\0"));
  EXPECT_EQ(key->values()[1].name, "Count");
  EXPECT_EQ(key->values()[2].data, (std::vector<BYTE>{1, 2}));
}

TEST(RegistryHive, MalformedTextNamesTheLine) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* says;
  } cases[] = {
      {"bad header", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n", 1, "first line"},
      {"unterminated string", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"abc\n", 4, "unterminated string"},
      {"name then no equals", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v=\"abc\"\n", 4, "\"=\" expected"},
      {"bad hex", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,zz,03\n", 4, "bad hex byte \"zz\""},
      {"bad hex type", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(q):01\n", 4, "bad hex type"},
      {"value before any key", header + "\"v\"=\"x\"\n", 3, "value before any key"},
      {"bad dword", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:12345\n", 4, "bad dword"},
      {"dword with a non-hex digit", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:0000000g\n", 4, "bad dword"},
      {"other root", header + "[HKEY_CURRENT_USER\\A]\n", 3, "not below HKEY_LOCAL_MACHINE"},
      {"key line not closed", header + "[HKEY_LOCAL_MACHINE\\A\n", 3, "does not end"},
      {"empty key name", header + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 3, "bad key name"},
      {"key deletion", header + "[-HKEY_LOCAL_MACHINE\\A]\n", 3, "deletions"},
      {"value deletion", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=-\n", 4, "deletions"},
      {"unknown data", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=qword:1\n", 4, "unknown value data"},
      {"unknown escape", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\\n\"\n", 4, "unknown escape"},
      {"stray line", header + "[HKEY_LOCAL_MACHINE\\A]\nhello\n", 4, "neither a key nor a value"},
      {"missing equals", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\" \"x\"\n", 4, "\"=\" expected"},
      {"bad hex on a continued line", header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\\\n  0x\n", 4, "bad hex"},
  };
  for (const Case& c : cases) {
    GvRegHive hive("HKEY_LOCAL_MACHINE");
    GvRegParseError error;
    EXPECT_FALSE(hive.Parse(c.text, &error)) << c.what;
    EXPECT_EQ(error.line, c.line) << c.what;
    EXPECT_NE(error.what.find(c.says), std::string::npos) << c.what << ": " << error.what;
    // In many cases the key line was fine and only the value failed, so this shows that a failed
    // parse leaves no half-read tree.
    EXPECT_TRUE(hive.root().subkeys.empty()) << c.what;
  }
}

TEST(RegistryHive, SplitPath) {
  // One backslash at the end is allowed and adds no name, so "A\B\" gives 2, but a leading or
  // doubled one is refused. The empty path is valid and gives no names, which stands for the key
  // itself.
  struct Case {
    const char* path;
    bool ok;
    size_t count;
  } cases[] = {{"", true, 0},          {"A", true, 1},         {"A\\B\\C", true, 3}, {"A\\B\\", true, 2},
               {"\\A", false, 0},      {"A\\\\B", false, 0},   {"A\nB", false, 0}};
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(GvRegSplitPath(c.path, &names), c.ok) << c.path;
    // The contents of names are checked only after success; nothing is expected of them after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(names.size(), c.count) << c.path;
    }
  }
  std::vector<std::string> names;
  // A single name may have up to 255 characters; 256 is the first length refused.
  EXPECT_TRUE(GvRegSplitPath(std::string(255, 'k'), &names));
  EXPECT_FALSE(GvRegSplitPath(std::string(256, 'k'), &names));
}
