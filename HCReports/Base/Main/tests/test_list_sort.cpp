// The list's radix sorts against std::stable_sort on random elements, for
// every key type and both directions. The expected order is computed from
// what each key type means (an unsigned byte string), independently of the
// list's key-byte code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hc/list_mgr.h"

namespace {

using hc::list_mgr;

#pragma pack(push, 1)
// Holds a key of each kind, inside the element and behind a pointer. With the packing, u32 starts
// at 5, u16 at 9, text at 17 and time at 29, so a sort must not rely on aligned reads.
struct Elem {
  // The element's place before sorting. Two elements with equal keys can be told apart by it,
  // which is how stability is checked.
  uint32_t id;
  uint8_t pad;  // puts the fields below off their natural alignment
  uint32_t u32;
  uint16_t u16;
  uint8_t bytes[6];
  char text[12];
  int32_t time;
  const uint32_t* pu32;
  const uint16_t* pu16;
  const char* ptext;
  const int32_t* ptime;
  const uint8_t* pbytes;
};
#pragma pack(pop)

// With the highest byte first, comparing byte strings gives number order: 255 is 00 00 00 FF and
// sorts before 256, which is 00 00 01 00.
std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string BigEndian16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The first `length` bytes of a text, zeros from its end on.
std::string PaddedText(const char* text, size_t length) {
  // Starting from zeros makes a short text sort before a longer one that begins with it, and the
  // length cuts longer texts off.
  std::string out(length, '\0');
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) out[i] = text[i];
  return out;
}

// Division rounds toward zero, so 3600 and -3600 seconds both give day 0. Day -1 becomes FFFFFFFF
// as unsigned and sorts after the positive days.
std::string Days(int32_t seconds) { return BigEndian32(static_cast<uint32_t>(seconds / 86400)); }

uint32_t IdOf(const void* element) {
  // The packed field is copied out and returned by value, so no caller binds a reference to it.
  uint32_t id = static_cast<const Elem*>(element)->id;
  return id;
}

// Owns the random elements and everything their pointers reach.
struct Data {
  std::vector<Elem> elems;
  std::vector<uint32_t> u32s;
  std::vector<uint16_t> u16s;
  std::vector<std::string> texts;
  std::vector<int32_t> times;
  std::vector<std::array<uint8_t, 6>> bytes;
};

uint32_t PickU32(std::mt19937& rng) {
  static const uint32_t kEdges[] = {0, 1, 255, 256, 65535, 65536, 0x01000000u, 0xFFFFFFFFu};
  // About half of the values come from the eight edges, which sit where a byte overflows into the
  // next and also produce the equal keys that stability needs. Cut to 16 bits, 65536 becomes 0 and
  // adds more ties.
  if (rng() % 2) return kEdges[rng() % 8];
  return rng();
}

std::string PickText(std::mt19937& rng, size_t max_length) {
  static const char kChars[] = "aAbBz\xC3\xA9";  // upper and lower case, bytes above 127
  std::string s(rng() % (max_length + 1), ' ');
  // The size less one leaves out the closing zero, so no text ends early by chance. The small
  // alphabet makes shared beginnings likely.
  for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

void FillBytes(std::mt19937& rng, uint8_t* out) {
  // 127 and 128 come out in the wrong order if bytes are compared as signed.
  static const uint8_t kBytes[] = {0, 1, 127, 128, 255};
  for (int i = 0; i < 6; ++i) out[i] = kBytes[rng() % 5];
}

Data MakeData(unsigned seed, size_t n) {
  // The generator's sequence is fixed for a given seed, so a failing case can be repeated.
  std::mt19937 rng(seed);
  Data d;
  d.elems.resize(n);
  d.u32s.resize(n);
  d.u16s.resize(n);
  d.texts.resize(n);
  d.times.resize(n);
  d.bytes.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Elem& e = d.elems[i];
    std::memset(&e, 0, sizeof e);
    e.id = static_cast<uint32_t>(i);
    e.u32 = PickU32(rng);
    e.u16 = static_cast<uint16_t>(PickU32(rng));
    FillBytes(rng, e.bytes);
    // Bytes after the text's end are noise: they must not count.
    for (char& c : e.text) c = static_cast<char>(rng());
    // At most 11 characters, which leaves room for the closing zero in the 12-byte field.
    std::string t = PickText(rng, 11);
    std::memcpy(e.text, t.c_str(), t.size() + 1);
    // Gives -345600 to 345599 seconds, four days either side of zero. So few distinct days among
    // 400 elements make many ties and cover negative times.
    e.time = static_cast<int32_t>(rng() % (8 * 86400)) - 4 * 86400;
    d.u32s[i] = PickU32(rng);
    d.u16s[i] = static_cast<uint16_t>(PickU32(rng));
    d.texts[i] = PickText(rng, 14);
    d.times[i] = static_cast<int32_t>(rng());
    FillBytes(rng, d.bytes[i].data());
  }
  // The pointers are set in a second pass, when the vectors and texts have their final contents.
  // Assigning a text later could move its characters.
  for (size_t i = 0; i < n; ++i) {
    Elem& e = d.elems[i];
    e.pu32 = &d.u32s[i];
    e.pu16 = &d.u16s[i];
    e.ptext = d.texts[i].c_str();
    e.ptime = &d.times[i];
    e.pbytes = d.bytes[i].data();
  }
  // Moving the vectors out keeps their storage, so the pointers inside the elements stay valid. A
  // copy of Data would still point into the one it was copied from.
  return d;
}

