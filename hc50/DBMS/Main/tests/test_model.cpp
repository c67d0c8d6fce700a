// The table against a std::map model, for every key size in use: random
// inserts, finds, updates and removes in batches, each batch followed by the
// invariant checker and an ordered walk of every index.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "TestTable.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"

namespace {

using isamtest::Shape;
using isamtest::TestRec;
using isamtest::TestTable;

// A record as the table should hold it, with the slot its insert reported; the slot breaks ties
// between equal index values.
struct Stored {
  TestRec stRec;
  int32_t iSlot;
};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

// The text an index compares, as the model sees it.
std::string Field(Shape e, int iIndex, const TestRec& r) {
  // Each text is cut at the index's width, since a text that fills it has no terminator. Names in
  // the kHot shape start with 24 fixed characters and are cut to 20, so they all compare equal
  // there and only the slot orders them.
  if (iIndex == 1) {
    size_t w = e == Shape::kObject ? 65 : e == Shape::kHot ? 20 : 100;
    std::string s(r.acName, strnlen(r.acName, w));
    return e == Shape::kPolicy ? Lower(s) : s;
  }
  if (e == Shape::kPolicy) return Lower(std::string(r.acOwner, strnlen(r.acOwner, 80)));
  // Zero-padding to ten digits makes text order equal numeric order: 9 becomes "0000000009" and
  // sorts before "0000000010".
  uint32_t v = e == Shape::kObject ? r.uiParent : r.uiValue;
  char a[16];
  std::snprintf(a, sizeof a, "%010u", v);
  return a;
}

class Model : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override { hc::GlobalErrorState()->Reset(); }

  // Only 40 different numbers are drawn, so many records share a name; random case in the kPolicy
  // shape makes equal names differ in spelling.
  std::string name(std::mt19937& rng) {
    int n = int(rng() % 40);
    std::string s = GetParam() == Shape::kHot ? "a-rather-long-file-name-" : "obj";
    s += std::to_string(n);
    if (GetParam() == Shape::kPolicy)
      for (char& c : s)
        if (rng() % 2) c = char(std::toupper(c));
    return s;
  }

  // Expected order of index k: the model's records sorted by the index's
  // value, equal values by slot.
  std::vector<uint32_t> expected(int k) {
    std::vector<const Stored*> v;
    for (auto& [id, st] : model) v.push_back(&st);
    std::sort(v.begin(), v.end(), [&](const Stored* a, const Stored* b) {
      if (k == 0) return a->stRec.uiId < b->stRec.uiId;
      std::string fa = Field(GetParam(), k, a->stRec), fb = Field(GetParam(), k, b->stRec);
      return fa != fb ? fa < fb : a->iSlot < b->iSlot;
    });
    std::vector<uint32_t> vIds;
    for (const Stored* p : v) vIds.push_back(p->stRec.uiId);
    return vIds;
  }

  // The walk ends on any non-zero result, so one that fails early shows up as a list too short. A
  // failed ASSERT leaves only this method, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void verify(TestTable& t) {
    std::string sReport;
    ASSERT_EQ(t.check(&sReport), 0) << sReport;
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(t.set_idx_number(k), 0);
      ASSERT_EQ(t.rew(), 0);
      std::vector<uint32_t> vGot;
      while (t.next(1) == 0) vGot.push_back(uint32_t{t.stRec.uiId});
      ASSERT_EQ(vGot, expected(k)) << "index " << k;
    }
  }

  // Success leaves the record loaded in t.stRec, which the update and remove steps rely on.
  bool findId(TestTable& t, uint32_t uiId) {
    t.set_idx_number(0);
    t.set(uiId, "");
    return t.find() == 0;
  }

  gvtest::TempDir dir{"isammodel"};
  std::map<uint32_t, Stored> model;
};

