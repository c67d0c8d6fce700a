#include "gv/PolicyDatabase.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "RecordIdSource.h"
#include "gv/PolicyNames.h"
#include "gvsvc/InstallPath.h"
#include "gvsvc/Program.h"
#include "gvsvc/ServiceEvent.h"
#include "hc/ErrorState.h"
#include "hc/RecordLayout.h"
#include "nt/Clock.h"

namespace gv {
namespace {

constexpr uint32_t kRecordSize = sizeof(GravonelDbRec);
constexpr uint32_t kSuffixFlip = 0x80000000u;
// Random draws before the ids are searched one by one.
constexpr int kRandomDraws = 64;

hc::IsamOptions DbApiOptions() {
  hc::IsamOptions options;
  options.eBuild = hc::IsamBuild::kDbApi;
  options.pfMessages = stdout;
  return options;
}

// The data file's path, or an empty text when the install directory cannot
// be found (the error is in the program's error state).
std::string DataFilePath() {
  char buffer[gvsvc::kPathBufferSize];
  const char* path = gvsvc::BldHalcrenPathNm(buffer, "GRAVONEL_DIR", "bin", "Policy.dat", 0);
  // On a failure the builder hands back its error message or nothing, never
  // a path in the buffer: such a text must not become a file name.
  if (path != buffer || gvsvc::ProgramErrorState().HasError()) return std::string();
  return std::string(buffer);
}

// Writes the text of a field into a key: at most width bytes, zero-padded.
void PutKeyText(uint8_t* key, const char* field, size_t width) {
  std::string_view text = hc::FieldText(field, width);
  std::memset(key, 0, width);
  std::memcpy(key, text.data(), text.size());
}

// Records the refusal of a damaged data file in the program's error state
// (unless an error is already recorded there).
void RecordDamage(const char* damage) {
  gvsvc::ErrorState::SetError(&gvsvc::ProgramErrorState(), __FILE__, __LINE__, "PolicyDatabase::PolicyDatabase",
                              gvsvc::kErrOpen, gvsvc::kSevError, 0, "%s", damage);
}

// Says in the event log that the data file cannot be used, once for each
// file until it opens again: every request finds the damage anew, and the
// log would otherwise fill with the same line.
std::mutex gReportedMutex;
std::set<std::string> gReported;

void ReportUnusable(const std::string& file, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(gReportedMutex);
    if (!gReported.insert(file).second) return;
  }
  std::string text = "The policy database file " + file + " cannot be used: " + why;
  gvsvc::LogServiceEvent(text.c_str(), 1, 3);
}

void ForgetUnusable(const std::string& file) {
  std::lock_guard<std::mutex> lock(gReportedMutex);
  gReported.erase(file);
}

// The ISAM library's last error text, or a general one.
std::string IsamProblem() {
  const char* text = hc::GlobalErrorState()->GetErrorMessage();
  return text && *text ? text : "it cannot be opened";
}

}  // namespace

PolicyTableBase::PolicyTableBase(const char* data_file, uint32_t record_size, int open_mode)
    : hc::ISAMMgr(data_file, record_size, open_mode, DbApiOptions()) {}

PolicyTableBase::~PolicyTableBase() = default;

PolicyDatabase::PolicyDatabase(int32_t mode) : PolicyDatabase(mode, DataFilePath()) {}

PolicyDatabase::PolicyDatabase(int32_t mode, const std::string& data_file)
    : PolicyTableBase(data_file.c_str(), kRecordSize, data_file.empty() ? kOpenLater : kOpenNow) {
  if (data_file.empty()) return;
  if (!is_open()) {
    struct stat st;
    if (::stat(data_file.c_str(), &st) == 0) ReportUnusable(data_file, IsamProblem());
    return;
  }
  // A data file that lost records is refused before its index, which
  // would still answer for the records that are gone, is opened.
  if (check_data_file() != 0) {
    RecordDamage(damage_text());
    ReportUnusable(data_file, std::string("it is damaged: ") + damage_text());
    return;
  }
  char* index_file = nullptr;
  if (ReplaceExtension(&index_file, data_file.c_str(), ".idx") != 0) return;
  define_index("Record Id", 4, true);
  define_index("Object Name", 104, false, true);
  define_index("File Owner", 84, false, true);
  int rc = open_indexes(index_file);
  std::free(index_file);
  _bUsable = rc >= 0;
  if (_bUsable) {
    ForgetUnusable(data_file);
  } else {
    ReportUnusable(data_file, IsamProblem());
  }
  if (mode == kCloseAfterOpen) close();
  ClearBuffer();
}