// Key functions. Arguments are element addresses plus field offsets.
uintptr_t KeyU32(list_mgr*, const uintptr_t* args) {
  uint32_t v;
  // args[0] is the address of the field, which may be unaligned in the packed element, so the
  // value is copied instead of read through a typed pointer.
  std::memcpy(&v, reinterpret_cast<const void*>(args[0]), 4);
  return v;
}

uintptr_t KeyU16(list_mgr*, const uintptr_t* args) {
  uint16_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(args[0]), 2);
  return v;
}

uintptr_t KeyTime(list_mgr*, const uintptr_t* args) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(args[0]), 4);
  // Going through uint32_t keeps a negative time from being sign-extended in a wider result: -1 is
  // returned as FFFFFFFF.
  return static_cast<uint32_t>(v);
}

// A text key is returned as its address, not its contents; the list reads the characters from
// there.
uintptr_t KeyText(list_mgr*, const uintptr_t* args) { return args[0]; }

// Called with the element's address as argument 1 and an absolute word as
// argument 2; returns a heap pointer, which needs every bit of the result.
uintptr_t KeyElementPointerText(list_mgr*, const uintptr_t* args) {
  // A wrong argument gives a zero result for the element, and the order then no longer matches the
  // expected one.
  if (args[1] != 0x5151 || args[2] != 0) return 0;
  const Elem* e = reinterpret_cast<const Elem*>(args[0]);
  return reinterpret_cast<uintptr_t>(e->ptext);
}

// A word list ends with a zero. The first word is an offset to which the list adds the element's
// address, so the function gets the address of the field.
const uintptr_t kWordsU32[] = {offsetof(Elem, u32), 0};
const uintptr_t kWordsU16[] = {offsetof(Elem, u16), 0};
const uintptr_t kWordsTime[] = {offsetof(Elem, time), 0};
const uintptr_t kWordsText[] = {offsetof(Elem, text), 0};
// The case using this sets both argument fields to 1: the first word is replaced by the element's
// address, and 0x5151 arrives unchanged.
const uintptr_t kWordsAbsolute[] = {0x7777, 0x5151, 0};

struct SortCase {
  const char* name;
  int32_t key_type;
  int32_t offset;  // unused with a key function
  int32_t length;
  // Gives the key as a string of unsigned bytes, worked out from the element without using the
  // list.
  std::function<std::string(const Elem&)> key;
  hc::list_key_function_table table = {};  // pfFunction null: a key inside the element
  int32_t data_argument_position = 0;
  uint8_t absolute_arguments = 0;
};

