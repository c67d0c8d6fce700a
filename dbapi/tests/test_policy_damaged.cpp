// Damaged Policy.dat and Policy.idx: the store reports an error or answers
// from what is intact, never crashes and never reports a record it does not
// hold.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "PolicyFixture.h"
#include "gv/PolicyStore.h"
#include "win32/Error.h"
#include "win32/EventLog.h"

namespace {

using gv::GravonelDbRec;
using gv::PolicyStore;

constexpr size_t kHeader = 1024;
constexpr size_t kSlot = 4 + sizeof(GravonelDbRec);

std::vector<uint8_t> ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::filesystem::path& p, const std::vector<uint8_t>& v) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

class PolicyDamageTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    if (IsSkipped()) return;
    PolicyStore store;
    ASSERT_TRUE(store.IsOpen());
    for (int i = 0; i < 6; ++i) {
      saved_.push_back(Make("\\d" + std::to_string(i), ("DOM\\u" + std::to_string(i)).c_str()));
      ASSERT_EQ(store.Save(&saved_.back()), 0u);
    }
    data_ = ReadAll(data());
    index_ = ReadAll(index());
  }

  void Restore() {
    WriteAll(data(), data_);
    WriteAll(index(), index_);
    gvsvc::ProgramErrorState().Reset();
    hc::GlobalErrorState()->Reset();
  }

  // Every operation once on the damaged files. Answers must be an error or
  // true: a found record is the one saved for its pair.
  void Exercise(const std::string& what) {
    PolicyStore store;
    for (const GravonelDbRec& s : saved_) {
      GravonelDbRec found;
      for (int by_object : {0, 1}) {
        uint32_t rc = store.Find(s.GetObjectName(), s._acFileOwner, &found, by_object);
        EXPECT_TRUE(rc == 0 || rc == ERROR_NO_MORE_ITEMS || rc == ERROR_BADDB) << what << " " << rc;
        if (rc == 0) {
          EXPECT_EQ(found.GetRecordId(), s.GetRecordId()) << what;
        }
      }
      store.EndWalk();
      int walked = 0;
      uint32_t rc;
      while ((rc = store.NextOfObject(s.GetObjectName(), &found)) == 0 && walked < 100) ++walked;
      EXPECT_LE(walked, 1) << what;
      EXPECT_TRUE(rc == ERROR_NO_MORE_ITEMS || rc == ERROR_BADDB) << what << " " << rc;
      store.EndWalk();
    }
    GravonelDbRec fresh = Make("\\fresh", "DOM\\new");
    uint32_t rc = store.Save(&fresh);
    EXPECT_TRUE(rc == 0 || rc == ERROR_BADDB) << what << " " << rc;
    if (rc == 0) {
      GravonelDbRec found;
      EXPECT_EQ(store.Find(Object("\\fresh").c_str(), "DOM\\new", &found, 0), 0u) << what;
    }
    rc = store.Rename(saved_[0].GetObjectName(), "\\renamed", kVolume);
    EXPECT_TRUE(rc == 0 || rc == ERROR_KEY_DELETED) << what << " " << rc;
    rc = store.DeleteOwner(saved_[1].GetObjectName(), saved_[1]._acFileOwner);
    EXPECT_TRUE(rc == 0 || rc == ERROR_NO_MORE_ITEMS || rc == ERROR_BADDB) << what << " " << rc;
    rc = store.DeleteObject(saved_[2].GetObjectName());
    EXPECT_TRUE(rc == 0 || rc == ERROR_NO_MORE_ITEMS || rc == ERROR_BADDB) << what << " " << rc;
    store.Exists(saved_[3].GetObjectName());
  }

  std::vector<GravonelDbRec> saved_;
  std::vector<uint8_t> data_, index_;
};

TEST_F(PolicyDamageTest, UnusableDataFilesStoreNothing) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  std::vector<uint8_t> random(kHeader + 2 * kSlot);
  for (uint8_t& b : random) b = uint8_t(rng());
  cases.push_back({"random", random});
  cases.push_back({"zeroed header", data_});
  std::fill(cases.back().second.begin(), cases.back().second.begin() + kHeader, 0);
  cases.push_back({"short header", std::vector<uint8_t>(data_.begin(), data_.begin() + 100)});
  for (auto& [what, bytes] : cases) {
    Restore();
    WriteAll(data(), bytes);
    PolicyStore store;
    // A header too short to read may leave the files open, but nothing can
    // be stored in them.
    if (what != "short header") {
      EXPECT_FALSE(store.IsOpen()) << what;
    }
    GravonelDbRec r = Make("\\x", "DOM\\u");
    EXPECT_EQ(store.Save(&r), ERROR_BADDB) << what;
    EXPECT_EQ(store.Exists(saved_[0].GetObjectName()), 0) << what;
  }
}

