/*
 * Checks how failures are recorded, worded and handed on, together with the static message buffer
 * and the cut that keeps UTF-8 characters whole. SetError builds a text from severity, optional
 * errno and the caller's format, and the record then refuses further errors until Reset.
 * SetBuiltError and CopyError carry a finished message into another record without wording it
 * twice. GlobalErrorState gives each thread a record of its own, so a caller resets it, makes its
 * calls and reads the outcome on the same thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hc/ErrorState.h"
#include "hc/Utf8Cut.h"

namespace {

using hc::ErrorState;

// Everything a PrintError call writes, read back through a temporary file.
std::string Printed(const ErrorState* record) {
  FILE* f = std::tmpfile();
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_NE(f, nullptr);
  ErrorState::PrintError(record, f);
  std::fflush(f);
  // A stream that was written to needs a flush or a repositioning before it can be read; this also
  // goes back to the start.
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A record that never held an error has a null message, while one that was reset has an empty
// text, so readers must cope with both.
TEST(ErrorStateTest, NewRecordIsEmpty) {
  ErrorState r;
  EXPECT_EQ(r.IsOk(), 1);
  EXPECT_EQ(r.HasError(), 0);
  EXPECT_EQ(r.GetErrorCode(), 0);
  EXPECT_EQ(r.GetErrorMessage(), nullptr);
}

TEST(ErrorStateTest, FirstErrorWins) {
  ErrorState r;
  // SetError returns 0 when it stored the error and -1 when the record was already taken, as the
  // second call shows.
  EXPECT_EQ(ErrorState::SetError(&r, "a.cpp", 10, "A::f", -305, 3, 0, "first %d", 1), 0);
  EXPECT_EQ(ErrorState::SetError(&r, "b.cpp", 20, "B::g", -1, 2, 0, "second"), -1);
  EXPECT_EQ(r.GetErrorCode(), -305);
  EXPECT_EQ(r.GetSeverity(), 3);
  EXPECT_STREQ(r.GetErrorMessage(), "Error: first 1.");
  EXPECT_STREQ(ErrorState::GetFile(&r), "a.cpp");
  EXPECT_EQ(ErrorState::GetLine(&r), 10);
  EXPECT_STREQ(ErrorState::GetFunction(&r), "A::f");
  EXPECT_EQ(r.HasError(), 1);
  EXPECT_EQ(r.IsOk(), 0);

  // After a reset the next failure is recorded again, in the kept buffer.
  const char* buffer = r.GetErrorMessage();
  r.Reset();
  EXPECT_EQ(r.GetErrorCode(), 0);
  EXPECT_EQ(r.GetSeverity(), 0);
  EXPECT_STREQ(r.GetErrorMessage(), "");
  EXPECT_STREQ(ErrorState::GetFile(&r), "");
  // Reset empties the text in place and keeps the buffer. A pointer taken earlier therefore reads
  // "" after the reset, and the next message once one is recorded.
  EXPECT_EQ(r.GetErrorMessage(), buffer);
  EXPECT_EQ(ErrorState::SetError(&r, "b.cpp", 20, "B::g", -1, 2, 0, "second"), 0);
  EXPECT_STREQ(r.GetErrorMessage(), "Warning: second.");
}

struct PrefixCase {
  const char* name;
  int32_t code;
  int32_t severity;
  // Only 1 adds the errno number and its text; the row with 2 gives the same message as 0.
  int with_errno;
  int errno_value;
  const char* text;
  const char* expected;
};

// googletest finds this overload by the argument's type and prints the row's name in place of its
// raw bytes.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class ErrorStatePrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(ErrorStatePrefix, Message) {
  const PrefixCase& c = GetParam();
  ErrorState r;
  // Set directly before the call, because SetError reads errno at that moment and other calls in
  // between could change it.
  errno = c.errno_value;
  ASSERT_EQ(ErrorState::SetError(&r, "f.cpp", 1, "F::f", c.code, c.severity, c.with_errno,
                                 "%s", c.text),
            0);
  EXPECT_STREQ(r.GetErrorMessage(), c.expected);
}

// The parts come in a fixed order. For internal_errno, severity 4 gives "Severe Error:", code -50
// adds "Internal Error:", errno adds "10060:Connection timed out:", then follow the caller's text
// and a period, which is added only if the text does not end with one. The names become part of
// the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorStatePrefix,
    ::testing::Values(
        PrefixCase{"plain", -1, 3, 0, 0, "open failed", "Error: open failed."},
        PrefixCase{"period_kept", -1, 3, 0, 0, "done.", "Error: done."},
        PrefixCase{"internal", -50, 3, 0, 0, "bad state", "Error:Internal Error: bad state."},
        PrefixCase{"fyi", -1, 1, 0, 0, "note", "FYI: note."},
        PrefixCase{"no_error", -1, 0, 0, 0, "x", "No Error: x."},
        PrefixCase{"severe", -104, 4, 0, 0, "allocating 3 bytes for x",
                   "Severe Error: allocating 3 bytes for x."},
        PrefixCase{"socket_errno", -500, 3, 1, 10061, "connect",
                   "Error: 10061:Connection refused: connect."},
        PrefixCase{"internal_errno", -50, 4, 1, 10060, "wait",
                   "Severe Error:Internal Error: 10060:Connection timed out: wait."},
        PrefixCase{"with_errno_2_is_without", -1, 3, 2, 10061, "x", "Error: x."},
        PrefixCase{"severity_out_of_range", -1, 9, 0, 0, "x", "?: x."},
        PrefixCase{"empty_text", -1, 3, 0, 0, "", "Error: ."}),
    [](const auto& info) { return std::string(info.param.name); });

// A message one record built, recorded again in another record, is stored
// as it stands with the severity it names; the code and the location are
// the new caller's. A text without a record's prefix is built as usual.
TEST_P(ErrorStatePrefix, PassedOnAsItStands) {
  const PrefixCase& c = GetParam();
  ErrorState first, second;
  errno = c.errno_value;
  ASSERT_EQ(ErrorState::SetError(&first, "f.cpp", 1, "F::f", c.code, c.severity, c.with_errno, "%s", c.text), 0);
  // The code -7, the location and the Warning severity occur in none of the rows, so each check
  // below can tell which record a value came from.
  ASSERT_EQ(ErrorState::SetBuiltError(&second, "g.cpp", 2, "G::g", -7, hc::kSevWarning, first.GetErrorMessage()),
            0);
  EXPECT_EQ(second.GetErrorCode(), -7);
  EXPECT_STREQ(ErrorState::GetFile(&second), "g.cpp");
  EXPECT_EQ(ErrorState::GetLine(&second), 2);
  EXPECT_STREQ(ErrorState::GetFunction(&second), "G::g");
  // Only the row with severity 9 takes the other branch. Its "?: x." gets the caller's "Warning: "
  // in front and no second period.
  if (c.severity >= hc::kSevNoError && c.severity <= hc::kSevSevere) {
    EXPECT_STREQ(second.GetErrorMessage(), c.expected);
    EXPECT_EQ(second.GetSeverity(), c.severity);
  } else {
    // "?" is no severity of a record: the text is a plain one.
    EXPECT_EQ(std::string(second.GetErrorMessage()), std::string("Warning: ") + c.expected);
    EXPECT_EQ(second.GetSeverity(), hc::kSevWarning);
  }
}

// A prefix counts only if it matches exactly, from the first character, with its case, the colon
// and the space behind it. "Error: " with nothing after it passes, while "Error:x." and " Error:
// x." do not. No match is -1, because 0 is already the severity "No Error".
TEST(ErrorStateTest, BuiltSeverityReadsOnlyARecordsPrefix) {
  struct Row {
    const char* text;
    int32_t severity;
  } rows[] = {
      {"No Error: x.", 0},
      {"FYI: x.", 1},
      {"Warning: x.", 2},
      {"Error: x.", 3},
      {"Severe Error: x.", 4},
      {"Error:Internal Error: x.", 3},
      {"Severe Error:Internal Error: 10060:Connection timed out: wait.", 4},
      {"Error: 10061:Connection refused: connect.", 3},
      {"Error: ", 3},
      {"Error:x.", -1},
      {"Error:Internal Error:x", -1},
      {"Error :x.", -1},
      {"Errors: x.", -1},
      {"error: x.", -1},
      {"Warning", -1},
      {"Error", -1},
      {"?: x.", -1},
      {" Error: x.", -1},
      {"Pathname 'C:\\x' cannot be read on this server, 5.", -1},
      {"Error Adding to tree", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ErrorState::BuiltSeverity(r.text), r.severity) << (r.text ? r.text : "(null)");
  }
}

TEST(ErrorStateTest, SetBuiltErrorKeepsTheFirstErrorAndTheLimit) {
  // A plain text is built with the caller's severity.
  ErrorState plain;
  ASSERT_EQ(ErrorState::SetBuiltError(&plain, "f.cpp", 1, "F::f", -1, hc::kSevError, "the volume cannot be read"), 0);
  EXPECT_STREQ(plain.GetErrorMessage(), "Error: the volume cannot be read.");
  ErrorState none;
  // A null text is treated as an empty one, which leaves just the prefix and the period.
  ASSERT_EQ(ErrorState::SetBuiltError(&none, "f.cpp", 1, "F::f", -1, hc::kSevError, nullptr), 0);
  EXPECT_STREQ(none.GetErrorMessage(), "Error: .");

  // The first error stays; a null record records nothing.
  EXPECT_EQ(ErrorState::SetBuiltError(&plain, "g.cpp", 2, "G::g", -2, hc::kSevWarning, "Warning: later."), -1);
  EXPECT_STREQ(plain.GetErrorMessage(), "Error: the volume cannot be read.");
  EXPECT_EQ(plain.GetErrorCode(), -1);
  EXPECT_EQ(ErrorState::SetBuiltError(nullptr, "g.cpp", 2, "G::g", -2, hc::kSevWarning, "Warning: x."), -1);

  // A built text of exactly the limit is kept; one character more is not.
  for (int extra : {0, 1}) {
    // 7 is the length of "Error: " and 1 that of the period. With a limit of 2,048 the first round
    // has 2,040 x's and fits exactly, and the second comes to 2,049.
    std::string text = "Error: " + std::string(hc::kErrorMessageLimit - 7 - 1 + extra, 'x') + ".";
    ErrorState r;
    EXPECT_EQ(ErrorState::SetBuiltError(&r, "f.cpp", 3, "F::f", -1, hc::kSevError, text.c_str()), extra ? -1 : 0);
    if (extra == 0) {
      EXPECT_EQ(std::string(r.GetErrorMessage()), text);
    } else {
      // The refused text does not leave the record empty: it now holds the overflow as an error of
      // its own, with the length that was needed. So -1 from SetBuiltError can still mean that the
      // record changed.
      EXPECT_EQ(r.GetErrorCode(), hc::kErrTextTooLong);
      EXPECT_EQ(r.GetSeverity(), hc::kSevSevere);
      EXPECT_NE(std::string(r.GetErrorMessage()).find("needs 2049 characters"), std::string::npos)
          << r.GetErrorMessage();
    }
  }
}

TEST(ErrorStateTest, CopyErrorTakesTheWholeRecord) {
  ErrorState from, to;
  // An empty source is refused, and the target stays empty and free to take a later error.
  EXPECT_EQ(ErrorState::CopyError(&to, &from), -1) << "nothing to copy";
  EXPECT_EQ(ErrorState::CopyError(&to, nullptr), -1);
  EXPECT_EQ(to.HasError(), 0);

  errno = 10061;
  ASSERT_EQ(ErrorState::SetError(&from, "v.cpp", 57, "V::Info", -1, hc::kSevError, 1, "device '%s'", "Q:\\"), 0);
  ASSERT_EQ(ErrorState::CopyError(&to, &from), 0);
  // The source text already carries its prefix and errno part. It has to arrive character for
  // character, since building it again would put a second "Error: " in front.
  EXPECT_STREQ(to.GetErrorMessage(), "Error: 10061:Connection refused: device 'Q:\\'.");
  EXPECT_STREQ(to.GetErrorMessage(), from.GetErrorMessage());
  // Separate buffers mean that resetting the source later does not change the copy.
  EXPECT_NE(to.GetErrorMessage(), from.GetErrorMessage()) << "a copy of its own";
  EXPECT_EQ(to.GetErrorCode(), -1);
  EXPECT_EQ(to.GetSeverity(), hc::kSevError);
  EXPECT_STREQ(ErrorState::GetFile(&to), "v.cpp");
  EXPECT_EQ(ErrorState::GetLine(&to), 57);
  EXPECT_STREQ(ErrorState::GetFunction(&to), "V::Info");

  // A record that holds an error keeps it; a record copied onto itself too.
  ErrorState other;
  ASSERT_EQ(ErrorState::SetError(&other, "o.cpp", 1, "O::o", -305, hc::kSevWarning, 0, "other"), 0);
  EXPECT_EQ(ErrorState::CopyError(&to, &other), -1);
  EXPECT_STREQ(to.GetErrorMessage(), "Error: 10061:Connection refused: device 'Q:\\'.");
  // Copying a record onto itself is refused like any copy into a record that holds an error, and
  // its text survives.
  EXPECT_EQ(ErrorState::CopyError(&to, &to), -1);
  EXPECT_EQ(to.GetErrorCode(), -1);
  EXPECT_EQ(ErrorState::CopyError(nullptr, &other), -1);
}

// The whole message (prefix "Error: " of 7 characters, the text and the
// period) may hold exactly 2,048 characters.
TEST(ErrorStateTest, MessageLimitBoundary) {
  struct Row {
    size_t text_length;
    bool ends_with_period;
    bool stored;
  } rows[] = {
      {2048 - 7 - 1, false, true},   // 2,048 with the appended period
      {2048 - 7, false, false},      // 2,049 with the appended period
      {2048 - 7, true, true},        // its own period: 2,048
      {2048 - 7 + 1, true, false},   // its own period: 2,049
      {5000, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text_length);
    std::string text(row.text_length, 'x');
    // Overwrites the last x, so the length stays the same and only the need for an added period
    // goes away.
    if (row.ends_with_period) text.back() = '.';
    ErrorState r;
    int rc = ErrorState::SetError(&r, "f.cpp", 7, "F::g", -1, 3, 0, "%s", text.c_str());
    if (row.stored) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(r.GetErrorCode(), -1);
      EXPECT_EQ(std::strlen(r.GetErrorMessage()), 2048u);
      EXPECT_EQ(r.GetErrorMessage()[2047], '.');
    } else {
      EXPECT_EQ(rc, -1);
      // The overflow replaces the caller's code -1 and severity 3 with -106 and 4, and the message
      // names the function that refused, the limit and the length needed.
      EXPECT_EQ(r.GetErrorCode(), -106);
      EXPECT_EQ(r.GetSeverity(), 4);
      std::string msg = r.GetErrorMessage();
      EXPECT_NE(msg.find("ErrorState::BuildErrorMessage"), std::string::npos) << msg;
      EXPECT_NE(msg.find("2048"), std::string::npos) << msg;
      // A text too long to store is measured without the period it would get.
      size_t needed = 7 + row.text_length;
      // 2,041 characters and the prefix make 2,048, which fits until the period is added, so 2,049
      // is reported. 5,000 characters are over the limit already and are reported as 5,007,
      // without a period.
      if (needed <= 2048) ++needed;
      EXPECT_NE(msg.find(std::to_string(needed)), std::string::npos) << msg;
      EXPECT_LE(msg.size(), 2048u);
      // The first error stays, the overflow counts as one.
      EXPECT_EQ(ErrorState::SetError(&r, "f.cpp", 8, "F::h", -1, 3, 0, "later"), -1);
      EXPECT_EQ(r.GetErrorCode(), -106);
    }
  }
}

// The static calls accept null. Both IsOk and HasError then answer 0, so neither alone settles the
// question; the code -50 does.
TEST(ErrorStateTest, NullRecord) {
  EXPECT_EQ(ErrorState::SetError(nullptr, "f.cpp", 1, "F::f", -1, 3, 0, "x"), -1);
  EXPECT_EQ(ErrorState::IsOk(nullptr), 0);
  EXPECT_EQ(ErrorState::HasError(nullptr), 0);
  EXPECT_EQ(ErrorState::GetErrorCode(nullptr), -50);
  EXPECT_EQ(ErrorState::GetErrorMessage(nullptr), nullptr);
  ErrorState::Reset(nullptr);
  EXPECT_EQ(Printed(nullptr), "");
}

TEST(ErrorStateTest, NullFileAndFunction) {
  ErrorState r;
  // Null names are accepted and print as empty texts.
  ASSERT_EQ(ErrorState::SetError(&r, nullptr, 3, nullptr, -1, 3, 0, "x"), 0);
  EXPECT_EQ(Printed(&r),
            "Error:\n   File:     ''\n   Line:     '3'\n   Function: ''\n"
            "   Error:    'Error: x.'\n");
}

TEST(ErrorStateTest, PrintError) {
  ErrorState r;
  // An empty record still prints every line, with its null message shown as ''.
  EXPECT_EQ(Printed(&r),
            "Error:\n   File:     ''\n   Line:     '0'\n   Function: ''\n   Error:    ''\n");
  ErrorState::SetError(&r, "Pager.cpp", 42, "FilePager::Open", -405, 3, 0, "cannot open '%s'",
                       "a.txt");
  EXPECT_EQ(Printed(&r),
            "Error:\n   File:     'Pager.cpp'\n   Line:     '42'\n"
            "   Function: 'FilePager::Open'\n   Error:    'Error: cannot open 'a.txt'.'\n");
}

// _Delete drops the texts and the line but not the code, so the record still reads as failed.
// Reset clears the code, after which SetError can record again with a new text buffer.
TEST(ErrorStateTest, DeleteFreesTextsAndKeepsCode) {
  ErrorState r;
  ErrorState::SetError(&r, "f.cpp", 3, "F::f", -1, 3, 0, "x");
  r._Delete();
  EXPECT_EQ(r.GetErrorMessage(), nullptr);
  EXPECT_EQ(r.GetErrorCode(), -1);
  EXPECT_EQ(ErrorState::GetLine(&r), 0);
  r.Reset();
  EXPECT_EQ(ErrorState::SetError(&r, "f.cpp", 4, "F::f", -1, 3, 0, "y"), 0);
  EXPECT_STREQ(r.GetErrorMessage(), "Error: y.");
}

TEST(ErrorStateTest, GlobalRecordExists) {
  ErrorState* g = hc::GlobalErrorState();
  ASSERT_NE(g, nullptr);
  // Repeated calls on one thread return the same record, so a caller may keep the pointer or fetch
  // it again.
  EXPECT_EQ(g, hc::GlobalErrorState());
  g->Reset();
  EXPECT_EQ(g->IsOk(), 1);
}

// Threads that call the engine at once (the quota server's sessions) each
// read back exactly the failure their own calls recorded: code, severity,
// function and message, never another thread's nor a torn mix.
TEST(ErrorStateTest, GlobalRecordIsEachThreadsOwn) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  // One slot per thread, sized before the threads start. Each thread writes only its own slot, so
  // no lock is needed, and the slots are checked after the joins.
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; faults can be a reference
    // because the threads are joined before it ends.
    threads.emplace_back([t, &faults] {
      const std::string function = "Session" + std::to_string(t) + "::Call";
      for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
        // Without this the first round's error would stay and every later SetError would store
        // nothing.
        ErrorState::Reset(hc::GlobalErrorState());
        // Gives the threads -1 to -6, distinct and never 0, the code of an empty record.
        const int32_t code = -(t + 1);
        ErrorState::SetError(hc::GlobalErrorState(), "session.cpp", t, function.c_str(), code, 3, 0,
                             "thread %d round %d", t, round);
        const std::string expected = "Error: thread " + std::to_string(t) + " round " + std::to_string(round) + ".";
        const ErrorState* record = hc::GlobalErrorState();
        const char* message = ErrorState::GetErrorMessage(record);
        if (record->GetErrorCode() != code || record->GetSeverity() != 3 ||
            ErrorState::GetLine(record) != t || function != ErrorState::GetFunction(record) ||
            message == nullptr || expected != message) {
          faults[t] = "round " + std::to_string(round) + ": code " + std::to_string(record->GetErrorCode()) +
                      ", function " + ErrorState::GetFunction(record) + ", message " +
                      (message != nullptr ? message : "(null)");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

// A thread starts with an empty record whatever another thread recorded,
// and its failures leave the other thread's record as it was.
TEST(ErrorStateTest, NewThreadStartsWithEmptyRecord) {
  ErrorState::Reset(hc::GlobalErrorState());
  ErrorState::SetError(hc::GlobalErrorState(), "main.cpp", 1, "Main", -305, 3, 0, "main failure");
  // Both start at values that differ from the expected 0 and -1, so a thread that failed to set
  // them would be noticed.
  int32_t their_code_at_start = 1;
  int32_t their_code_after = 0;
  std::thread other([&] {
    their_code_at_start = hc::GlobalErrorState()->GetErrorCode();
    ErrorState::SetError(hc::GlobalErrorState(), "other.cpp", 2, "Other", -1, 2, 0, "other failure");
    their_code_after = hc::GlobalErrorState()->GetErrorCode();
  });
  other.join();
  EXPECT_EQ(their_code_at_start, 0);
  EXPECT_EQ(their_code_after, -1);
  EXPECT_EQ(hc::GlobalErrorState()->GetErrorCode(), -305);
  EXPECT_STREQ(hc::GlobalErrorState()->GetErrorMessage(), "Error: main failure.");
  // Leaves the main thread's record empty for the tests that follow.
  ErrorState::Reset(hc::GlobalErrorState());
}

TEST(StaticMessageTest, CopiesAndCuts) {
  EXPECT_EQ(hc::SetStaticMessage(nullptr), nullptr);
  const char* t = hc::SetStaticMessage("LIST_MGR: Empty List");
  EXPECT_STREQ(t, "LIST_MGR: Empty List");
  // Source and target are the same memory here, and the text must survive that.
  EXPECT_EQ(hc::SetStaticMessage(t), t);  // its own text comes back unchanged
  EXPECT_STREQ(t, "LIST_MGR: Empty List");

  std::string longText(1500, 'a');
  // Index 1022 is the last of the 1,023 characters kept, so the z shows that the cut falls right
  // behind it.
  longText[1022] = 'z';
  const char* cut = hc::SetStaticMessage(longText.c_str());
  EXPECT_EQ(std::strlen(cut), 1023u);
  EXPECT_EQ(cut[1022], 'z');
  // A pointer from an earlier call now reads the newest message, so a caller that needs the old
  // text must copy it first.
  EXPECT_EQ(cut, t);  // one buffer
}

TEST(StaticMessageTest, CutsAtCharacterBoundary) {
  // 1,022 ASCII bytes then a two-byte character: it would end at byte
  // 1,024, so it is left out whole.
  std::string text(1022, 'a');
  text += "\xC3\xA9";
  const char* cut = hc::SetStaticMessage(text.c_str());
  EXPECT_EQ(std::strlen(cut), 1022u);
  // 1,021 bytes and the two-byte character make exactly 1,023, so it is kept whole and only "bb"
  // is lost.
  text = std::string(1021, 'a') + "\xC3\xA9" + "bb";
  cut = hc::SetStaticMessage(text.c_str());
  EXPECT_EQ(std::strlen(cut), 1023u);
}

TEST(StaticMessageTest, PerThread) {
  const char* mine = hc::SetStaticMessage("main thread");
  const char* theirs = nullptr;
  std::string theirText;
  std::thread th([&] {
    theirs = hc::SetStaticMessage("other thread");
    // Copied inside the thread, because its buffer may end with it. After the join only the
    // pointer's value is compared.
    theirText = theirs;
  });
  th.join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "main thread");
  EXPECT_EQ(theirText, "other thread");
}

// The result is the largest byte count within max that splits no character. For "a€b" and 3, the
// limit falls inside the three bytes of €, so the cut moves back to 1. The row of stray
// continuation bytes has no start to move back to and is cut at 5. The literals are split before
// "b" because b is a hex digit and would be read as part of the escape.
TEST(Utf8CutTest, Rows) {
  struct Row {
    const char* text;
    size_t max;
    size_t expected;
  } rows[] = {
      {"", 5, 0},
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abcd", 3, 3},
      {"ab\xC3\xA9", 3, 2},             // would split é
      {"ab\xC3\xA9", 4, 4},
      {"a\xE2\x82\xAC" "b", 3, 1},      // would split €
      {"a\xF0\x9F\x98\x80" "b", 4, 1},  // would split a four-byte character
      {"\x80\x80\x80\x80\x80\x80", 5, 5},  // not UTF-8: cut at the limit
  };
  for (const Row& r : rows) {
    EXPECT_EQ(hc::Utf8CutLength(r.text, r.max), r.expected) << r.text << " " << r.max;
  }
}

}  // namespace