std::vector<SortCase> Cases() {
  // Types 4, 5, 6, 8 and 9 read the key through a pointer stored at the offset, the others from
  // the element itself. For types 0 and 4 a length of 2 selects a 16-bit number. Lengths of 16 go
  // past the longest text of 14 characters, so the end of the text has to count as zeros.
  return {
      {"u32", 0, offsetof(Elem, u32), 4, [](const Elem& e) { return BigEndian32(e.u32); }},
      {"u16_as_type0_short", 0, offsetof(Elem, u16), 2,
       [](const Elem& e) { return BigEndian16(e.u16); }},
      {"u16", 1, offsetof(Elem, u16), 2, [](const Elem& e) { return BigEndian16(e.u16); }},
      {"bytes", 2, offsetof(Elem, bytes), 6,
       [](const Elem& e) { return std::string(reinterpret_cast<const char*>(e.bytes), 6); }},
      {"type_outside_table_is_bytes", 42, offsetof(Elem, bytes), 6,
       [](const Elem& e) { return std::string(reinterpret_cast<const char*>(e.bytes), 6); }},
      {"text", 3, offsetof(Elem, text), 12, [](const Elem& e) { return PaddedText(e.text, 12); }},
      {"text_prefix", 3, offsetof(Elem, text), 3,
       [](const Elem& e) { return PaddedText(e.text, 3); }},
      {"ptr_u32", 4, offsetof(Elem, pu32), 4, [](const Elem& e) { return BigEndian32(*e.pu32); }},
      {"ptr_u16", 5, offsetof(Elem, pu16), 2, [](const Elem& e) { return BigEndian16(*e.pu16); }},
      {"ptr_u16_as_type4_short", 4, offsetof(Elem, pu16), 2,
       [](const Elem& e) { return BigEndian16(*e.pu16); }},
      {"ptr_text", 6, offsetof(Elem, ptext), 16,
       [](const Elem& e) { return PaddedText(e.ptext, 16); }},
      {"days", 7, offsetof(Elem, time), 4, [](const Elem& e) { return Days(e.time); }},
      {"ptr_days", 8, offsetof(Elem, ptime), 4, [](const Elem& e) { return Days(*e.ptime); }},
      {"ptr_bytes", 9, offsetof(Elem, pbytes), 6,
       [](const Elem& e) { return std::string(reinterpret_cast<const char*>(e.pbytes), 6); }},
      {"func_u32", 0, 0, 4, [](const Elem& e) { return BigEndian32(e.u32); },
       {KeyU32, kWordsU32}},
      {"func_u16", 1, 0, 2, [](const Elem& e) { return BigEndian16(e.u16); },
       {KeyU16, kWordsU16}},
      {"func_days", 7, 0, 4, [](const Elem& e) { return Days(e.time); }, {KeyTime, kWordsTime}},
      {"func_text", 3, 0, 12, [](const Elem& e) { return PaddedText(e.text, 12); },
       {KeyText, kWordsText}},
      {"func_pointer_result", 2, 0, 16, [](const Elem& e) { return PaddedText(e.ptext, 16); },
       {KeyElementPointerText, kWordsAbsolute}, 1, 1},
  };
}

