/*
 * Exercises the event records of gvsvc and the service messages built on them, from byte order to
 * what lands on disk. Most tests write through gvsvc and then read the event log file back with
 * Events(), comparing whole records instead of mocking the log. A record must be in network byte
 * order when it is handed to WriteEventLog, which is why Message() converts it last. The event
 * name and the request log are set for the whole process, so a test that sets them also resets
 * them before it ends.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "SupportFixture.h"
#include "gvsvc/Log.h"
#include "gvsvc/ServiceEvent.h"
#include "win32/EventLog.h"

using gvsvc::EventLogMessage;

namespace {

// A log file that does not exist yet counts as no events, so a test can take a count before its
// first write. A failed read is reported with EXPECT, since ASSERT cannot be used in a function
// that returns a value.
std::vector<GvEventRecord> Events() {
  std::vector<GvEventRecord> events;
  std::string error;
  if (!std::filesystem::exists(GvEventLogPath())) return events;
  EXPECT_TRUE(GvReadEventLog(GvEventLogPath(), &events, &error)) << error;
  return events;
}

// Clear() leaves the server name empty, which addresses this computer's log. The text is copied
// unchecked, so it must fit the field with its terminator.
EventLogMessage Message(const char* text, int32_t severity) {
  EventLogMessage m;
  m.Clear();
  std::strcpy(m.text, text);
  m.severity = severity;
  m.ConvertHostToNetworkByteOrder();
  return m;
}

int gLocks = 0;
int gUnlocks = 0;
void CountLock() { ++gLocks; }
void CountUnlock() { ++gUnlocks; }

}  // namespace

TEST(EventLogMessage, ByteOrderAndClear) {
  EventLogMessage m;
  // Starts from non-zero bytes, so that a byte Clear() misses shows up, with its offset in the
  // failure message.
  std::memset(&m, 0x5A, sizeof m);
  m.Clear();
  for (size_t i = 0; i < sizeof m; ++i) ASSERT_EQ(reinterpret_cast<const unsigned char*>(&m)[i], 0) << i;
  m.severity = 3;
  m.ConvertHostToNetworkByteOrder();
  int32_t network = m.severity;  // copied out: the packed field is not aligned
  EXPECT_EQ(network, static_cast<int32_t>(htonl(3)));
  m.ConvertNetworkToHostByteOrder();
  int32_t host = m.severity;
  EXPECT_EQ(host, 3);
}

TEST_F(SupportTest, WriteEventLogBySeverity) {
  struct Row {
    int32_t severity;
    bool written;
    const char* type;
    DWORD id;
  };
  // Severities 3 and 4 share one type and id; 0, 5 and -1 lie outside the range and write nothing.
  // The top two bits of an id are the Windows event severity: 0x4 information, 0x8 warning, 0xC
  // error.
  const Row rows[] = {
      {1, true, "Information", 0x40000400u}, {2, true, "Warning", 0x80000401u}, {3, true, "Error", 0xC0000402u},
      {4, true, "Error", 0xC0000402u},       {5, false, "", 0},                 {0, false, "", 0},
      {-1, false, "", 0},
  };
  for (const Row& row : rows) {
    size_t before = Events().size();
    std::string text = "severity " + std::to_string(row.severity);
    EventLogMessage m = Message(text.c_str(), row.severity);
    EventLogMessage copy = m;
    gvsvc::WriteEventLog(&m, "Gravonel");
    // Converting the severity to host order in place would show up here.
    EXPECT_EQ(std::memcmp(&m, &copy, sizeof m), 0) << "the caller's record is left as it was";
    auto events = Events();
    if (!row.written) {
      EXPECT_EQ(events.size(), before) << row.severity;
      continue;
    }
    // Stops the test before back() could be called on an empty vector.
    ASSERT_EQ(events.size(), before + 1) << row.severity;
    const GvEventRecord& e = events.back();
    EXPECT_EQ(e.source, "Gravonel");
    EXPECT_EQ(e.type, row.type);
    EXPECT_EQ(e.eventId, row.id);
    EXPECT_EQ(e.category, 0);
    EXPECT_EQ(e.user, "");
    ASSERT_EQ(e.strings.size(), 1u);
    EXPECT_EQ(e.strings[0], text);
  }
}

TEST_F(SupportTest, WriteEventLogSaysWhenTheEventCouldNotBeWritten) {
  EventLogMessage m = Message("kept", 1);
  EXPECT_EQ(gvsvc::WriteEventLog(&m, "Gravonel"), nullptr);
  // Another computer's event log cannot be opened from here.
  std::strcpy(m.server, "\\\\OTHERPC");
  const char* failure = gvsvc::WriteEventLog(&m, "Gravonel");
  ASSERT_NE(failure, nullptr);
  // rfind with position 0 matches only at the start, so the reason after the comma may vary.
  EXPECT_EQ(std::string(failure).rfind("Error opening the event log of \\\\OTHERPC, ", 0), 0u) << failure;
  // This computer's event log, where no line can be appended.
  m.server[0] = '\0';
  std::filesystem::remove(GvEventLogPath());
  // A directory at the log's path makes the append fail whatever rights the test's account has.
  std::filesystem::create_directories(GvEventLogPath());
  failure = gvsvc::WriteEventLog(&m, "Gravonel");
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(std::string(failure).rfind("Error writing to the event log of this computer, ", 0), 0u) << failure;
  // A severity that is not reported is no failure.
  EventLogMessage none = Message("none", 7);
  EXPECT_EQ(gvsvc::WriteEventLog(&none, "Gravonel"), nullptr);
  std::filesystem::remove(GvEventLogPath());
}

TEST_F(SupportTest, WriteEventLogReadsAnUnterminatedRecordSafely) {
  EventLogMessage m;
  // No terminator anywhere in the text: the reported string must end at the 1024 character bound
  // by itself.
  std::memset(&m, 'x', sizeof m);
  std::memset(m.server, 0, sizeof m.server);
  m.severity = static_cast<int32_t>(htonl(2));
  gvsvc::WriteEventLog(&m, "Gravonel");
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings[0], std::string(1024, 'x'));
}

TEST_F(SupportTest, LogServiceEvent) {
  PinClock();
  auto path = Tmp("GVServer.log");
  gvsvc::Log request_log(path.c_str(), 0, 1024, 1048576, 0, 0);
  gvsvc::SetServiceEventName("GVServer");
  gvsvc::SetServiceRequestLog(&request_log, CountLock, CountUnlock);
  // The counters are globals, so they start again from zero here.
  gLocks = gUnlocks = 0;

  gvsvc::LogServiceEvent("Error CreateNamedPipe", 1, 4);
  // The second argument decides on the request log only: with 0 the message still becomes an event
  // but adds no line and takes no lock.
  gvsvc::LogServiceEvent("SetServiceStatus Error", 0, 4);
  gvsvc::LogServiceEvent("note", 1, 1);
  // Withdraws the pointer before the local log is destroyed. The next message asks for a line, yet
  // only its event is written: four events, two lines, two lock pairs.
  gvsvc::SetServiceRequestLog(nullptr, nullptr, nullptr);
  gvsvc::LogServiceEvent("after the log went", 1, 2);

  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].strings[0], "Service GVServer;  Error CreateNamedPipe");
  EXPECT_EQ(events[0].type, "Error");
  EXPECT_EQ(events[1].strings[0], "Service GVServer;  SetServiceStatus Error");
  EXPECT_EQ(events[2].type, "Information");
  EXPECT_EQ(events[3].type, "Warning");
  // The service's name goes into the text; the source stays the same.
  for (const auto& e : events) EXPECT_EQ(e.source, "Gravonel");

  // A line in the file ends with a period that the event's text does not have.
  EXPECT_EQ(ReadFile(path), "Service GVServer;  Error CreateNamedPipe.\nService GVServer;  note.\n");
  EXPECT_EQ(gLocks, 2);
  EXPECT_EQ(gUnlocks, 2);
  gvsvc::SetServiceEventName("");
}

TEST_F(SupportTest, LogServiceEventCutsLongTexts) {
  gvsvc::SetServiceEventName("GVPolicy");
  std::string text(2000, 't');
  gvsvc::LogServiceEvent(text.c_str(), 0, 3);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  // The prefix counts towards the bound: "Service GVPolicy;  " takes 19 characters, so 1005 of the
  // 2000 remain.
  EXPECT_EQ(events[0].strings[0].size(), 1024u);
  EXPECT_EQ(events[0].strings[0].rfind("Service GVPolicy;  ttt", 0), 0u);
  gvsvc::SetServiceEventName("");
}