TEST_P(Model, RandomChangesAgreeWithMap) {
  std::mt19937 rng(12345 + int(GetParam()));
  TestTable t((dir / "m.dat").string(), GetParam());
  ASSERT_EQ(t.iOpen, 0);
  for (int iBatch = 0; iBatch < 8; ++iBatch) {
    for (int iOp = 0; iOp < 80; ++iOp) {
      // Kinds 0-4 insert, 5-6 find, 7-8 update and 9 removes. An empty model forces an insert,
      // which also keeps the modulo by model.size() below from dividing by zero.
      unsigned uiKind = rng() % 10;
      uint32_t uiId = 1 + rng() % 500;
      if (uiKind < 5 || model.empty()) {
        t.set(uiId, name(rng), rng() % 7, name(rng), rng() % 5);
        TestRec st = t.stRec;
        int rc = t.insert();
        // A taken id must be refused and leave the model as it was.
        if (model.count(uiId)) {
          ASSERT_EQ(rc, -1);
        } else {
          ASSERT_EQ(rc, 0);
          model[uiId] = {st, t.current()};
        }
        continue;
      }
      auto it = model.begin();
      std::advance(it, long(rng() % model.size()));
      Stored& rStored = it->second;
      if (uiKind < 7) {
        // Find by the name index with the first record of that value.
        t.set_idx_number(1);
        t.set(0, rStored.stRec.acName);
        if (GetParam() == Shape::kPolicy) std::transform(t.stRec.acName, t.stRec.acName + 100, t.stRec.acName, ::toupper);
        ASSERT_EQ(t.find(), 0);
        std::string sWant = Field(GetParam(), 1, rStored.stRec);
        // Equal values are ordered by slot, so with matches in slots 12 and 4 the find must stand
        // on 4.
        int32_t iBest = INT32_MAX;
        for (auto& [id, st] : model)
          if (Field(GetParam(), 1, st.stRec) == sWant) iBest = std::min(iBest, st.iSlot);
        EXPECT_EQ(t.current(), iBest);
      } else if (uiKind < 9) {
        ASSERT_TRUE(findId(t, it->first));
        TestRec stNew = t.stRec;
        std::strncpy(stNew.acName, name(rng).c_str(), 99);
        stNew.uiParent = rng() % 7;
        stNew.uiValue = rng() % 5;
        bool bMoveId = rng() % 4 == 0;
        uint32_t uiNewId = bMoveId ? 1 + rng() % 500 : stNew.uiId;
        stNew.uiId = uiNewId;
        t.stRec = stNew;
        int rc = t.update();
        // Drawing the record's own id again is no collision. Another record's id must refuse the
        // whole update, new name included.
        if (uiNewId != it->first && model.count(uiNewId)) {
          ASSERT_EQ(rc, -1);
        } else {
          ASSERT_EQ(rc, 0);
          // The copy is made before the erase because rStored refers into the erased node. Erasing
          // first matters when the id is unchanged: the other order would drop the new entry. An
          // update is expected to keep its slot.
          Stored st{stNew, rStored.iSlot};
          model.erase(it);
          model[uiNewId] = st;
        }
      } else {
        ASSERT_TRUE(findId(t, it->first));
        ASSERT_EQ(t.remove(), 0);
        model.erase(it);
      }
    }
    ASSERT_NO_FATAL_FAILURE(verify(t));
  }
  // Reopened and rebuilt, the table still agrees.
  t.close();
  ASSERT_EQ(t.reopen(), 0);
  ASSERT_NO_FATAL_FAILURE(verify(t));
  // Equal values are still expected in their recorded slot order, so a rebuild must not move
  // records.
  ASSERT_EQ(t.rebuild_idxs(), 0);
  ASSERT_NO_FATAL_FAILURE(verify(t));
}

INSTANTIATE_TEST_SUITE_P(EveryKeySize, Model,
                         ::testing::Values(Shape::kObject, Shape::kHot, Shape::kPolicy),
                         [](const ::testing::TestParamInfo<Shape>& i) {
                           // The numbers are the key bytes of the three indexes: 104 is 100 bytes
                           // of name plus a 4-byte record-number suffix.
                           return std::string(i.param == Shape::kObject ? "Object_4_69_8"
                                              : i.param == Shape::kHot  ? "Hot_4_24_8"
                                                                        : "Policy_4_104_84");
                         });

}  // namespace
