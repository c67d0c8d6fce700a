/*
 * Checks how an error record formats, keeps, refuses and prints errors, and how the program-wide
 * state and the static message behave. Most tests use a record of their own, because a record that
 * holds an error refuses the next one until it is reset. Those that touch the program's state or
 * its error log have to reset it or run on the fixture, which does so.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SupportFixture.h"
#include "gvsvc/ErrorState.h"
#include "gvsvc/Log.h"
#include "gvsvc/Program.h"
#include "gvsvc/StaticMessage.h"

using gvsvc::ErrorState;

namespace {

std::string Printed(const ErrorState* record) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  ErrorState::PrintError(record, stream);
  // The stream sets text and size only when flushed or closed, so it is closed before they are
  // read; the buffer is then ours to free.
  std::fclose(stream);
  std::string out(text, size);
  std::free(text);
  return out;
}

}  // namespace

TEST(ServiceErrorState, MessageShapes) {
  struct Row {
    const char* what;
    int32_t code;
    int32_t severity;
    int with_errno;
    int err;
    const char* text;
    const char* expected;
  };
  // The severity picks the first word: 2 a warning, 3 an error, 4 a severe error. Code -50 adds
  // the internal marker, and with_errno puts the number and its text before the message, so 10061
  // gives "10061:Connection refused: ". A period is added unless the text already ends in one.
  const Row rows[] = {
      {"period added", -1, 3, 0, 0, "opening", "Error: opening."},
      {"no second period", -1, 3, 0, 0, "opened.", "Error: opened."},
      {"internal marker", -50, 3, 0, 0, "bad state", "Error:Internal Error: bad state."},
      {"warning", -110, 2, 0, 0, "x", "Warning: x."},
      {"socket errno", -1, 3, 1, 10061, "connecting", "Error: 10061:Connection refused: connecting."},
      {"other errno", -1, 3, 1, 2, "quering", "Error: 2:Errno Not Translated: quering."},
      {"empty text", -1, 4, 0, 0, "", "Severe Error: ."},
  };
  for (const Row& row : rows) {
    ErrorState state;
    // Set after the record is made and right before the call, so that nothing in between can
    // change the errno it reads.
    errno = row.err;
    ASSERT_EQ(ErrorState::SetError(&state, "a.cpp", 7, "Fn", row.code, row.severity, row.with_errno, "%s", row.text),
              0)
        << row.what;
    EXPECT_STREQ(state.GetErrorMessage(), row.expected) << row.what;
    EXPECT_EQ(state.GetErrorCode(), row.code) << row.what;
    EXPECT_EQ(state.GetSeverity(), row.severity) << row.what;
  }
}

TEST(ServiceErrorState, FirstErrorWinsUntilReset) {
  ErrorState state;
  EXPECT_EQ(state.IsOk(), 1);
  // A record that never held an error has no message at all, unlike one that was reset, whose
  // message is an empty string.
  EXPECT_EQ(state.GetErrorMessage(), nullptr);
  EXPECT_EQ(ErrorState::SetError(&state, "one.cpp", 10, "First", -402, 3, 0, "first"), 0);
  // The refused error changes nothing: code, severity, line, function and text all stay those of
  // the first.
  EXPECT_EQ(ErrorState::SetError(&state, "two.cpp", 20, "Second", -1, 4, 0, "second"), -1);
  EXPECT_EQ(state.GetErrorCode(), -402);
  EXPECT_EQ(state.GetSeverity(), 3);
  EXPECT_EQ(state.GetLine(), 10);
  EXPECT_STREQ(state.GetFunction(), "First");
  EXPECT_STREQ(state.GetErrorMessage(), "Error: first.");
  EXPECT_EQ(state.HasError(), 1);

  const char* buffer = state.GetErrorMessage();
  state.Reset();
  EXPECT_EQ(state.IsOk(), 1);
  EXPECT_EQ(state.GetErrorMessage(), buffer);  // the buffer is kept, emptied
  EXPECT_STREQ(state.GetErrorMessage(), "");
  EXPECT_EQ(ErrorState::SetError(&state, "two.cpp", 20, "Second", -1, 4, 0, "second"), 0);
  EXPECT_STREQ(state.GetErrorMessage(), "Severe Error: second.");
}

TEST(ServiceErrorState, SourceFileIsNotKept) {
  ErrorState state;
  ErrorState::SetError(&state, "/build/secret/path/Main.cpp", 42, "Main", -1, 3, 0, "x");
  // A file name that is given is replaced by a fixed word, so build paths do not reach the output.
  // A null one stays null and prints as an empty field.
  EXPECT_STREQ(state.GetFile(), "Unsupported");
  EXPECT_EQ(Printed(&state),
            "Error:\nFile:     'Unsupported'\nLine:     '42'\nFunction: 'Main'\nError:    'Error: x.'\n");
  ErrorState none;
  ErrorState::SetError(&none, nullptr, 0, nullptr, -1, 3, 0, "y");
  EXPECT_EQ(none.GetFile(), nullptr);
  EXPECT_EQ(Printed(&none), "Error:\nFile:     ''\nLine:     '0'\nFunction: ''\nError:    'Error: y.'\n");
}

TEST(ServiceErrorState, NullRecord) {
  EXPECT_EQ(ErrorState::SetError(nullptr, "a", 1, "f", -1, 3, 0, "x"), -1);
  EXPECT_EQ(ErrorState::GetErrorCode(nullptr), -50);
  // A null record counts neither as holding an error nor as being in order, so the two answers are
  // not opposites here.
  EXPECT_EQ(ErrorState::HasError(nullptr), 0);
  EXPECT_EQ(ErrorState::IsOk(nullptr), 0);
  EXPECT_EQ(ErrorState::GetErrorMessage(nullptr), nullptr);
  EXPECT_EQ(Printed(nullptr), "");
}

// "Error: " is 7 characters; the period makes one more.
TEST(ServiceErrorState, LimitOf2048Characters) {
  struct Row {
    size_t text_length;
    char last;
    bool stored;
  };
  const Row rows[] = {
      {2048 - 7 - 1, 'x', true},   // 2,048 with the period
      {2048 - 7, 'x', false},      // 2,049 with the period
      {2048 - 7, '.', true},       // ends in a period: 2,048
      {2048 - 7 + 1, '.', false},  // 2,049
      {5000, 'x', false},
  };
  for (const Row& row : rows) {
    ErrorState state;
    // One character fewer than the row's length, since the last one is appended next; it decides
    // whether a period is added.
    std::string text(row.text_length - 1, 'a');
    text += row.last;
    int rc = ErrorState::SetError(&state, "a.cpp", 1, "Fn", -1, 3, 0, "%s", text.c_str());
    if (row.stored) {
      EXPECT_EQ(rc, 0) << row.text_length;
      EXPECT_EQ(state.GetErrorCode(), -1);
      EXPECT_EQ(std::string(state.GetErrorMessage()).size(), 2048u);
    } else {
      EXPECT_EQ(rc, -1) << row.text_length;
      // The record takes the overflow's own code and severity in place of the -1 and 3 passed in.
      EXPECT_EQ(state.GetErrorCode(), -106);
      EXPECT_EQ(state.GetSeverity(), 4);
      std::string message = state.GetErrorMessage();
      EXPECT_NE(message.find("ErrorState::BuildErrorMessage"), std::string::npos) << message;
      EXPECT_NE(message.find("2048"), std::string::npos) << message;
      // The length named is the formatted length, with the period when it
      // was known to be needed.
      size_t named = 7 + row.text_length + (7 + row.text_length == 2048 ? 1 : 0);
      EXPECT_NE(message.find("needs " + std::to_string(named)), std::string::npos)
          << message;
      // No part of the text that was too long goes into the notice.
      EXPECT_EQ(message.find("aaaa"), std::string::npos);
      // The overflow is an error like any other: the next one is refused.
      EXPECT_EQ(ErrorState::SetError(&state, "a.cpp", 1, "Fn", -1, 3, 0, "later"), -1);
    }
  }
}

TEST_F(SupportTest, OverflowNoticeGoesToTheErrorLog) {
  gvsvc::Log log(Tmp("errors.log").c_str(), 0, 1024, 1000000, 0, 1);
  ASSERT_EQ(log.GetErrorCode(), 0);
  gvsvc::SetErrorLog(&log);
  // A local record, not the program's own: its overflow notice still goes to the installed log.
  // The length named is 7 + 3,000 = 3,007.
  ErrorState state;
  std::string text(3000, 'b');
  EXPECT_EQ(ErrorState::SetError(&state, "a.cpp", 1, "Fn", -1, 3, 0, "%s", text.c_str()), -1);
  std::string written = ReadFile(Tmp("errors.log"));
  EXPECT_EQ(written.rfind("[ErrorState::BuildErrorMessage:", 0), 0u) << written;
  EXPECT_NE(written.find("Error:Severe Error: ErrorState::BuildErrorMessage: the message needs 3007 characters"),
            std::string::npos)
      << written;
}

TEST(ServiceErrorState, OneOfManyThreadsWins) {
  ErrorState state;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed; 99 is a value SetError does not
  // return.
  std::vector<int> results(8, 99);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = ErrorState::SetError(&state, "t.cpp", i, "Thread", -1 - i, 3, 0, "thread %d", i); });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (int i = 0; i < 8; ++i) {
    if (results[i] == 0) {
      ++winners;
      // Code and text must both come from the winning thread, which shows that they were not mixed
      // with another's.
      EXPECT_EQ(state.GetErrorCode(), -1 - i);
      EXPECT_EQ(state.GetErrorMessage(), "Error: thread " + std::to_string(i) + ".");
    }
  }
  EXPECT_EQ(winners, 1);
}

// The quota server serves each session on a thread of its own: one
// session's recorded failure must neither show in another's state (which
// would make its next step fail) nor be cleared by another's reset.
TEST(ServiceErrorState, ProgramStateIsEachThreadsOwn) {
  // This thread's state outlives a single test, so anything left by an earlier one is cleared
  // first.
  gvsvc::ProgramErrorState().Reset();
  std::thread([] {
    ErrorState::SetError(&gvsvc::ProgramErrorState(), "a.cpp", 1, "Other", -50, 3, 0, "the other session's failure");
    EXPECT_EQ(gvsvc::ProgramErrorState().GetErrorCode(), -50);
  }).join();
  EXPECT_TRUE(gvsvc::ProgramErrorState().IsOk()) << gvsvc::ProgramErrorState().GetErrorMessage();

  // Now the other way round: the second thread must neither see this failure nor clear it with its
  // own reset.
  ErrorState::SetError(&gvsvc::ProgramErrorState(), "b.cpp", 2, "Mine", -110, 3, 0, "this session's failure");
  std::thread([] {
    EXPECT_TRUE(gvsvc::ProgramErrorState().IsOk());
    gvsvc::ProgramErrorState().Reset();
  }).join();
  EXPECT_EQ(gvsvc::ProgramErrorState().GetErrorCode(), -110);
  EXPECT_EQ(std::string(gvsvc::ProgramErrorState().GetErrorMessage()), "Error: this session's failure.");
  gvsvc::ProgramErrorState().Reset();
}

TEST(ServiceStaticMessage, CopiesAtMost1023Characters) {
  EXPECT_EQ(gvsvc::SetStaticMessage(nullptr), nullptr);
  std::string long_text(1500, 'm');
  const char* held = gvsvc::SetStaticMessage(long_text.c_str());
  EXPECT_EQ(std::string(held), long_text.substr(0, 1023));
  // Passing the buffer back in returns it as it is, without copying it onto itself.
  EXPECT_EQ(gvsvc::SetStaticMessage(held), held);
  // Never cut inside a character: 1,022 "m" and a two-byte character.
  std::string utf8(1022, 'm');
  utf8 += "\xC3\xA9tail";
  // The first byte of the two-byte character would still fit as the 1,023rd, but the second would
  // not, so both are dropped.
  EXPECT_EQ(std::string(gvsvc::SetStaticMessage(utf8.c_str())), std::string(1022, 'm'));
}
