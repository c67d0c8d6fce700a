// A table for the ISAM tests, in three shapes that together use every key
// size of the system's tables: the object shape (record id 4, name 69,
// parent id 8), the hot-file shape (4, name 24, time 8) and the policy shape
// (4, case-insensitive object name 104, case-insensitive owner 84).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "hc/ISAMMgr.h"

namespace isamtest {

#pragma pack(push, 1)
// Packing leaves no padding, so the struct is the record's exact byte image: 4 + 4 + 100 + 80 + 4
// = 192.
struct TestRec {
  uint32_t uiId;
  uint32_t uiParent;
  char acName[100];
  char acOwner[80];
  uint32_t uiValue;
};
#pragma pack(pop)
static_assert(sizeof(TestRec) == 192);
static_assert(offsetof(TestRec, acName) == 8);
static_assert(offsetof(TestRec, acOwner) == 108);
static_assert(offsetof(TestRec, uiValue) == 188);

enum class Shape { kObject, kHot, kPolicy };

// Most significant byte first makes byte-wise comparison agree with numeric order: 255 is 00 00 00
// FF and sorts before 256, 00 00 01 00.
inline void PutBE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

class TestTable : public hc::ISAMMgr {
 public:
  TestTable(const std::string& sData, Shape eShape, hc::IsamOptions stOptions = quiet(),
            uint32_t uiRecordSize = sizeof(TestRec))
      : hc::ISAMMgr(sData.c_str(), uiRecordSize, kOpenNow, stOptions), _eShape(eShape) {
    define_index("Record Id", 4, true);
    switch (eShape) {
      case Shape::kObject:
        define_index("Name", 69, false);
        define_index("Parent Id", 8, false);
        break;
      case Shape::kHot:
        define_index("Name", 24, false);
        define_index("Time", 8, false);
        break;
      case Shape::kPolicy:
        define_index("Object Name", 104, false, true);
        define_index("File Owner", 84, false, true);
        break;
    }
    // Swaps the extension, so "t.dat" gives "t.idx"; a name with no dot just gets ".idx" appended.
    std::string sIndex = sData.substr(0, sData.rfind('.')) + ".idx";
    iOpen = open_indexes(sIndex.c_str());
  }
  // Closing here, not in the base destructor, lets virtual calls made while closing still reach
  // this class's overrides.
  ~TestTable() override { close(); }

  static hc::IsamOptions quiet() {
    hc::IsamOptions st;
    st.pfMessages = nullptr;
    return st;
  }

  void read_data(const uint8_t* p) override { std::memcpy(&stRec, p, sizeof stRec); }
  void write_data(uint8_t* p) override { std::memcpy(p, &stRec, sizeof stRec); }
  void fill_buffer(int32_t iIndex, int32_t iRecord) override {
    uint8_t* k = key_buffer();
    // Flipping the sign bit makes signed record numbers sort correctly as unsigned bytes: -1
    // becomes 7FFFFFFF and 0 becomes 80000000. As a key's last 4 bytes it keeps records with equal
    // text or values apart.
    uint32_t uiSuffix = uint32_t(iRecord) ^ 0x80000000u;
    switch (iIndex) {
      case 0:
        std::memset(k, 0, 4);
        PutBE(k, stRec.uiId);
        return;
      case 1: {
        // Text width is the defined key size less the 4-byte suffix: 69, 24 and 104 give 65, 20
        // and 100. Longer names are cut, so hot-shape names alike in their first 20 characters
        // differ only by suffix.
        uint32_t w = _eShape == Shape::kObject ? 65 : _eShape == Shape::kHot ? 20 : 100;
        std::memset(k, 0, w + 4);
        std::strncpy(reinterpret_cast<char*>(k), stRec.acName, w);
        PutBE(k + w, uiSuffix);
        return;
      }
      default:
        if (_eShape == Shape::kPolicy) {
          std::memset(k, 0, 84);
          std::strncpy(reinterpret_cast<char*>(k), stRec.acOwner, 80);
          PutBE(k + 80, uiSuffix);
        } else {
          // The hot shape has no time field of its own; uiValue serves as the time.
          PutBE(k, _eShape == Shape::kObject ? stRec.uiParent : stRec.uiValue);
          PutBE(k + 4, uiSuffix);
        }
        return;
    }
  }

  // Sets the record's fields.
  void set(uint32_t uiId, const std::string& sName, uint32_t uiParent = 0, const std::string& sOwner = "",
           uint32_t uiValue = 0) {
    // Clearing first means arguments left out reset their fields, and the copies below, one byte
    // short of each array, always end in a zero.
    std::memset(&stRec, 0, sizeof stRec);
    stRec.uiId = uiId;
    stRec.uiParent = uiParent;
    std::strncpy(stRec.acName, sName.c_str(), sizeof stRec.acName - 1);
    std::strncpy(stRec.acOwner, sOwner.c_str(), sizeof stRec.acOwner - 1);
    stRec.uiValue = uiValue;
  }

  // The current record: read_data fills it, while write_data and fill_buffer take their bytes from
  // it, so set it before storing or finding.
  TestRec stRec{};
  int iOpen = -2;

 private:
  Shape _eShape;
};

}  // namespace isamtest