// Lets the test framework print the case's name on a failure instead of the raw bytes of the
// struct.
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class ListSortTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(ListSortTest, MatchesStableSort) {
  const SortCase& c = GetParam();
  for (int32_t direction : {0, 1}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("direction " + std::to_string(direction) + " seed " + std::to_string(seed));
      Data d = MakeData(seed, 400);
      list_mgr list(1, nullptr);
      // Both fields belong to the list and must be set before sort_func builds the arguments.
      list.data_argument_position = c.data_argument_position;
      list.absolute_arguments = c.absolute_arguments;
      for (Elem& e : d.elems) list.append(&e);
      list.first();
      list.next();  // the second node stays current through the sort
      const char* rc;
      if (c.table.pfFunction != nullptr) {
        // A case with a function uses sort_func throughout. The others call plain sort once, for
        // direction 0 and seed 1, and sort_order for the rest, so both entry points meet the same
        // expectation.
        rc = list.sort_func(&c.table, c.length, c.key_type, direction);
      } else if (direction == 0 && seed == 1) {
        rc = list.sort(c.offset, c.length, c.key_type);
      } else {
        rc = list.sort_order(c.offset, c.length, c.key_type, direction);
      }
      ASSERT_EQ(rc, nullptr);

      std::vector<uint32_t> expected(d.elems.size());
      for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint32_t>(i);
      std::vector<std::string> keys;
      for (const Elem& e : d.elems) keys.push_back(c.key(e));
      std::stable_sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
        const std::string& ka = keys[a];
        const std::string& kb = keys[b];
        auto less = [](const std::string& x, const std::string& y) {
          // Plain char may be signed, which would put C3 before the letters, so the bytes are
          // compared as unsigned.
          return std::lexicographical_compare(
              x.begin(), x.end(), y.begin(), y.end(),
              [](char p, char q) { return static_cast<uint8_t>(p) < static_cast<uint8_t>(q); });
        };
        // Descending order swaps the arguments instead of reversing the result, so elements with
        // equal keys keep their original order in both directions.
        return direction == 1 ? less(kb, ka) : less(ka, kb);
      });

      void* data = nullptr;
      ASSERT_EQ(list.current(&data), nullptr);
      // The second node had id 1. The position follows that node to its new place instead of
      // staying at the second place, and it must be read before the walks below drop it.
      EXPECT_EQ(IdOf(data), 1u);
      EXPECT_EQ(list.count(), static_cast<int32_t>(d.elems.size()));
      std::vector<uint32_t> got;
      for (rc = list.first(); rc == nullptr; rc = list.next()) {
        list.current(&data);
        got.push_back(IdOf(data));
      }
      EXPECT_EQ(got, expected);
      std::vector<uint32_t> back;
      for (rc = list.last(); rc == nullptr; rc = list.prev()) {
        list.current(&data);
        back.insert(back.begin(), IdOf(data));
      }
      EXPECT_EQ(back, expected);
    }
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(KeyTypes, ListSortTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListSortEdgeTest, EmptyAndZeroLength) {
  list_mgr empty(1, nullptr);
  // An empty list is a success for sort, although first() reports it as a failure.
  EXPECT_EQ(empty.sort(0, 4, 0), nullptr);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_STREQ(empty.first(), "LIST_MGR: Empty List");

  uint32_t values[] = {3, 1, 2};
  list_mgr list(1, nullptr);
  for (uint32_t& v : values) list.append(&v);
  EXPECT_EQ(list.sort(0, 0, 0), nullptr);  // no pass: order kept
  std::vector<uint32_t> got;
  void* data;
  for (const char* rc = list.first(); rc == nullptr; rc = list.next()) {
    list.current(&data);
    got.push_back(*static_cast<uint32_t*>(data));
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{3, 1, 2}));
}

// A node without an element, and an element whose stored pointer is none,
// sort as all-zero keys instead of being read through.
TEST(ListSortEdgeTest, MissingElementsSortAsZeroKeys) {
  struct Holder {
    const void* pointer;
    uint32_t value;
  };
  Holder big{nullptr, 0x41424344};  // non-zero as a number, a text and in days
  Holder none{nullptr, 0};
  for (int32_t type : {0, 2, 3, 4, 5, 6, 7, 8, 9}) {
    SCOPED_TRACE(type);
    list_mgr list(1, nullptr);
    list.append(&big);
    list.append(nullptr);
    list.append(&none);
    // For types that go through a pointer the key is the null pointer field; for the others it is
    // the number.
    int32_t offset = type >= 4 && type != 7 ? offsetof(Holder, pointer) : offsetof(Holder, value);
    EXPECT_EQ(list.sort(offset, 4, type), nullptr);
    std::vector<const void*> got;
    void* data;
    for (const char* rc = list.first(); rc == nullptr; rc = list.next()) {
      list.current(&data);
      got.push_back(data);
    }
    if (type >= 4 && type != 7) {
      // No holder has a pointer, so the three keys are all zero and the order of appending stays.
      EXPECT_EQ(got, (std::vector<const void*>{&big, nullptr, &none}));
    } else {
      // Only big has a non-zero key and goes last. The missing element and none tie at zero and
      // keep their order.
      EXPECT_EQ(got, (std::vector<const void*>{nullptr, &none, &big}));
    }
  }
}

TEST(ListSortEdgeTest, NullKeyFunction) {
  list_mgr list(1, nullptr);
  hc::list_key_function_table table{nullptr, kWordsU32};
  // The list is empty and the call still fails, so the function is checked before there is
  // anything to sort.
  EXPECT_STREQ(list.sort_func(&table, 4, 0, 0), "LIST_MGR: Null Key Function");
  EXPECT_STREQ(list.sort_func(nullptr, 4, 0, 0), "LIST_MGR: Null Key Function");
}

}  // namespace
