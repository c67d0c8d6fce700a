// Byte layouts of the ISAM files: the data file's header, slots and free
// chain, and the index file's descriptors, nodes and first split.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "TestTable.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"
#include "hc/FileMgr.h"
#include "hc/IdxMgr.h"
#include "hc/IsamFormat.h"

namespace {

using hc::FileMgr;

// Returns an empty vector when the file can't be opened, so a missing file shows up as a failed
// size check and not as an error here.
std::vector<uint8_t> Bytes(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reads four bytes in the host's byte order; memcpy is used because an offset need not be aligned
// for an int32_t. Nothing checks the range, so callers assert the file's size first or rely on
// slots they have just written.
int32_t I32At(const std::vector<uint8_t>& v, size_t uiOffset) {
  int32_t i;
  std::memcpy(&i, v.data() + uiOffset, 4);
  return i;
}

// A data file of 12-byte records holding one u32 and filler.
class Data : public FileMgr {
 public:
  // The file is opened, or created if absent, during construction, so a test has to look at
  // is_open() to learn whether that worked.
  Data(const std::string& s, uint32_t uiSize = 12) : FileMgr(s.c_str(), uiSize, kOpenNow, -1, Quiet()) {}
  static hc::IsamOptions Quiet() {
    hc::IsamOptions st;
    st.pfMessages = nullptr;
    return st;
  }
  void read_data(const uint8_t* p) override { std::memcpy(&uiValue, p, 4); }
  // Fills the whole record, so the record size must be at least 4. The 0xAB filler is nonzero and
  // so can't be mistaken for the zeros of an unwritten gap.
  void write_data(uint8_t* p) override {
    std::memcpy(p, &uiValue, 4);
    std::memset(p + 4, 0xAB, record_size() - 4);
  }
  uint32_t uiValue = 0;
};

class IsamFormat : public ::testing::Test {
 protected:
  void SetUp() override { hc::GlobalErrorState()->Reset(); }
  gvtest::TempDir dir{"isamfmt"};
  std::string path(const char* p) { return (dir / p).string(); }
};

// A negative head at offset 4 is the end marker -(n + 1) for n slots in use: -1 for the new file,
// -2 after one add, -3 after two. Slots start at 1024, so the first add also leaves a gap of zeros
// behind the eight header bytes.
TEST_F(IsamFormat, NewFileHoldsEightHeaderBytesAndAppendsFromSlotZero) {
  std::string s = path("t.dat");
  {
    Data d(s);
    ASSERT_TRUE(d.is_open());
  }
  std::vector<uint8_t> v = Bytes(s);
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(I32At(v, 0), 16);  // slot size = record size + 4
  EXPECT_EQ(I32At(v, 4), -1);
  Data d(s);
  d.uiValue = 7;
  ASSERT_EQ(d.add(), 0);
  EXPECT_EQ(d.current(), 0);
  // The file is read back while d is still open, so the add must have reached the file by the time
  // it returns.
  EXPECT_EQ(I32At(Bytes(s), 4), -2);
  d.uiValue = 8;
  ASSERT_EQ(d.add(), 0);
  EXPECT_EQ(d.current(), 1);
  v = Bytes(s);
  ASSERT_EQ(v.size(), 1024u + 2 * 16);
  EXPECT_EQ(I32At(v, 4), -3);
  for (size_t i = 8; i < 1024; ++i) ASSERT_EQ(v[i], 0) << i;
  EXPECT_EQ(I32At(v, 1024), 0);       // status of slot 0
  EXPECT_EQ(I32At(v, 1028), 7);       // its record
  EXPECT_EQ(I32At(v, 1024 + 16), 0);  // slot 1
  EXPECT_EQ(I32At(v, 1024 + 20), 8);
}

// The head holds either a free slot's number or the negative end marker. Removing a slot puts its
// number in the head and stores the displaced head in the slot, over the first four bytes of the
// old record. Three adds leave -4; removing slot 1 makes the head 1 with -4 behind it, and the
// next add takes slot 1 and puts -4 back.
TEST_F(IsamFormat, FreedSlotsChainLastFreedFirst) {
  std::string s = path("t.dat");
  Data d(s);
  for (uint32_t i = 0; i < 3; ++i) {
    d.uiValue = i;
    ASSERT_EQ(d.add(), 0);
  }
  ASSERT_EQ(d.read(1), 0);
  ASSERT_EQ(d.remove(), 0);
  EXPECT_EQ(d.current(), -1);
  std::vector<uint8_t> v = Bytes(s);
  EXPECT_EQ(I32At(v, 4), 1);
  EXPECT_EQ(I32At(v, 1024 + 16), 1);       // slot 1 free
  EXPECT_EQ(I32At(v, 1024 + 16 + 4), -4);  // displaced head
  d.uiValue = 9;
  ASSERT_EQ(d.add(), 0);
  EXPECT_EQ(d.current(), 1);
  EXPECT_EQ(I32At(Bytes(s), 4), -4);
  // Freeing 0 and then 2 builds the chain 2, 0, -4, so the end marker stays reachable as the last
  // link.
  ASSERT_EQ(d.read(0), 0);
  ASSERT_EQ(d.remove(), 0);
  ASSERT_EQ(d.read(2), 0);
  ASSERT_EQ(d.remove(), 0);
  v = Bytes(s);
  EXPECT_EQ(I32At(v, 4), 2);
  EXPECT_EQ(I32At(v, 1024 + 2 * 16 + 4), 0);  // slot 2 links to 0
  EXPECT_EQ(I32At(v, 1024 + 4), -4);          // slot 0 links to the old head
  std::string sReport;
  EXPECT_EQ(d.check_slots(nullptr, &sReport), 0) << sReport;
}

TEST_F(IsamFormat, ReadReportsAFreeSlotAndRemoveRefusesIt) {
  Data d(path("t.dat"));
  for (uint32_t i = 0; i < 2; ++i) {
    d.uiValue = i;
    ASSERT_EQ(d.add(), 0);
  }
  ASSERT_EQ(d.read(0), 0);
  ASSERT_EQ(d.remove(), 0);
  EXPECT_EQ(d.read(0), hc::kIsamFreeSlot);
  // Makes the free slot current directly, so that remove() itself has to notice its status. The
  // head is already 0 here, and a second removal would link slot 0 to itself.
  d.set_current(0);
  EXPECT_EQ(d.remove(), -1);  // freeing it twice would make the chain a cycle
  std::string sReport;
  EXPECT_EQ(d.check_slots(nullptr, &sReport), 0) << sReport;
  EXPECT_EQ(d.read(5), -1);   // beyond the end
  EXPECT_EQ(d.read(-1), -1);
}

TEST_F(IsamFormat, NextSkipsFreeSlotsAndEnds) {
  Data d(path("t.dat"));
  for (uint32_t i = 0; i < 3; ++i) {
    d.uiValue = 10 + i;
    ASSERT_EQ(d.add(), 0);
  }
  ASSERT_EQ(d.read(1), 0);
  ASSERT_EQ(d.remove(), 0);
  // The removal left no current record (-1), so next() starts at slot 0; the following call passes
  // over free slot 1 and lands on 2.
  ASSERT_EQ(d.next(), 0);
  EXPECT_EQ(d.current(), 0);
  EXPECT_EQ(d.uiValue, 10u);
  ASSERT_EQ(d.next(), 0);
  EXPECT_EQ(d.current(), 2);
  EXPECT_EQ(d.uiValue, 12u);
  EXPECT_EQ(d.next(), -1);
}

TEST_F(IsamFormat, UpdateAndRemoveWithoutCurrentRecordChangeNothing) {
  std::string s = path("t.dat");
  Data d(s);
  d.uiValue = 1;
  ASSERT_EQ(d.add(), 0);
  d.set_current(-1);
  std::vector<uint8_t> vBefore = Bytes(s);
  EXPECT_EQ(d.update(), -1);
  EXPECT_EQ(d.remove(), -1);
  EXPECT_EQ(Bytes(s), vBefore);
}

TEST_F(IsamFormat, FileOfAnotherRecordSizeDoesNotOpen) {
  std::string s = path("t.dat");
  { Data d(s, 12); }
  Data d(s, 20);
  EXPECT_FALSE(d.is_open());
  EXPECT_EQ(d.open(), -1);
  EXPECT_EQ(d.add(), -1);
}

// The index manager is handed the data file's handle, whose header gives a slot size of 16 where
// an index file has 1026.
TEST_F(IsamFormat, AttachingAnIndexToAnotherFileIsAnErrorNotAnExit) {
  std::string s = path("t.dat");
  Data d(s, 12);
  hc::IdxMgr idx(s.c_str(), 4, true, d.handle(), 1, false, false, Data::Quiet());
  EXPECT_FALSE(idx.is_open());
  EXPECT_NE(hc::GlobalErrorState()->GetErrorMessage(), nullptr);
  EXPECT_NE(std::string(hc::GlobalErrorState()->GetErrorMessage()).find("out of sync"), std::string::npos);
  uint8_t key[4] = {};
  EXPECT_LT(idx.insert(0, key), 0);
  // A stricter bound than for the insert: -1 doesn't pass here.
  EXPECT_LT(idx.find(key), -1);
}

TEST_F(IsamFormat, KeySizeZeroIsAnErrorNotAnExit) {
  hc::IdxMgr idx(path("z.idx").c_str(), 0, true, false, Data::Quiet());
  EXPECT_FALSE(idx.is_open());
  EXPECT_NE(std::string(hc::GlobalErrorState()->GetErrorMessage()).find("Index Item Size Is Zero"), std::string::npos);
}

// Each index starts as a single empty leaf in the slot of its own number, so root and first leaf
// are both k, and three slots in use give the end marker -4. The 16-byte descriptors follow the
// eight header bytes and end at 8 + 3 * 16 = 56, where the zero gap begins.
TEST_F(IsamFormat, NewIndexFileWithThreeIndexes) {
  std::string sData = path("o.dat");
  isamtest::TestTable t(sData, isamtest::Shape::kObject);
  ASSERT_EQ(t.iOpen, 0);
  EXPECT_TRUE(t.created_index_file());
  std::vector<uint8_t> v = Bytes(path("o.idx"));
  ASSERT_EQ(v.size(), 1024u + 3 * 1026);
  EXPECT_EQ(I32At(v, 0), 1026);
  EXPECT_EQ(I32At(v, 4), -4);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(I32At(v, 8 + 16 * k), k);      // root
    EXPECT_EQ(I32At(v, 12 + 16 * k), k);     // first leaf
    EXPECT_EQ(I32At(v, 16 + 16 * k), 0);     // split count
    EXPECT_EQ(I32At(v, 20 + 16 * k), 0);     // removal count
    size_t n = 1024 + 1026 * size_t(k);
    EXPECT_EQ(I32At(v, n), 0);               // slot status
    EXPECT_EQ(I32At(v, n + 4), -1);          // left
    EXPECT_EQ(I32At(v, n + 8), -1);          // right
    // Count and leaf mark are 16-bit values with the low byte first.
    EXPECT_EQ(v[n + 12] | v[n + 13] << 8, 0);  // count
    EXPECT_EQ(v[n + 14] | v[n + 15] << 8, 0xFFFF);  // leaf
  }
  for (size_t i = 56; i < 1024; ++i) ASSERT_EQ(v[i], 0) << i;
}

TEST_F(IsamFormat, HundredTwentyFifthKeySplitsTheLeaf) {
  std::string s = path("k.idx");
  hc::IdxMgr idx(s.c_str(), 4, true, false, Data::Quiet());
  ASSERT_TRUE(idx.created());
  uint8_t key[4];
  // Fills the leaf with the keys 0, 2, up to 246, which must not split it yet.
  for (uint32_t i = 0; i < 124; ++i) {
    isamtest::PutBE(key, i * 2);
    ASSERT_EQ(idx.insert(int32_t(i), key), 0);
  }
  std::vector<uint8_t> v = Bytes(s);
  EXPECT_EQ(I32At(v, 16), 0);
  isamtest::PutBE(key, 1000);
  ASSERT_EQ(idx.insert(124, key), 0);
  v = Bytes(s);
  EXPECT_EQ(I32At(v, 16), 1);  // split count
  // The split puts a new root above the two leaves, so its slot has to be read from the descriptor
  // again.
  int32_t iRoot = I32At(v, 8);
  EXPECT_EQ(I32At(v, 12), 0);  // first leaf unchanged
  size_t r = 1024 + 1026 * size_t(iRoot);
  EXPECT_EQ(v[r + 12], 2);                        // two items
  EXPECT_EQ(v[r + 14] | v[r + 15] << 8, 0);       // interior
  int32_t iLeft = I32At(v, r + 20), iRight = I32At(v, r + 28);
  // The 125 keys divide into 62 and 63. Looking at the low count byte alone is enough for numbers
  // this small.
  EXPECT_EQ(v[1024 + 1026 * size_t(iLeft) + 12], 62);
  EXPECT_EQ(v[1024 + 1026 * size_t(iRight) + 12], 63);
  // A key above every key goes to the rightmost leaf; interior keys stay.
  std::vector<uint8_t> vRootBefore(v.begin() + long(r) + 20, v.begin() + long(r) + 36);
  isamtest::PutBE(key, 5000);
  ASSERT_EQ(idx.insert(125, key), 0);
  v = Bytes(s);
  EXPECT_EQ(std::vector<uint8_t>(v.begin() + long(r) + 20, v.begin() + long(r) + 36), vRootBefore);
  EXPECT_EQ(v[1024 + 1026 * size_t(iRight) + 12], 64);
  // The refused insert must leave the stored entry alone: the find below still gives 125, not 7.
  EXPECT_EQ(idx.insert(7, key), hc::kIsamDuplicate);  // unique: same 4 bytes refused
  EXPECT_EQ(idx.find(key), 125);
}

}  // namespace

