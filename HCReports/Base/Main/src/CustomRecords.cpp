/*
 * Clears custom message buffers, closes the text fields of filled ones and gives the byte size for
 * a configuration kind. A message is cleared part by part, whereas the database buffer is zeroed
 * as one block, also when it is constructed. TerminateTexts has to run before fields filled from
 * outside are read as C strings.
 */
#include "hc/CustomRecords.h"

#include <atomic>
#include <cstring>

#include "hc/DebugTraceLog.h"

namespace hc {
namespace {

std::atomic<bool> gbLayoutPending{true};

// Closes one text field; true when it had no terminator.
template <size_t N>
bool Terminate(char (&acField)[N]) {
  // memchr looks at N bytes at most, so an open field is not read past its end. A 4-byte field
  // holding "abcd" becomes "abc" and gives true.
  bool bOpen = std::memchr(acField, 0, N) == nullptr;
  acField[N - 1] = '\0';
  return bOpen;
}

}  // namespace

// 0 means that the kind has no size here.
uint32_t ConfigurationKindSize(int32_t iKind) {
  switch (iKind) {
    case 3: return 8744;
    case 4: return 17357;
    case 5: return 15651;
    case 6: return 22980;
    case 7: return 70872;
    case 8: return 30302;
    case 9: return 34359;
    case 10: return 5675;
    default: return 0;
  }
}

void KCUST_DATA::Clear() {
  std::memset(texts, 0, sizeof texts);
  std::memset(trend_path, 0, sizeof trend_path);
  std::memset(policy_path, 0, sizeof policy_path);
  std::memset(schedule_path, 0, sizeof schedule_path);
  std::memset(object_path, 0, sizeof object_path);
  std::memset(audit_path, 0, sizeof audit_path);
  std::memset(object2_path, 0, sizeof object2_path);
  std::memset(reserved_path, 0, sizeof reserved_path);
  std::memset(hosts_path, 0, sizeof hosts_path);
}

void KCUS_MSG_BUFFER::Clear() {
  KCUS_HEADER.Clear();
  KCUS_DATA.Clear();
  KCUS_B_FLAGS.Clear();
}

// Returns 1 when at least one field had no terminator, else 0. The |= evaluates its right side
// each time, unlike ||, so the fields after an open one are closed too.
int32_t KCUS_MSG_BUFFER::TerminateTexts() {
  bool bOpen = false;
  bOpen |= Terminate(KCUS_HEADER.name);
  bOpen |= Terminate(KCUS_HEADER.time);
  for (auto& acText : KCUS_DATA.texts) bOpen |= Terminate(acText);
  bOpen |= Terminate(KCUS_DATA.trend_path);
  bOpen |= Terminate(KCUS_DATA.policy_path);
  bOpen |= Terminate(KCUS_DATA.schedule_path);
  bOpen |= Terminate(KCUS_DATA.object_path);
  bOpen |= Terminate(KCUS_DATA.audit_path);
  bOpen |= Terminate(KCUS_DATA.object2_path);
  bOpen |= Terminate(KCUS_DATA.reserved_path);
  bOpen |= Terminate(KCUS_DATA.hosts_path);
  bOpen |= KCUS_DATA.mail.TerminateTexts() != 0;
  return bOpen ? 1 : 0;
}

KCUSDB_BUFFER::KCUSDB_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KCUSDB_BUFFER::KCUSDB_BUFFER");
  LogLayoutOnce(gbLayoutPending, kKcusdbBufferLayout);
  Clear();
}

int32_t KCUSDB_BUFFER::Clear() {
  std::memset(KCUS_PAYLOAD, 0, sizeof KCUS_PAYLOAD);
  return 0;
}

}  // namespace hc