TEST_F(PolicyDamageTest, DamagedFilesGiveErrorsOrTrueAnswers) {
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"data truncated inside the last record",
       [&] { WriteAll(data(), std::vector<uint8_t>(data_.begin(), data_.end() - kSlot / 2)); }},
      {"data status words scrambled",
       [&] {
         std::vector<uint8_t> v = data_;
         for (size_t s = 0; s < 6; s += 2) v[kHeader + s * kSlot] ^= 0x5A;
         WriteAll(data(), v);
       }},
      {"record bytes scrambled",
       [&] {
         std::vector<uint8_t> v = data_;
         for (size_t i = kHeader; i < v.size(); i += 97) v[i] = uint8_t(rng());
         WriteAll(data(), v);
       }},
      {"index truncated", [&] { WriteAll(index(), std::vector<uint8_t>(index_.begin(), index_.begin() + 1500)); }},
      {"index nodes random",
       [&] {
         std::vector<uint8_t> v = index_;
         for (size_t i = kHeader; i < v.size(); ++i) v[i] = uint8_t(rng());
         WriteAll(index(), v);
       }},
      {"index header random",
       [&] {
         std::vector<uint8_t> v = index_;
         for (size_t i = 0; i < kHeader; ++i) v[i] = uint8_t(rng());
         WriteAll(index(), v);
       }},
      {"index empty", [&] { WriteAll(index(), {}); }},
  };
  for (auto& [what, damage] : cases) {
    Restore();
    damage();
    Exercise(what);
  }
}

