// File headers: the wire record, the client and server forms, the filling
// from a file and the mappings of reply 7 into a file-header tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gvtest/TempDir.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/MapFileHeaders.h"
#include "hc/NT_FileHeader.h"
#include "hc/RecordLayout.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/kstructure_mgr.h"

namespace hc {
namespace {

// A binary SID with the given sub-authorities (authority 5).
std::vector<uint8_t> MakeSid(std::vector<uint32_t> vSubs) {
  // The layout is a revision byte, the count of sub-authorities, a six-byte big-endian authority
  // and then four little-endian bytes for each sub-authority. The size is therefore 8 + 4 * n: one
  // sub-authority gives 12 bytes, two give 16 and five give 28, the lengths the tests below
  // compare with.
  std::vector<uint8_t> v = {1, static_cast<uint8_t>(vSubs.size()), 0, 0, 0, 0, 0, 5};
  for (uint32_t ui : vSubs) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(ui >> (8 * i)));
  }
  return v;
}

// One wire record as a server sends it.
std::vector<uint8_t> WireRecord(uint32_t uiId, uint32_t uiParent, uint32_t uiBytes,
                                const char* pcName, uint32_t uiAttributes = 0) {
  // The fields are set in host order and swapped in one go at the end. A setter called after the
  // conversion would leave a host-order value in a wire record.
  NT_ServerFileHeader clHeader;
  clHeader.SetRecordId(uiId);
  clHeader.SetParentId(uiParent);
  clHeader.SetFileSize(uiBytes);
  clHeader.SetAttributes(uiAttributes);
  clHeader.SetLastWriteTime(1000);
  clHeader.SetShortName("SHORT~1.TXT");
  clHeader.SetFileName(pcName);
  clHeader.ConvertHostToNetworkByteOrder();
  std::vector<uint8_t> v(kNtFileHeaderRecordSize);
  // The object is copied out as raw bytes, so its memory layout has to be the wire layout itself.
  // Tests below patch single fields of the result by their byte offset.
  std::memcpy(v.data(), static_cast<const void*>(&clHeader), v.size());
  return v;
}

// Records follow each other without a separator or a count, so a batch is just its records joined.
void Append(std::vector<uint8_t>& rv, const std::vector<uint8_t>& rvMore) {
  rv.insert(rv.end(), rvMore.begin(), rvMore.end());
}

// The tree's find answers null on success and a message otherwise, so the test for an error is
// reversed from what one may expect. The pointer handed back still belongs to the tree; callers
// must not free it, and it is null when the id is absent.
NT_ClientFileHeader* FindNt(kstructure_mgr& rclTree, uint32_t uiId) {
  void* pv = nullptr;
  if (rclTree.find(uiId, &pv) != nullptr) return nullptr;
  return static_cast<NT_ClientFileHeader*>(pv);
}

// The error record is one global object that keeps its last error. It is reset on both sides of a
// test, so that neither an earlier failure nor one provoked here on purpose is seen by the next
// test.
class FileHeaders : public ::testing::Test {
 protected:
  void SetUp() override { ErrorState::Reset(GlobalErrorState()); }
  void TearDown() override { ErrorState::Reset(GlobalErrorState()); }
};