namespace {

TEST_F(IsamFormat, RecreatedIndexFileShowsRebuildProgress) {
  std::string sData = path("r.dat"), sMsg = path("msg.txt");
  {
    isamtest::TestTable t(sData, isamtest::Shape::kObject);
    for (uint32_t i = 1; i <= 25; ++i) {
      t.set(i, "n" + std::to_string(i));
      ASSERT_EQ(t.insert(), 0);
    }
  }
  // With the index file gone, the next open has to build it again from the 25 records in the data
  // file.
  std::remove(path("r.idx").c_str());
  hc::IsamOptions st;
  st.pfMessages = std::fopen(sMsg.c_str(), "w");
  {
    isamtest::TestTable t(sData, isamtest::Shape::kObject, st);
    EXPECT_EQ(t.iOpen, 0);
    EXPECT_TRUE(t.created_index_file());
  }
  // Closed only after the table that writes to it is gone; closing also flushes the text, which is
  // read back next.
  std::fclose(st.pfMessages);
  std::vector<uint8_t> v = Bytes(sMsg);
  std::string s(v.begin(), v.end()), sWant;
  // Each index reports its count at every tenth record and once more at the end, so 25 records
  // give 10, 20 and 25. The eight backspaces move back over the eight-column number, so that the
  // next one overwrites it.
  for (const char* pcName : {"Record Id", "Name", "Parent Id"})
    sWant += "Rebuilding Index File: \"" + path("r.idx") + "\", Name: \"" + pcName +
             "\"\nRecords Processed:         \b\b\b\b\b\b\b\b      10\b\b\b\b\b\b\b\b      20"
             "\b\b\b\b\b\b\b\b      25\n";
  EXPECT_EQ(s, sWant);
}

}  // namespace
