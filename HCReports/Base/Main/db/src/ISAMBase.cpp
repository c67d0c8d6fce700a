#include "hc/ISAMBase.h"

#include <unistd.h>

#include <mutex>
#include <random>

#include "hc/ErrorState.h"

namespace hc {
namespace {

// One generator per process, seeded from the system's random source, so
// two processes started in the same second draw different sequences. A
// forked child would inherit its parent's state, so a change of process id
// seeds anew.
std::mutex gGeneratorLock;
std::mt19937 gGenerator;
pid_t gSeededFor = 0;

uint32_t RandomBetween(uint32_t uiLow, uint32_t uiHigh) {
  std::lock_guard<std::mutex> lock(gGeneratorLock);
  if (gSeededFor != ::getpid()) {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    gGenerator.seed(seq);
    gSeededFor = ::getpid();
  }
  return std::uniform_int_distribution<uint32_t>(uiLow, uiHigh)(gGenerator);
}

}  // namespace

ISAMBase::ISAMBase(const char* pcDataFileName, uint32_t uiRecordSize)
    : ISAMMgr(pcDataFileName, uiRecordSize, kOpenLater) {}

ISAMBase::~ISAMBase() = default;

int32_t ISAMBase::IdTaken(uint32_t uiId) {
  SetRecordId(uiId);
  int rc = find();
  if (rc == 0) return 1;
  if (rc == -1) return 0;
  return -1;
}

int32_t ISAMBase::DrawRecordId(uint32_t* puiId, const char* pcFunction) {
  if (set_idx("Record Id") != 0) return 0;
  uint32_t uiLimit = _uiIdLimit == 0 || _uiIdLimit > kMaxRecordId ? kMaxRecordId : _uiIdLimit;
  // Random draws first; a nearly full table falls back to one sweep from a
  // random start, so the add ends either way.
  for (int i = 0; i < 64; ++i) {
    uint32_t uiId = RandomBetween(1, uiLimit);
    int32_t iTaken = IdTaken(uiId);
    if (iTaken < 0) return 0;
    if (iTaken == 0) {
      *puiId = uiId;
      return 1;
    }
  }
  uint32_t uiStart = RandomBetween(0, uiLimit - 1);
  for (uint32_t k = 0; k < uiLimit; ++k) {
    uint32_t uiId = 1 + (uiStart + k) % uiLimit;
    int32_t iTaken = IdTaken(uiId);
    if (iTaken < 0) return 0;
    if (iTaken == 0) {
      *puiId = uiId;
      return 1;
    }
  }
  ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, pcFunction, kErrGeneral, kSevError,
                       0, "Could not add record, every record id from 1 to %u is taken",
                       static_cast<unsigned>(uiLimit));
  return 0;
}

}  // namespace hc