// Checks the byte order twice: first by looking at the raw bytes of a converted record, then by
// mapping the same bytes and reading the values back on the client side.
TEST_F(FileHeaders, WireRecordIsBigEndianWithLittleEndianSidLength) {
  NT_ServerFileHeader clHeader;
  clHeader.SetRecordId(0x01020304);
  std::vector<uint8_t> vSid = MakeSid({1, 2, 3, 4, 5});
  // Eight fixed bytes and five sub-authorities of four bytes: 8 + 5 * 4 = 28.
  ASSERT_EQ(vSid.size(), 28u);
  clHeader.CopyOwner(static_cast<const void*>(vSid.data()));
  clHeader.ConvertHostToNetworkByteOrder();
  const auto* puc = reinterpret_cast<const uint8_t*>(&clHeader);
  EXPECT_EQ(std::vector<uint8_t>(puc, puc + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // The owner length at offset 52 is the exception to network order: 28 is 0x1C and stands in the
  // first byte. Big-endian it would be 0, 0, 0, 0x1C. Both sides must keep this exception, or the
  // client reads a wrong length.
  EXPECT_EQ(std::vector<uint8_t>(puc + 52, puc + 56), (std::vector<uint8_t>{0x1C, 0, 0, 0}));

  kstructure_mgr clTree;
  std::vector<uint8_t> vData(puc, puc + kNtFileHeaderRecordSize);
  ASSERT_EQ(NTMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
  NT_ClientFileHeader* pclHeader = FindNt(clTree, 0x01020304);
  ASSERT_NE(pclHeader, nullptr);
  EXPECT_EQ(pclHeader->GetOwner()._uiLength, 28u);
  EXPECT_EQ(std::memcmp(pclHeader->GetOwner()._aucSid, vSid.data(), 28), 0);
  // Each mapped header points back to the tree it was put into.
  EXPECT_EQ(pclHeader->GetTree(), &clTree);
}

// A batch is accepted when its length is a multiple of the record size. Two records are 2 * 476 =
// 952 bytes; 953 leaves one byte over and the whole batch is refused.
TEST_F(FileHeaders, MapsWholeRecordsOnly) {
  std::vector<uint8_t> vData = WireRecord(2, 1, 10, "a.txt");
  Append(vData, WireRecord(3, 1, 20, "b.txt"));
  {
    kstructure_mgr clTree;
    ASSERT_EQ(NTMapFileHeader(&clTree, vData.data(), 952), nullptr);
    ASSERT_NE(FindNt(clTree, 2), nullptr);
    ASSERT_NE(FindNt(clTree, 3), nullptr);
    EXPECT_STREQ(FindNt(clTree, 2)->GetFileName(), "a.txt");
    EXPECT_STREQ(FindNt(clTree, 3)->GetShortName(), "SHORT~1.TXT");
    EXPECT_EQ(FindNt(clTree, 3)->GetParentId(), 1u);
    EXPECT_EQ(FindNt(clTree, 3)->GetLastWriteTime(), 1000u);
  }
  // The extra byte makes the buffer as long as the length passed next, so the call is wrong in its
  // length and not in the memory it may read.
  vData.push_back(0);
  kstructure_mgr clTree;
  const char* pcResult = NTMapFileHeader(&clTree, vData.data(), 953);
  ASSERT_NE(pcResult, nullptr);
  EXPECT_THAT(pcResult, ::testing::HasSubstr(
                            "Server Version is incompatible with this Client Version, "
                            "Length = 953, sizeof (Header) = 476\n"));
  EXPECT_EQ(ErrorState::GetErrorCode(GlobalErrorState()), -1);
  EXPECT_EQ(ErrorState::GetSeverity(GlobalErrorState()), 3);
  // The first record was complete, yet it is not in the tree: the length is judged before a record
  // is added, so a refused batch leaves no partial result.
  EXPECT_EQ(FindNt(clTree, 2), nullptr);
}

// The size in Kb is the byte count divided by 1024 and rounded down, so 1023 bytes give 0. The
// largest 32-bit size, 0xFFFFFFFF, loses its low ten bits and gives 0x3FFFFF.
TEST_F(FileHeaders, SizeInKbFollowsBytes) {
  struct Case { uint32_t uiBytes, uiKb; } aCases[] = {
      {0, 0}, {1023, 0}, {1024, 1}, {2048, 2}, {0xFFFFFFFF, 0x3FFFFF}};
  for (const Case& c : aCases) {
    kstructure_mgr clTree;
    // The record goes through the mapping and not through a setter, because the Kb value has to be
    // worked out on the client from the bytes received.
    std::vector<uint8_t> vData = WireRecord(5, 1, c.uiBytes, "f");
    ASSERT_EQ(NTMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
    NT_ClientFileHeader* pcl = FindNt(clTree, 5);
    ASSERT_NE(pcl, nullptr);
    EXPECT_EQ(pcl->GetFileSize(), c.uiBytes);
    EXPECT_EQ(pcl->GetFileSizeKb(), c.uiKb) << c.uiBytes;
  }
}

TEST_F(FileHeaders, AttributeTests) {
  NT_FileHeader clHeader;
  // 0x30 is the directory bit 0x10 together with the archive bit 0x20. The other six tests are
  // added up, so a single stray 1 makes the sum differ from 0.
  clHeader.SetAttributes(0x30);
  EXPECT_EQ(clHeader.IsDirectory(), 1);
  EXPECT_EQ(clHeader.IsArchive(), 1);
  EXPECT_EQ(clHeader.IsHidden() + clHeader.IsNormal() + clHeader.IsReadOnly() +
                clHeader.IsSystem() + clHeader.IsTemporary() + clHeader.IsCompressed(),
            0);
  // 0x987 is 0x800 + 0x100 + 0x80 + 0x4 + 0x2 + 0x1: compressed, temporary, normal, system, hidden
  // and read-only. These are the six bits missing from the first value, so between them the two
  // values cover all eight tests. Each test has to answer exactly 1, not the masked bit, for the
  // sum to be 6.
  clHeader.SetAttributes(0x987);
  EXPECT_EQ(clHeader.IsReadOnly() + clHeader.IsHidden() + clHeader.IsSystem() +
                clHeader.IsNormal() + clHeader.IsTemporary() + clHeader.IsCompressed(),
            6);
  EXPECT_EQ(clHeader.IsDirectory() + clHeader.IsArchive(), 0);
}

// A name of 300 characters is shortened to 255, which leaves the last of the field's 256 bytes for
// the NUL. The result is still 0: cutting a name counts as success.
TEST_F(FileHeaders, ServerNameIsCutAt255) {
  NT_ServerFileHeader clHeader;
  std::string sLong(300, 'n');
  EXPECT_EQ(clHeader.SetFileName(sLong.c_str()), 0);
  EXPECT_EQ(std::string(clHeader.GetFileName()), std::string(255, 'n'));
  EXPECT_EQ(clHeader.SetFileName("short"), 0);
  EXPECT_STREQ(clHeader.GetFileName(), "short");
  // "short" ends with its NUL at index 5, so index 6 would still hold an 'n' if the setter copied
  // just the new text. The whole record goes over the wire, so such a rest would travel with it.
  EXPECT_EQ(clHeader._acFileName[6], '\0');  // the old tail is cleared
  clHeader.SetParentId(9);
  // CleanUp takes the header back to its empty state, the name as well as the numbers, so that the
  // object can be used for another file.
  EXPECT_EQ(clHeader.CleanUp(), 0);
  EXPECT_STREQ(clHeader.GetFileName(), "");
  EXPECT_EQ(clHeader.GetParentId(), 0u);
}

// The debug switch is read when the library loads, so the debug line is
// checked in a fresh run of this program with DEBUG_LOGGING=1 in a private
// folder; that run names a long file and exits.
constexpr const char kDebugChild[] = "GV_FILE_HEADERS_DEBUG_CHILD";

// The test plays two roles. The parent starts this program again with a filter for this same test,
// and the environment variable tells the second run to do the logging and return. The parent then
// reads what was written.
TEST_F(FileHeaders, LongServerNameWritesTheDebugLine) {
  std::string sLong(300, 'n');
  if (std::getenv(kDebugChild) != nullptr) {
    // The log name is relative, so the file lands in the folder the child changed to before it was
    // started again.
    DebugTraceLog clOwner("CLIMain.dtlog", 3, 0, 0);
    NT_ServerFileHeader clHeader;
    EXPECT_EQ(clHeader.SetFileName(sLong.c_str()), 0);
    return;
  }
  gvtest::TempDir clDir("fh");
  // The fork is followed by an exec because the copied process has already loaded the library and
  // with it the old value of the switch.
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // _exit ends the child without running the exit handlers and buffer flushes inherited from the
    // parent. The codes 90 and 91 tell a failed chdir from a failed exec in the status checked
    // below.
    if (chdir(clDir.str().c_str()) != 0) _exit(90);
    setenv("DEBUG_LOGGING", "1", 1);
    unsetenv("TRACE_LOGGING");
    // Without this variable the new run would take the parent's role, fork again and go on doing
    // so.
    setenv(kDebugChild, "1", 1);
    // /proc/self/exe names the running program whatever path it was started by, which matters
    // after the chdir. execl returns only when it fails, so reaching the next line is already the
    // error.
    execl("/proc/self/exe", "fh_child", "--gtest_filter=FileHeaders.LongServerNameWritesTheDebugLine",
          static_cast<char*>(nullptr));
    _exit(91);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus));
  ASSERT_EQ(WEXITSTATUS(iStatus), 0);
  std::string sLog;
  // The texts of all entries in the folder are joined, so the checks do not depend on the exact
  // name the log was given.
  for (const auto& rclEntry : std::filesystem::directory_iterator(clDir.path())) {
    std::ifstream clIn(rclEntry.path());
    std::stringstream clText;
    clText << clIn.rdbuf();
    sLog += clText.str();
  }
  // The debug line has to quote the full name of 300 characters, the shortened one and its length,
  // so that a reader of the log can tell which file was meant.
  EXPECT_THAT(sLog, ::testing::HasSubstr("truncating FileName '" + sLong + "' to '" +
                                         std::string(255, 'n') + "' (255)"));
  EXPECT_THAT(sLog, ::testing::HasSubstr("sizeof (NT_ServerFileHeader) = 476"));
}

// Each case makes one call with a null pointer and then checks the code -100, severity 4 and the
// message. The lambdas capture nothing, which is what lets them sit in a table of plain function
// pointers.
TEST_F(FileHeaders, NullArgumentsAreRecorded) {
  struct Case { const char* pcWhat; int32_t (*pfRun)(); const char* pcMessage; } aCases[] = {
      {"server name", [] { NT_ServerFileHeader c; return c.SetFileName(nullptr); },
       "pcSetFileName is NULL; pointer invalid"},
      {"client name", [] { NT_ClientFileHeader c; return c.SetFileName(nullptr); },
       "pcSetFileName is NULL; pointer invalid"},
      {"deallocate", [] { void* pv = nullptr; NT_ClientFileHeader::Deallocate(&pv);
                          // This case gives back the code from the global error record instead of
                          // a result of the call, so that it fits the same table.
                          return ErrorState::GetErrorCode(GlobalErrorState()); },
       "prvAllocatedInstance is NULL; pointer invalid"},
  };
  for (const Case& c : aCases) {
    // Without the reset a case that records nothing would pass on the error left by the case
    // before it.
    ErrorState::Reset(GlobalErrorState());
    EXPECT_EQ(c.pfRun(), -100) << c.pcWhat;
    EXPECT_EQ(ErrorState::GetSeverity(GlobalErrorState()), 4) << c.pcWhat;
    EXPECT_THAT(ErrorState::GetErrorMessage(GlobalErrorState()), ::testing::HasSubstr(c.pcMessage))
        << c.pcWhat;
  }
}

// The two kinds of missing argument have different codes: -100 for no tree, -1 for no data
// although a length is given. The lengths are exactly one record, 476 or 148 bytes, so the length
// check cannot be what refuses the call.
TEST_F(FileHeaders, MappingsRefuseMissingTreeOrData) {
  std::vector<uint8_t> vNt = WireRecord(2, 1, 1, "a");
  std::vector<uint8_t> vVms(148, 0);
  struct Case { const char* pcWhat; const char* (*pfMap)(kstructure_mgr*, const void*, uint32_t);
                bool bTree; const void* pvData; uint32_t uiLength; int32_t iCode; } aCases[] = {
      {"nt, no tree", NTMapFileHeader, false, vNt.data(), 476, -100},
      {"vms, no tree", OpenVMSMapFileHeader, false, vVms.data(), 148, -100},
      {"nt, no data", NTMapFileHeader, true, nullptr, 476, -1},
      {"vms, no data", OpenVMSMapFileHeader, true, nullptr, 148, -1},
  };
  for (const Case& c : aCases) {
    ErrorState::Reset(GlobalErrorState());
    kstructure_mgr clTree;
    EXPECT_NE(c.pfMap(c.bTree ? &clTree : nullptr, c.pvData, c.uiLength), nullptr) << c.pcWhat;
    EXPECT_EQ(ErrorState::GetErrorCode(GlobalErrorState()), c.iCode) << c.pcWhat;
  }
  kstructure_mgr clTree;
  // A null pointer is accepted when the length is 0, since there is nothing to read. The refusal
  // above therefore depends on pointer and length together.
  EXPECT_EQ(NTMapFileHeader(&clTree, nullptr, 0), nullptr);  // an empty batch
}

// The separator is added when the folder does not already end in one, so both spellings of C:\data
// give the same path. An empty folder also gets its backslash and gives \a.txt.
TEST_F(FileHeaders, PathsJoinWithOneBackslash) {
  struct Case { const char* pcDir; const char* pcName; int32_t iResult; const char* pcPath; }
  aCases[] = {
      {"C:\\data\\", "a.txt", 0, "C:\\data\\a.txt"},
      {"C:\\data", "a.txt", 0, "C:\\data\\a.txt"},
      {"", "a.txt", 0, "\\a.txt"},
  };
  for (const Case& c : aCases) {
    char acPath[kNtPathSize];
    EXPECT_EQ(NT_FileHeader::BuildPath(acPath, c.pcDir, c.pcName), c.iResult);
    EXPECT_STREQ(acPath, c.pcPath);
  }
  // 259 characters fit with the NUL; 260 do not and leave the path empty.
  char acPath[kNtPathSize];
  // The folder has 3 + 250 = 253 characters and the separator makes 254. A name of five then gives
  // 259, and one more character is too many.
  std::string sDir = "C:\\" + std::string(250, 'd');
  EXPECT_EQ(NT_FileHeader::BuildPath(acPath, sDir.c_str(), "12345"), 0);
  EXPECT_EQ(std::strlen(acPath), 259u);
  EXPECT_EQ(NT_FileHeader::BuildPath(acPath, sDir.c_str(), "123456"), -1);
  // After a failure the buffer holds an empty string and not a shortened path, which could name a
  // different file.
  EXPECT_STREQ(acPath, "");
}

// A security reader that counts its calls and answers a fixed owner and group.
struct Reader {
  std::vector<uint8_t> vOwner;
  std::vector<uint8_t> vGroup;
  int iCalls = 0;
  std::string sLastPath;
  // The signature is that of the callback FillFromFile takes: the first argument is the caller's
  // own pointer, here the Reader. It answers 1 with both ids and their lengths filled in, or 0
  // when the ids could not be delivered.
  static int Read(void* pv, const char* pcPath, uint8_t* pucOwner, uint32_t* puiOwner,
                  uint8_t* pucGroup, uint32_t* puiGroup, uint32_t uiSize) {
    auto* p = static_cast<Reader*>(pv);
    // The call is counted before the size check, so refused reads count as well. The tests on
    // caching rely on this number.
    ++p->iCalls;
    p->sLastPath = pcPath;
    // An id longer than the buffer offered is refused as a whole; buffers and lengths are left
    // untouched in that case.
    if (p->vOwner.size() > uiSize || p->vGroup.size() > uiSize) return 0;
    if (!p->vOwner.empty()) std::memcpy(pucOwner, p->vOwner.data(), p->vOwner.size());
    if (!p->vGroup.empty()) std::memcpy(pucGroup, p->vGroup.data(), p->vGroup.size());
    *puiOwner = static_cast<uint32_t>(p->vOwner.size());
    *puiGroup = static_cast<uint32_t>(p->vGroup.size());
    return 1;
  }
};

NT_FindData FindData(const char* pcName, uint32_t uiBytes) {
  NT_FindData st;
  std::strcpy(st.cFileName, pcName);
  std::strcpy(st.cAlternateFileName, "A~1.TXT");
  st.nFileSizeLow = uiBytes;
  st.dwFileAttributes = 0x20;
  // 1970-01-01 00:16:40 UTC as a file time.
  uint64_t ull = (11644473600ULL + 1000) * 10000000ULL;
  // A file time counts units of 100 nanoseconds from the year 1601. 11644473600 seconds lie
  // between that and 1970, and 1000 more give the 16 minutes 40 seconds. The low half comes first
  // in the structure, then the high half.
  st.ftLastWriteTime = {static_cast<uint32_t>(ull), static_cast<uint32_t>(ull >> 32)};
  return st;
}

// The cache flag and the cache bytes are passed from file to file by the caller. On FAT the second
// and third file take the owner from the cache, so the reader runs once; on NTFS it runs for all
// three.
TEST_F(FileHeaders, SecurityIsReadOnceOnFatAndForEveryFileOnNtfs) {
  struct Case { const char* pcFs; int iReads; } aCases[] = {{"FAT", 1}, {"NTFS", 3}};
  for (const Case& c : aCases) {
    // The owner has one sub-authority and takes 12 bytes, the group has two and takes 16. The
    // different lengths show at once if the two are mixed up.
    Reader stReader{MakeSid({0}), MakeSid({32, 544}), 0, ""};
    int iCached = 0;
    uint8_t aucCache[kNtSidCacheSize] = {};
    // The flag and the cache live outside this loop while the header is new for each file, so a
    // file can inherit an owner through the cache alone.
    for (uint32_t ui = 0; ui < 3; ++ui) {
      NT_ServerFileHeader clHeader;
      clHeader.FillFromFile(FindData("a.txt", 2048), 1, 10 + ui, c.pcFs, &iCached, aucCache,
                            "C:\\data", Reader::Read, &stReader);
      EXPECT_EQ(clHeader.GetRecordId(), 10 + ui);
      EXPECT_EQ(clHeader.GetParentId(), 1u);
      EXPECT_EQ(clHeader.GetFileSizeKb(), 2u);
      EXPECT_EQ(clHeader.GetLastWriteTime(), 1000u);
      EXPECT_STREQ(clHeader.GetShortName(), "A~1.TXT");
      EXPECT_EQ(clHeader.GetOwner()._uiLength, 12u) << c.pcFs;
      // A cached owner comes without a group.
      bool bRead = ui == 0 || std::strcmp(c.pcFs, "NTFS") == 0;
      EXPECT_EQ(clHeader.GetGroup()._uiLength, bRead ? 16u : 0u) << c.pcFs << ui;
    }
    EXPECT_EQ(stReader.iCalls, c.iReads) << c.pcFs;
    EXPECT_EQ(stReader.sLastPath, "C:\\data\\a.txt");
    // The flag is set on NTFS too: a short owner is stored there although the following files do
    // not use it.
    EXPECT_EQ(iCached, 1);
  }
}

// An owner of 28 bytes does not fit the cache, so the flag stays 0 and even on FAT each of the two
// files is read anew. Storing a shortened id would give the second file a wrong owner.
TEST_F(FileHeaders, OwnerLongerThanTheCacheIsNotCached) {
  Reader stReader{MakeSid({21, 1, 2, 3, 1000}), {}, 0, ""};
  int iCached = 0;
  uint8_t aucCache[kNtSidCacheSize] = {};
  for (int i = 0; i < 2; ++i) {
    NT_ServerFileHeader clHeader;
    clHeader.FillFromFile(FindData("a.txt", 1), 1, 2, "FAT", &iCached, aucCache, "C:\\",
                          Reader::Read, &stReader);
    EXPECT_EQ(clHeader.GetOwner()._uiLength, 28u);
    EXPECT_EQ(clHeader.GetGroup()._uiLength, 0u);
  }
  EXPECT_EQ(iCached, 0);
  EXPECT_EQ(stReader.iCalls, 2);
}

// The size is kept as two 32-bit halves. The low half alone would show (1 << 32) + 7 bytes as 7,
// so the high half has a place of its own at bytes 32 to 35 of the record, big-endian like the
// other numbers.
TEST_F(FileHeaders, SizesOfFourGibibytesAndMoreTravelWhole) {
  struct Case {
    uint64_t ullBytes;
    uint32_t uiKb;
    uint8_t aucHigh[4];  // bytes 32 to 35 of the wire record
  } aCases[] = {
      {0xFFFFFFFFull, 0x3FFFFF, {0, 0, 0, 0}},
      {(1ull << 32) + 7, 0x400000, {0, 0, 0, 1}},
      {(5ull << 32) + 3, 0x1400000, {0, 0, 0, 5}},
      {(0x12345ull << 32) | 0x10, 0xFFFFFFFF, {0, 1, 0x23, 0x45}},  // Kb past 32 bits saturates
  };
  for (const Case& c : aCases) {
    // Filled on the server from the find data, sent, mapped on the client.
    NT_FindData st = FindData("big.iso", static_cast<uint32_t>(c.ullBytes));
    st.nFileSizeHigh = static_cast<uint32_t>(c.ullBytes >> 32);
    // The owner is marked as cached and the reader is null, so the fill has to manage without
    // calling it; this test is about the sizes.
    int iCached = 1;
    uint8_t aucCache[kNtSidCacheSize] = {};
    NT_ServerFileHeader clServer;
    clServer.SetFileName("big.iso");
    clServer.FillFromFile(st, 1, 2, "FAT", &iCached, aucCache, "C:\\", nullptr, nullptr);
    EXPECT_EQ(clServer.GetFileSize64(), c.ullBytes);
    EXPECT_EQ(clServer.GetFileSizeKb(), c.uiKb);
    clServer.ConvertHostToNetworkByteOrder();
    std::vector<uint8_t> vData(kNtFileHeaderRecordSize);
    std::memcpy(vData.data(), static_cast<const void*>(&clServer), vData.size());
    EXPECT_EQ(std::vector<uint8_t>(vData.begin() + 32, vData.begin() + 36),
              std::vector<uint8_t>(c.aucHigh, c.aucHigh + 4));
    kstructure_mgr clTree;
    ASSERT_EQ(NTMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
    NT_ClientFileHeader* pcl = FindNt(clTree, 2);
    ASSERT_NE(pcl, nullptr);
    EXPECT_EQ(pcl->GetFileSize64(), c.ullBytes);
    // GetFileSize still gives just the low half, for example 3 for (5 << 32) + 3. Code that has to
    // be right for large files must use GetFileSize64.
    EXPECT_EQ(pcl->GetFileSize(), static_cast<uint32_t>(c.ullBytes));
    EXPECT_EQ(pcl->GetFileSizeKb(), c.uiKb);
  }
}

// One header is filled several times, alternating good and failed reads, so that an id left from
// the earlier file would show up in the later one.
TEST_F(FileHeaders, UnreadableSecurityOrTooLongPathLeavesNoIds) {
  // The owner of 81 bytes is longer than the buffer the reader is offered, so Read answers 0. The
  // header then has no owner, and nothing goes into the cache.
  Reader stReader{std::vector<uint8_t>(81, 1), MakeSid({1}), 0, ""};
  int iCached = 0;
  uint8_t aucCache[kNtSidCacheSize] = {};
  NT_ServerFileHeader clHeader;
  clHeader.FillFromFile(FindData("a.txt", 1), 1, 2, "NTFS", &iCached, aucCache, "C:\\",
                        Reader::Read, &stReader);
  EXPECT_EQ(clHeader.GetOwner()._uiLength, 0u);
  EXPECT_EQ(iCached, 0);
  // A reused slot keeps nothing of the file it held before.
  Reader stGood{MakeSid({0}), MakeSid({1}), 0, ""};
  clHeader.FillFromFile(FindData("b.txt", 1), 1, 3, "NTFS", &iCached, aucCache, "C:\\",
                        Reader::Read, &stGood);
  EXPECT_EQ(clHeader.GetOwner()._uiLength, 12u);
  // The folder alone has 303 characters, so BuildPath cannot join it with the name. The header was
  // filled with a 12-byte owner just before, and that owner has to be gone.
  std::string sDir = "C:\\" + std::string(300, 'd');
  clHeader.FillFromFile(FindData("a.txt", 1), 1, 2, "NTFS", &iCached, aucCache, sDir.c_str(),
                        Reader::Read, &stReader);
  EXPECT_EQ(stReader.iCalls, 1);  // no read for a path that does not fit
  EXPECT_EQ(clHeader.GetOwner()._uiLength, 0u);
  EXPECT_EQ(clHeader.GetGroup()._uiLength, 0u);
  // A cache that does not hold a whole short id is not trusted: the
  // security is read instead.
  iCached = 1;
  aucCache[0] = 1;
  aucCache[1] = 5;  // five sub-authorities: 28 bytes, more than the cache
  clHeader.FillFromFile(FindData("b.txt", 1), 1, 3, "FAT", &iCached, aucCache, "C:\\",
                        Reader::Read, &stGood);
  // One read came from the NTFS fill and the second from this one, although FAT with the flag set
  // would normally use the cache. The group length of 12 confirms it, as a cached owner comes
  // without a group.
  EXPECT_EQ(stGood.iCalls, 2);
  EXPECT_EQ(clHeader.GetGroup()._uiLength, 12u);
}

TEST_F(FileHeaders, WireTextsAndLengthsAreNotTrusted) {
  std::vector<uint8_t> vData = WireRecord(7, 1, 1, "x");
  // The name takes the last 256 bytes of the record, 220 + 256 = 476, so a search for its NUL
  // would leave the record. The short name takes bytes 38 to 51 and touches the owner length at
  // 52.
  std::memset(vData.data() + 220, 'q', 256);     // name without its NUL
  std::memset(vData.data() + 38, 's', 14);       // short name without its NUL
  uint32_t uiHuge = 0xFFFFFFF0;                  // owner length beyond the field
  std::memcpy(vData.data() + 52, &uiHuge, 4);
  kstructure_mgr clTree;
  ASSERT_EQ(NTMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
  NT_ClientFileHeader* pcl = FindNt(clTree, 7);
  ASSERT_NE(pcl, nullptr);
  // The last byte of each text field gives way to a NUL: 256 bytes become 255 characters and 14
  // become 13.
  EXPECT_EQ(std::string(pcl->GetFileName()), std::string(255, 'q'));
  EXPECT_EQ(std::string(pcl->GetShortName()), std::string(13, 's'));
  // A length beyond the field is treated as no owner at all. It is not reduced to the field's
  // size, since the bytes would then be passed on as a valid id.
  EXPECT_EQ(pcl->GetOwner()._uiLength, 0u);
}

// A header made with its name in its own block reads as one assigned from
// the same record, whatever the name, and its name can still be replaced
// and the header freed (the sanitizers see a name freed that was never
// allocated apart, or a block freed with the wrong size).
TEST_F(FileHeaders, HeaderWithItsNameInOneBlockEqualsAnAssignedOne) {
  // The 253 letters and the two bytes make 255, so the character at the end is still whole beside
  // the NUL.
  std::string sCut = std::string(253, 'a') + "\xc3\xa9";  // a two-byte character across byte 255
  const std::vector<std::string> vNames = {"", "x", "name.txt", std::string(255, 'n'), sCut};
  for (const std::string& sName : vNames) {
    SCOPED_TRACE(sName.size());
    // The name is left empty here and its bytes are copied in by hand below, so that the record
    // carries exactly the bytes of the case and not what SetFileName makes of them.
    std::vector<uint8_t> vData = WireRecord(12, 3, 5000, "", NT_FileHeader::kArchive);
    std::memset(vData.data() + 220, 0, 256);
    std::memcpy(vData.data() + 220, sName.data(), std::min<size_t>(sName.size(), 256));
    NT_ServerFileHeader clRecord;
    std::memcpy(static_cast<void*>(&clRecord), vData.data(), vData.size());
    NT_ClientFileHeader clAssigned;
    // This is the reference: assignment from the same wire record, which NewFromRecord has to
    // match in both rounds of the loop.
    clAssigned = clRecord;
    // From the heap, and from a tree's arena.
    kstructure_mgr clTree;
    for (kstructure_mgr* pclTree : {static_cast<kstructure_mgr*>(nullptr), &clTree}) {
      SCOPED_TRACE(pclTree != nullptr ? "arena" : "heap");
      void* pv = NT_ClientFileHeader::NewFromRecord(clRecord, pclTree);
      ASSERT_NE(pv, nullptr);
      auto* pcl = static_cast<NT_ClientFileHeader*>(pv);
      // The tree recognises its own storage. A header made without a tree is refused here, and
      // that distinction decides later how the header is freed.
      EXPECT_EQ(clTree.owns_element(pcl), pclTree != nullptr);
      EXPECT_EQ(pcl->GetTree(), pclTree);
      EXPECT_STREQ(pcl->GetFileName(), clAssigned.GetFileName());
      // Just the common base part is compared byte by byte. The tree pointer differs between the
      // two objects on purpose, so the whole objects cannot be equal.
      EXPECT_EQ(std::memcmp(static_cast<const NT_FileHeader*>(pcl), static_cast<const NT_FileHeader*>(&clAssigned),
                            sizeof(NT_FileHeader)),
                0);
      // A replaced name is the header's own copy, freed with it either way.
      EXPECT_EQ(pcl->SetFileName("replaced"), 0);
      EXPECT_STREQ(pcl->GetFileName(), "replaced");
      // Deallocate takes the address of the pointer and sets it to null, so the loop cannot use
      // the header again. The tree is still alive at this point, as the arena's memory belongs to
      // it.
      NT_ClientFileHeader::Deallocate(&pv);
      EXPECT_EQ(pv, nullptr);
    }
  }
  // Headers made with new are freed the same way.
  void* pv = new NT_ClientFileHeader;
  static_cast<NT_ClientFileHeader*>(pv)->SetFileName("plain");
  NT_ClientFileHeader::Deallocate(&pv);
  EXPECT_EQ(pv, nullptr);
}

TEST_F(FileHeaders, DuplicateAndLoopingRecordsLoseNoMemory) {
  // Two records share id 4 and the third names itself as its parent. The later duplicate wins; the
  // looping one is left out, and the call as a whole still succeeds.
  std::vector<uint8_t> vData = WireRecord(4, 1, 1, "first");
  Append(vData, WireRecord(4, 1, 1, "second"));
  Append(vData, WireRecord(6, 6, 1, "own parent"));
  kstructure_mgr clTree;
  // The test for loops is switched on for this tree here, before the mapping, because the records
  // are checked while they are added.
  clTree._cCheckLoops = 1;
  EXPECT_EQ(NTMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
  ASSERT_NE(FindNt(clTree, 4), nullptr);
  EXPECT_STREQ(FindNt(clTree, 4)->GetFileName(), "second");
  EXPECT_EQ(FindNt(clTree, 6), nullptr);
  // The leak checker sees any header that was dropped without being freed.
}

TEST_F(FileHeaders, MappedHeadersComeFromTheTreesArenaAndHeadersMadeWithNewStillAreFreed) {
  std::vector<uint8_t> vData;
  // The size of each file equals its id, so each of the 598 headers can be told from its
  // neighbours when it is checked below.
  for (uint32_t ui = 2; ui < 600; ++ui) Append(vData, WireRecord(ui, 1, ui, ("file " + std::to_string(ui)).c_str()));
  Append(vData, WireRecord(7, 1, 1, "seven again"));  // replaces the first 7, which is destroyed
  kstructure_mgr clTree;
  EXPECT_EQ(NTMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
  for (uint32_t ui = 2; ui < 600; ++ui) {
    NT_ClientFileHeader* pcl = FindNt(clTree, ui);
    ASSERT_NE(pcl, nullptr) << ui;
    EXPECT_TRUE(clTree.owns_element(pcl)) << ui;
    EXPECT_EQ(pcl->GetTree(), &clTree);
    // Id 7 came twice, and the size 1 shows that the later record is the one in the tree.
    EXPECT_EQ(pcl->GetFileSize64(), ui == 7 ? 1u : ui);
  }
  EXPECT_STREQ(FindNt(clTree, 7)->GetFileName(), "seven again");
  // A name replaced later is a heap copy the header frees.
  EXPECT_EQ(FindNt(clTree, 9)->SetFileName("renamed"), 0);
  // A header made with new in the same tree is freed with delete, a
  // replaced arena header only destroyed: the leak checker and the
  // sanitizers see either mistake when the tree goes.
  auto* pclPlain = new NT_ClientFileHeader;
  pclPlain->SetFileName("plain");
  pclPlain->SetTree(&clTree);
  EXPECT_FALSE(clTree.owns_element(pclPlain));
  ASSERT_EQ(clTree.add(1, 1000, pclPlain), nullptr);
  std::vector<uint8_t> vAgain = WireRecord(1000, 1, 5, "arena over plain");
  EXPECT_EQ(NTMapFileHeader(&clTree, vAgain.data(), vAgain.size()), nullptr);
  EXPECT_STREQ(FindNt(clTree, 1000)->GetFileName(), "arena over plain");
}

// One OpenVMS wire record.
std::vector<uint8_t> VmsRecord(uint32_t uiId, uint32_t uiParent, const char* pcName) {
  KOSK_INTERMEDIATE_HDR_STRUCTURE st;
  std::memset(st.file_name, 0, sizeof st.file_name);
  // At most the size of the field is copied, so a name that fills it has no NUL, as can happen in
  // a record from outside.
  std::memcpy(st.file_name, pcName, strnlen(pcName, sizeof st.file_name));
  st.file_id = uiId;
  st.parent_id = uiParent;
  st.value_c = 77;
  // Two different bytes, 0x12 and 0x34, so that a test reading the low one notices if they are
  // swapped.
  st.value_e = 0x1234;
  st.ConvertNetworkToHostByteOrder();  // the same swap makes the wire form
  std::vector<uint8_t> v(sizeof st);
  std::memcpy(v.data(), static_cast<const void*>(&st), v.size());
  return v;
}

// Works as FindNt does, for the other header type. The caller has to know which mapping filled the
// tree, because the stored pointers carry no type.
KOSK_CLIENTHDR_STRUCTURE* FindVms(kstructure_mgr& rclTree, uint32_t uiId) {
  void* pv = nullptr;
  if (rclTree.find(uiId, &pv) != nullptr) return nullptr;
  return static_cast<KOSK_CLIENTHDR_STRUCTURE*>(pv);
}

// A record with id 0 ends the batch even when the length covers more, so record 4 behind it is not
// added. An empty name as in record 3 is no end mark; it is stored as a null pointer, which
// callers must check before using it as a text.
TEST_F(FileHeaders, OpenVmsRecordsUntilTheEndRecord) {
  std::vector<uint8_t> vData = VmsRecord(2, 1, "A.DAT;1");
  Append(vData, VmsRecord(3, 1, ""));
  Append(vData, VmsRecord(0, 0, ""));
  Append(vData, VmsRecord(4, 1, "AFTER.DAT;1"));
  kstructure_mgr clTree;
  ASSERT_EQ(OpenVMSMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
  ASSERT_NE(FindVms(clTree, 2), nullptr);
  EXPECT_STREQ(FindVms(clTree, 2)->file_name, "A.DAT;1");
  uint32_t uiValueC = FindVms(clTree, 2)->value_c;
  uint8_t ucValueE = FindVms(clTree, 2)->value_e_low;
  EXPECT_EQ(uiValueC, 77u);
  EXPECT_EQ(ucValueE, 0x34);
  void* pvTree = FindVms(clTree, 2)->result_tree;  // packed: read by value
  EXPECT_EQ(pvTree, static_cast<void*>(&clTree));
  ASSERT_NE(FindVms(clTree, 3), nullptr);
  EXPECT_EQ(FindVms(clTree, 3)->file_name, nullptr);
  EXPECT_EQ(FindVms(clTree, 4), nullptr);
}

TEST_F(FileHeaders, OpenVmsManyRecordsAndBadLengths) {
  std::vector<uint8_t> vData;
  // The ids start at 2 because 1 is the parent of them all; a record with id 1 would be its own
  // parent.
  for (uint32_t ui = 1; ui <= 200; ++ui) Append(vData, VmsRecord(ui + 1, 1, "F.DAT;1"));
  {
    kstructure_mgr clTree;
    ASSERT_EQ(OpenVMSMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
    for (uint32_t ui = 1; ui <= 200; ++ui) EXPECT_NE(FindVms(clTree, ui + 1), nullptr);
  }
  kstructure_mgr clTree;
  // 149 is one record of 148 bytes and one byte over. The buffer is far longer, so the refusal
  // comes from the length passed, and as with the NT records not even the first one is added.
  const char* pcResult = OpenVMSMapFileHeader(&clTree, vData.data(), 149);
  ASSERT_NE(pcResult, nullptr);
  EXPECT_THAT(pcResult, ::testing::HasSubstr(
                            "Server Version is incompatible with this Client Version, "
                            "\nLength = 149, sizeof (Header) = 148\n"));
  EXPECT_EQ(FindVms(clTree, 2), nullptr);
}

TEST_F(FileHeaders, OpenVmsNameWithoutNulKeeps86Characters) {
  // 87 letters leave no room for a NUL in the field. The client keeps 86 of them and ends the text
  // itself.
  std::string sName(87, 'v');
  std::vector<uint8_t> vData = VmsRecord(2, 1, sName.c_str());
  kstructure_mgr clTree;
  ASSERT_EQ(OpenVMSMapFileHeader(&clTree, vData.data(), vData.size()), nullptr);
  ASSERT_NE(FindVms(clTree, 2), nullptr);
  EXPECT_EQ(std::string(FindVms(clTree, 2)->file_name), std::string(86, 'v'));
}

}  // namespace
}  // namespace hc