TEST_F(PolicyDamageTest, AnIndexNodeDamagedAfterOpeningAnswers1009NotNotFound) {
  // The store opens on sound files; then the root node of the object-name
  // and owner indexes is overwritten, their first leaves left sound (so a
  // rewind still works and only the search itself fails). A search the ISAM
  // layer cannot answer is an error (1009), never "not found" (259), which a
  // caller would take as leave to create.
  PolicyStore store;
  ASSERT_TRUE(store.IsOpen());
  constexpr size_t kNodeSlot = 1026;
  // Enough records that both name indexes (1 and 2 of the file) have an
  // interior root.
  auto two_levels = [&](const std::vector<uint8_t>& idx) {
    for (uint32_t k : {1u, 2u}) {
      uint32_t root = 0, first_leaf = 0;
      std::memcpy(&root, idx.data() + 8 + 16 * k, 4);
      std::memcpy(&first_leaf, idx.data() + 8 + 16 * k + 4, 4);
      if (root == first_leaf) return false;
    }
    return true;
  };
  GravonelDbRec last = saved_[5];
  for (int i = 0; i < 200 && !two_levels(ReadAll(index())); ++i) {
    last = Make("\\more" + std::to_string(i), ("DOM\\m" + std::to_string(i)).c_str());
    ASSERT_EQ(store.Save(&last), 0u);
  }
  std::vector<uint8_t> v = ReadAll(index());
  const std::vector<uint8_t> data_before = ReadAll(data());
  for (uint32_t k : {1u, 2u}) {
    uint32_t root = 0, first_leaf = 0;
    std::memcpy(&root, v.data() + 8 + 16 * k, 4);
    std::memcpy(&first_leaf, v.data() + 8 + 16 * k + 4, 4);
    ASSERT_NE(root, first_leaf) << "index " << k << " must have more than one level";
    size_t at = kHeader + root * kNodeSlot;
    ASSERT_LE(at + kNodeSlot, v.size());
    std::fill(v.begin() + long(at) + 4, v.begin() + long(at + kNodeSlot), 0xEE);
  }
  {
    std::fstream out(index(), std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
  }
  for (int by_object : {0, 1}) {
    GravonelDbRec found;
    EXPECT_EQ(store.Find(last.GetObjectName(), last._acFileOwner, &found, by_object), ERROR_BADDB)
        << "by object " << by_object;
  }
  GravonelDbRec found;
  EXPECT_EQ(store.NextOfObject(last.GetObjectName(), &found), ERROR_BADDB);
  store.EndWalk();
  GravonelDbRec fresh = Make("\\fresh", "DOM\\new");
  EXPECT_EQ(store.Save(&fresh), ERROR_BADDB) << "a failed search must not lead to an insert";
  EXPECT_EQ(store.DeleteObject(last.GetObjectName()), ERROR_BADDB);
  EXPECT_TRUE(ReadAll(data()) == data_before) << "Policy.dat was changed";
}

// Policy.dat lost committed records: cut inside or after a committed record,
// or a header that names other slots than the file holds.
class LostRecordsTest : public PolicyDamageTest {
 protected:
  // Writes each damaged Policy.dat (Policy.idx kept as saved, or removed)
  // and opens a store twice over it: each time the store stays closed with
  // the damage recorded in the program's and the ISAM library's error state,
  // every operation answers 1009 (a rename 1018), never 259 or success, and
  // both files are left as found (no Policy.idx is built).
  void ExpectEachDamageRefused(bool keep_index) {
    ASSERT_EQ(data_.size(), kHeader + 6 * kSlot);
    for (const auto& [what, bytes] : Cases()) {
      SCOPED_TRACE(what);
      Restore();
      WriteAll(data(), bytes);
      if (!keep_index) std::filesystem::remove(index());
      for (int attempt = 0; attempt < 2; ++attempt) {
        ExpectEveryCallRefused();
        EXPECT_TRUE(ReadAll(data()) == bytes) << "Policy.dat was changed";
        if (keep_index) {
          EXPECT_TRUE(ReadAll(index()) == index_) << "Policy.idx was changed";
        } else {
          EXPECT_FALSE(std::filesystem::exists(index())) << "Policy.idx was built over lost records";
        }
        gvsvc::ProgramErrorState().Reset();
        hc::GlobalErrorState()->Reset();
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::vector<uint8_t>>> Cases() {
    auto with_end = [&](int32_t end) {
      std::vector<uint8_t> v = data_;
      int32_t head = -(end + 1);
      std::memcpy(v.data() + 4, &head, 4);
      return v;
    };
    return {
        {"cut inside the last record", {data_.begin(), data_.end() - long(kSlot / 2)}},
        {"cut after the last status word", {data_.begin(), data_.end() - long(kSlot) + 4}},
        {"cut at the end of the fifth record", {data_.begin(), data_.end() - long(kSlot)}},
        {"cut inside the second record", {data_.begin(), data_.begin() + long(kHeader + kSlot + kSlot / 2)}},
        {"header names 8 slots of 6", with_end(8)},
        {"header names slot 2 of 6", with_end(2)},
    };
  }

  void ExpectEveryCallRefused() {
    PolicyStore store;
    EXPECT_FALSE(store.IsOpen());
    const char* program = gvsvc::ProgramErrorState().GetErrorMessage();
    EXPECT_NE(std::string(program ? program : "").find("Policy.dat"), std::string::npos);
    const char* isam = hc::GlobalErrorState()->GetErrorMessage();
    EXPECT_NE(std::string(isam ? isam : "").find("Policy.dat"), std::string::npos);
    for (const GravonelDbRec& s : saved_) {
      GravonelDbRec found;
      EXPECT_EQ(store.Find(s.GetObjectName(), s._acFileOwner, &found, 1), ERROR_BADDB);
      EXPECT_EQ(store.Find(s.GetObjectName(), s._acFileOwner, &found, 0), ERROR_BADDB);
      EXPECT_EQ(store.NextOfObject(s.GetObjectName(), &found), ERROR_BADDB);
      EXPECT_EQ(store.Exists(s.GetObjectName()), 0);
    }
    GravonelDbRec again = saved_[5];
    EXPECT_EQ(store.Save(&again), ERROR_BADDB);
    GravonelDbRec fresh = Make("\\fresh", "DOM\\new");
    EXPECT_EQ(store.Save(&fresh), ERROR_BADDB);
    EXPECT_EQ(store.DeleteOwner(saved_[1].GetObjectName(), saved_[1]._acFileOwner), ERROR_BADDB);
    EXPECT_EQ(store.DeleteObject(saved_[2].GetObjectName()), ERROR_BADDB);
    EXPECT_EQ(store.Rename(saved_[0].GetObjectName(), "\\renamed", kVolume), ERROR_KEY_DELETED);
  }
};

// Each request of a service opens the store anew and meets the damage again:
// the event log names the damaged data file once, not once a request; once
// the file opens whole again, a later damage is named again.
TEST_F(PolicyDamageTest, ADamagedDataFileIsNamedInTheEventLogOnce) {
  auto events_naming_data = [&] {
    std::vector<GvEventRecord> events;
    std::string error;
    if (!std::filesystem::exists(GvEventLogPath())) return 0;
    EXPECT_TRUE(GvReadEventLog(GvEventLogPath(), &events, &error)) << error;
    int n = 0;
    for (const GvEventRecord& e : events)
      for (const std::string& text : e.strings)
        if (text.find(data().string()) != std::string::npos && text.find("damaged") != std::string::npos) ++n;
    return n;
  };
  std::vector<uint8_t> cut(data_.begin(), data_.end() - long(kSlot / 2));
  WriteAll(data(), cut);
  std::filesystem::remove(index());
  for (int request = 0; request < 3; ++request) {
    PolicyStore store;
    EXPECT_FALSE(store.IsOpen());
  }
  EXPECT_EQ(events_naming_data(), 1);
  Restore();
  {
    PolicyStore store;
    ASSERT_TRUE(store.IsOpen());
  }
  WriteAll(data(), cut);
  std::filesystem::remove(index());
  {
    PolicyStore store;
    EXPECT_FALSE(store.IsOpen());
  }
  EXPECT_EQ(events_naming_data(), 2);
}

// Without Policy.idx: the index build would meet the damage too.
TEST_F(LostRecordsTest, DataFileIsRefusedAndLeftAsFound) { ExpectEachDamageRefused(false); }

// With Policy.idx kept, the index alone would answer lookups: the damage is
// found when the data file is opened.
TEST_F(LostRecordsTest, DataFileIsRefusedWithItsIndexKept) { ExpectEachDamageRefused(true); }

// The part of a record that an append ended by a crash left past the end
// marker was never stored: without Policy.idx the store opens and answers
// every saved record, with Policy.idx kept or built anew.
TEST_F(PolicyDamageTest, RecordPartOfACrashedAppendIsNoDamage) {
  std::vector<uint8_t> bytes = data_;
  bytes.insert(bytes.end(), data_.end() - long(kSlot), data_.end() - long(kSlot / 2));
  for (bool keep_index : {true, false}) {
    SCOPED_TRACE(keep_index ? "index kept" : "index built");
    Restore();
    WriteAll(data(), bytes);
    if (!keep_index) std::filesystem::remove(index());
    PolicyStore store;
    ASSERT_TRUE(store.IsOpen());
    for (const GravonelDbRec& s : saved_) {
      GravonelDbRec found;
      ASSERT_EQ(store.Find(s.GetObjectName(), s._acFileOwner, &found, 1), 0u);
      EXPECT_EQ(found.GetRecordId(), s.GetRecordId());
    }
  }
}

// Policy.idx cut short by another program while a store has it open (and
// has searched it): the store's searches answer an error or the true
// record, and the process goes on.
TEST_F(PolicyDamageTest, AnIndexCutShortWhileTheStoreIsOpenGivesErrorsNotACrash) {
  for (off_t length : {off_t(0), off_t(kHeader), off_t(index_.size() / 2)}) {
    SCOPED_TRACE(length);
    Restore();
    PolicyStore store;
    ASSERT_TRUE(store.IsOpen());
    GravonelDbRec found;
    ASSERT_EQ(store.Find(saved_[3].GetObjectName(), saved_[3]._acFileOwner, &found, 0), 0u);
    std::filesystem::resize_file(index(), static_cast<uintmax_t>(length));
    bool error = false;
    for (const GravonelDbRec& s : saved_) {
      for (int by_object : {0, 1}) {
        uint32_t rc = store.Find(s.GetObjectName(), s._acFileOwner, &found, by_object);
        EXPECT_TRUE(rc == 0 || rc == ERROR_BADDB) << rc;
        if (rc == 0) EXPECT_EQ(found.GetRecordId(), s.GetRecordId());
        error |= rc == ERROR_BADDB;
      }
    }
    if (length < off_t(index_.size() / 2)) EXPECT_TRUE(error) << "no search saw the index cut short";
  }
}

// Texts that fill their fields in a stored record are closed when read.
TEST_F(PolicyDamageTest, UnterminatedTextsInTheFileStayInTheirFields) {
  std::vector<uint8_t> v = data_;
  // The first record's mapped name and first action's server name filled.
  size_t record = kHeader + 4;
  std::fill(v.begin() + long(record + 244), v.begin() + long(record + 344), 'm');
  std::fill(v.begin() + long(record + 562 + 2048), v.begin() + long(record + 562 + 2308), 's');
  WriteAll(data(), v);
  PolicyStore store;
  GravonelDbRec found;
  ASSERT_EQ(store.Find(saved_[0].GetObjectName(), saved_[0]._acFileOwner, &found, 0), 0u);
  EXPECT_EQ(std::strlen(found.GetMappedName()), 99u);
  EXPECT_EQ(std::strlen(found.GetAction(0)->GetServerName()), 259u);
}

}  // namespace
