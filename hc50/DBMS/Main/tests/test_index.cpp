// Index behaviour that the model test does not reach: a descent through a
// damaged tree that loops, case-insensitive keys whose text fills the whole
// width, and a walk whose current item another handle removes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "TestTable.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"
#include "hc/IdxMgr.h"
#include "hc/IdxNode.h"
#include "hc/IsamFormat.h"

namespace {

using isamtest::PutBE;
using isamtest::Shape;
using isamtest::TestTable;

class IsamIndex : public ::testing::Test {
 protected:
  void SetUp() override { hc::GlobalErrorState()->Reset(); }
  std::string path(const char* p) { return (dir / p).string(); }
  gvtest::TempDir dir{"isamidx"};
};

// An interior node whose child is itself: the descent stops at the depth
// limit and reports the index damaged; a repair makes the table whole.
TEST_F(IsamIndex, LoopingTreeIsReportedNotFollowedForEver) {
  std::string sData = path("l.dat"), sIndex = path("l.idx");
  {
    TestTable t(sData, Shape::kHot);
    for (uint32_t i = 1; i <= 300; ++i) {
      t.set(i, "n" + std::to_string(i));
      ASSERT_EQ(t.insert(), 0);
    }
  }
  std::fstream f(sIndex, std::ios::in | std::ios::out | std::ios::binary);
  int32_t iRoot = 0;
  f.seekg(8);
  f.read(reinterpret_cast<char*>(&iRoot), 4);
  uint16_t usKind = 1;
  f.seekg(std::streamoff(1024 + 1026 * int64_t(iRoot) + 4 + 10));
  f.read(reinterpret_cast<char*>(&usKind), 2);
  ASSERT_EQ(usKind, hc::kIdxInterior) << "300 ids must make an interior root";
  f.seekp(std::streamoff(1024 + 1026 * int64_t(iRoot) + 4 + 16));  // first item's child
  f.write(reinterpret_cast<const char*>(&iRoot), 4);
  f.close();

  TestTable t(sData, Shape::kHot);
  ASSERT_EQ(t.iOpen, 0);
  t.set_idx_number(0);
  t.set(1, "");
  EXPECT_EQ(t.find(), -2);
  EXPECT_TRUE(t.index_damaged());
  EXPECT_NE(std::string(hc::GlobalErrorState()->GetErrorMessage()).find("deeper than"), std::string::npos)
      << hc::GlobalErrorState()->GetErrorMessage();
  std::string sReport;
  EXPECT_EQ(t.check(&sReport), -1);
  EXPECT_FALSE(sReport.empty());
  ASSERT_EQ(t.repair(), 0);
  sReport.clear();
  EXPECT_EQ(t.check(&sReport), 0) << sReport;
  t.set(1, "");
  EXPECT_EQ(t.find(), 0);
}

// Keys of a case-insensitive index compare their text within its width only:
// a text that fills the width has no terminator, and the record-number
// suffix after it is no part of the text.
TEST_F(IsamIndex, CaseInsensitiveTextThatFillsItsWidth) {
  hc::IdxNode n(104, true);
  std::vector<uint8_t> a(104, 'a'), b(104, 'A');
  // Record numbers 0x01020305 and 0x01020302 (XOR 0x80000000): every byte
  // of the suffix is non-zero, so a comparison that ran on past the text's
  // width would see the suffixes differ.
  PutBE(&a[100], 0x01020305u ^ 0x80000000u);
  PutBE(&b[100], 0x01020302u ^ 0x80000000u);
  EXPECT_EQ(n.match(a.data(), b.data(), false), 0);
  EXPECT_EQ(n.compare(a.data(), b.data()), 1);  // equal texts: the suffix decides
  b[99] = 'B';
  EXPECT_EQ(n.match(a.data(), b.data(), false), -1);

  TestTable t(path("w.dat"), Shape::kPolicy);
  ASSERT_EQ(t.iOpen, 0);
  std::string sWide(100, 'x');
  for (uint32_t i = 1; i <= 3; ++i) {
    t.set(i, "", 0, "owner");
    std::string s = sWide;
    s[size_t(i)] = 'Y';
    if (i == 2) s[size_t(1)] = 'y';  // 1 and 2: the same name in another case
    if (i == 2) s[size_t(2)] = 'x';
    std::memcpy(t.stRec.acName, s.data(), 100);  // no terminator in the field
    ASSERT_EQ(t.insert(), 0);
  }
  ASSERT_EQ(t.set_idx("Object Name"), 0);
  std::string sSearch = sWide;
  sSearch[1] = 'y';
  for (char& c : sSearch) c = char(std::toupper(c));
  t.set(0, "");
  std::memcpy(t.stRec.acName, sSearch.data(), 100);
  ASSERT_EQ(t.find(), 0);
  EXPECT_EQ(uint32_t{t.stRec.uiId}, 1u);  // the lower record number of the two
  ASSERT_EQ(t.next(1), 0);
  EXPECT_EQ(uint32_t{t.stRec.uiId}, 2u);
  std::string sReport;
  EXPECT_EQ(t.check(&sReport), 0) << sReport;
}

// A walk whose current item another handle removes (with or without more
// around it) goes on with the first item after it: nothing is skipped and
// nothing repeated. Two table objects of one process lock each other out as
// two processes do.
TEST_F(IsamIndex, WalkGoesOnAfterItsRemovedCurrentItem) {
  struct Case {
    const char* pcName;
    int iStandOn;                 // name number the walk stands on
    std::vector<int> vRemove;     // removed by the other handle
    std::vector<int> vInsert;     // inserted by the other handle
  } aCases[] = {
      {"current removed", 10, {10}, {}},
      {"current and its successor removed", 10, {10, 11}, {}},
      {"current's whole leaf removed", 4, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {"current removed, a key after it inserted", 10, {10}, {1001}},
      {"last item removed", 60, {60}, {}},
  };
  auto name = [](int i) {
    char a[16];
    std::snprintf(a, sizeof a, "n%04d", i <= 1000 ? i * 2 : (i - 1000) * 2 + 19);
    return std::string(a);
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    for (const char* p : {"c.dat", "c.idx"}) std::remove(path(p).c_str());
    TestTable walker(path("c.dat"), Shape::kObject);
    TestTable other(path("c.dat"), Shape::kObject);
    std::set<std::string> present;
    for (int i = 1; i <= 60; ++i) {
      walker.set(uint32_t(i), name(i));
      ASSERT_EQ(walker.insert(), 0);
      present.insert(name(i));
    }
    ASSERT_EQ(walker.set_idx("Name"), 0);
    ASSERT_EQ(walker.rew(), 0);
    for (int i = 1; i <= c.iStandOn; ++i) ASSERT_EQ(walker.next(1), 0);
    std::string sOn = walker.stRec.acName;
    ASSERT_EQ(sOn, name(c.iStandOn));
    walker.unlock();  // the engine's build keeps the record it stands on locked
    for (int i : c.vRemove) {
      other.set_idx_number(0);
      other.set(uint32_t(i), "");
      ASSERT_EQ(other.find(), 0);
      ASSERT_EQ(other.remove(), 0);
      present.erase(name(i));
    }
    for (int i : c.vInsert) {
      other.set(uint32_t(i), name(i));
      ASSERT_EQ(other.insert(), 0);
      present.insert(name(i));
    }
    std::vector<std::string> vRest, vWant(present.upper_bound(sOn), present.end());
    int rc;
    while ((rc = walker.next(1)) == 0) vRest.push_back(walker.stRec.acName);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(vRest, vWant);
    std::string sReport;
    EXPECT_EQ(walker.check(&sReport), 0) << sReport;
  }
}

}  // namespace

namespace {

// Update and remove act only on the record they loaded: when another handle
// changed it, removed it, or removed it and gave its slot to a new record,
// they refuse (-1) and the other handle's work stands.
TEST_F(IsamIndex, StaleUpdateAndRemoveAreRefused) {
  struct Case {
    const char* pcName;
    bool bUpdate;  // the other handle updates record 5 (else removes it)
    bool bReuse;   // and then a new record 77 takes the freed slot
  } aCases[] = {
      {"changed meanwhile", true, false},
      {"removed meanwhile", false, false},
      {"removed and its slot reused", false, true},
  };
  for (const Case& c : aCases) {
    for (bool bStaleUpdates : {true, false}) {
      SCOPED_TRACE(std::string(c.pcName) + (bStaleUpdates ? ", stale update" : ", stale remove"));
      for (const char* p : {"s.dat", "s.idx"}) std::remove(path(p).c_str());
      hc::IsamOptions st = TestTable::quiet();
      st.eBuild = hc::IsamBuild::kDbApi;  // found records are not held locked
      TestTable stale(path("s.dat"), Shape::kPolicy, st), other(path("s.dat"), Shape::kPolicy, st);
      for (uint32_t i = 1; i <= 9; ++i) {
        stale.set(i, "name" + std::to_string(i), 0, "owner");
        ASSERT_EQ(stale.insert(), 0);
      }
      for (TestTable* p : {&stale, &other}) {
        p->set_idx_number(0);
        p->set(5, "");
        ASSERT_EQ(p->find(), 0);
      }
      int32_t iSlot = stale.current();
      if (c.bUpdate) {
        std::strcpy(other.stRec.acName, "other's name");
        ASSERT_EQ(other.update(), 0);
      } else {
        ASSERT_EQ(other.remove(), 0);
      }
      if (c.bReuse) {
        other.set(77, "newcomer", 0, "owner");
        ASSERT_EQ(other.insert(), 0);
        ASSERT_EQ(other.current(), iSlot);
      }
      int rc;
      if (bStaleUpdates) {
        std::strcpy(stale.stRec.acName, "stale name");
        rc = stale.update();
      } else {
        rc = stale.remove();
      }
      EXPECT_EQ(rc, -1);
      TestTable fresh(path("s.dat"), Shape::kPolicy, st);
      fresh.set_idx_number(0);
      fresh.set(5, "");
      if (c.bUpdate) {
        ASSERT_EQ(fresh.find(), 0);
        EXPECT_STREQ(fresh.stRec.acName, "other's name");
      } else {
        EXPECT_EQ(fresh.find(), -1);
      }
      if (c.bReuse) {
        fresh.set(77, "");
        ASSERT_EQ(fresh.find(), 0);
        EXPECT_STREQ(fresh.stRec.acName, "newcomer");
      }
      std::string sReport;
      EXPECT_EQ(fresh.check(&sReport), 0) << sReport;
    }
  }
}

}  // namespace