PolicyDatabase::~PolicyDatabase() { close(); }

void PolicyDatabase::read_data(const uint8_t* record) {
  std::memcpy(static_cast<void*>(&_clCurrent), record, kRecordSize);
  _clCurrent.TerminateTexts();
}

void PolicyDatabase::write_data(uint8_t* record) { std::memcpy(record, &_clCurrent, kRecordSize); }

void PolicyDatabase::MakeKey(int32_t index, int32_t record) {
  uint8_t* key = key_buffer();
  uint32_t suffix = static_cast<uint32_t>(record) ^ kSuffixFlip;
  switch (index) {
    case kRecordIdIndex:
      hc::PutBigEndian32(key, _clCurrent.GetRecordId());
      return;
    case kObjectNameIndex:
      PutKeyText(key, _clCurrent._acObjectName, GravonelBaseDbRec::kObjectNameSize);
      hc::PutBigEndian32(key + 100, suffix);
      return;
    case kFileOwnerIndex:
      PutKeyText(key, _clCurrent._acFileOwner, GravonelBaseDbRec::kFileOwnerSize);
      hc::PutBigEndian32(key + 80, suffix);
      return;
    default:
      hc::PutBigEndian32(key, suffix);
      return;
  }
}

void PolicyDatabase::ClearBuffer() { _clCurrent.Clear(); }

void PolicyDatabase::GetBuffer(GravonelDbRec* record) { *record = _clCurrent; }

void PolicyDatabase::SetBuffer(const GravonelDbRec* record) { _clCurrent = *record; }

int PolicyDatabase::IdTaken(uint32_t id) {
  _clCurrent.SetRecordId(id);
  return find();
}

int PolicyDatabase::DrawFreeId(uint32_t* id) {
  for (int i = 0; i < kRandomDraws; ++i) {
    uint32_t candidate = DrawRecordId(kMaxRecordId);
    int rc = IdTaken(candidate);
    if (rc == -1) return *id = candidate, 0;
    if (rc != 0) return -2;
  }
  // A crowded table: walk every id once from a random start.
  uint32_t start = DrawRecordId(kMaxRecordId);
  for (uint32_t i = 0; i < kMaxRecordId; ++i) {
    uint32_t candidate = (start - 1 + i) % kMaxRecordId + 1;
    int rc = IdTaken(candidate);
    if (rc == -1) return *id = candidate, 0;
    if (rc != 0) return -2;
  }
  return -1;
}

int32_t PolicyDatabase::Add(GravonelDbRec* record) {
  set_idx_number(kRecordIdIndex);
  ClearBuffer();
  uint32_t id = 0;
  if (DrawFreeId(&id) != 0) return 0;
  int32_t now = static_cast<int32_t>(GvNowSeconds());
  record->SetRecordId(id);
  record->SetCreationTime(now);
  record->SetModifiedTime(now);
  SetBuffer(record);
  return 1;
}

void PolicyDatabase::SetObjectName(const char* name) { _clCurrent.GravonelBaseDbRec::SetObjectName(name); }

void PolicyDatabase::SetFileOwner(const char* owner) { _clCurrent.SetFileOwner(owner); }

const char* PolicyDatabase::GetObjectName() { return _clCurrent.GetObjectName(); }

const char* PolicyDatabase::GetFileOwner() { return _clCurrent.GetFileOwner(); }

void PolicyDatabase::Print() {
  std::printf("\n   Name:\t\t%s\n   File Owner:%s\n", GetObjectName(), GetFileOwner());
}

int32_t PolicyDatabase::AllocateDbBuffer(GravonelDbRec** record) {
  if (record == nullptr) return 0;
  *record = new (std::nothrow) GravonelDbRec;
  return *record != nullptr ? 1 : 0;
}

int32_t PolicyDatabase::Matches(const char* object_name, const char* owner) {
  return CompareNoCase(GetObjectName(), object_name) == 0 && CompareNoCase(GetFileOwner(), owner) == 0 ? 1 : 0;
}

int32_t PolicyDatabase::SetIndex(int32_t index) {
  if (index == 0) return set_idx_number(kObjectNameIndex), 1;
  if (index == 1) return set_idx_number(kFileOwnerIndex), 1;
  return 0;
}

uint32_t PolicyDatabase::GetRecordId() { return _clCurrent.GetRecordId(); }

void PolicyDatabase::SetRecordId(uint32_t id) { _clCurrent.SetRecordId(id); }

}  // namespace gv
