// The engine's record families: layouts from their tables, the layout lines
// of the debug log, byte-order conversions and the records' own behaviour.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gvtest/TempDir.h"
#include "hc/AuditRecords.h"
#include "hc/CustomRecords.h"
#include "hc/DeviceInfo.h"
#include "hc/ErrorState.h"
#include "hc/FileExtentionInfo.h"
#include "hc/HotFileRecords.h"
#include "hc/ObjectRecords.h"
#include "hc/PolicyRecords.h"
#include "hc/ScheduleRecords.h"
#include "hc/SecurityId.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/ServerRecords.h"
#include "hc/TrendRecords.h"

namespace {

namespace fs = std::filesystem;
using namespace hc;

// Every table, with the size of the structure it describes.
struct TableCase {
  // The table and the size of the structure it describes must be given as a matching pair.
  const RecordLayout* pLayout;
  size_t szStruct;
};

// Only tables whose fields start at offset 0 and run to the end can stand here.
// kKpolicyBufferLogLayout could not: its single field starts at 1823.
const TableCase kTables[] = {
    {&kKrecHeaderLayout, sizeof(KREC_HEADER)},
    {&kKsidLayout, sizeof(NT_SecurityId)},
    {&kDeviceInfoLayout, sizeof(DeviceInfo)},
    {&kFileExtentionInfoLayout, sizeof(FileExtentionInfo)},
    {&kKobjDataLayout, sizeof(KOBJ_DATA)},
    {&kKobjBufferLayout, sizeof(KOBJ_BUFFER)},
    {&kPolRptFlagsLayout, sizeof(PolRptFlags)},
    {&kPolicyReportLayout, sizeof(policy_report_structure_nodef)},
    {&kKpolicyBufferLayout, sizeof(KPOLICY_BUFFER)},
    {&kKpolHeadLayout, sizeof(KPOL_HEAD)},
    {&kNtReportLayout, sizeof(KPOL_NTREPORT_BUFFER)},
    {&kVmsReportLayout, sizeof(KPOL_VMSREPORT_BUFFER)},
    {&kScriptLayout, sizeof(KPOL_SCRIPT_BUFFER)},
    {&kThrActionsLayout, sizeof(PolThrActions)},
    {&kThrActionsShortLayout, sizeof(PolThrActionsShort)},
    {&kThresholdCheckLayout, sizeof(PolThresholdCheck)},
    {&kThresholdFormLayout, sizeof(KPOL_THRESHOLD_BUFFER)},
    {&kKschBufferLayout, sizeof(KSCH_BUFFER)},
    {&kKscheduleBufferLayout, sizeof(KSCHEDULE_BUFFER)},
    {&kKcustDataLayout, sizeof(KCUST_DATA)},
    {&kKcusMsgBufferLayout, sizeof(KCUS_MSG_BUFFER)},
    {&kKcusdbBufferLayout, sizeof(KCUSDB_BUFFER)},
    {&kKcusServerDataLayout, sizeof(KCUS_SERVER_DATA)},
    {&kTrendHeaderLayout, sizeof(TrendHeader)},
    {&kNtStructLayout, sizeof(KTND_R_NTSTRUCT)},
    {&kNtThresholdsLayout, sizeof(KTND_R_NT_THRESHOLDS)},
    {&kTrendNtBufferLayout, sizeof(KTREND_NT_BUFFER)},
    {&kTrendBufferLayout, sizeof(KTREND_BUFFER)},
    {&kKhotFidLayout, sizeof(KHOT_FID)},
    {&kKhotDataLayout, sizeof(KHOT_DATA)},
    {&kKhotBufferLayout, sizeof(KHOT_BUFFER)},
    {&kKaudBufferLayout, sizeof(KAUD_BUFFER)},
    {&kKsrvBufferLayout, sizeof(KSRV_BUFFER)},
    {&kKsrvInfoLayout, sizeof(KSRV_INFO)},
    {&kKoskIntermediateLayout, sizeof(KOSK_INTERMEDIATE_HDR_STRUCTURE)},
    {&kKoskClientLayout, sizeof(KOSK_CLIENTHDR_STRUCTURE)},
    {&kKoskFragLayout, sizeof(KOSK_FRAG_STATISTICS)},
    {&kKoskTopLayout, sizeof(KOSK_TOPOFTREE)},
    {&kUafLayout, sizeof(KCLI_UAF_HDR)},
    {&kDviInfoLayout, sizeof(KCLI_DVI_INFO_HDR)},
};

TEST(RecordLayoutTest, EveryTableCoversItsRecordWithoutGaps) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.pLayout->pcName);
    // Padding inside the structure would make sizeof larger than the sum of the field widths, so
    // this check and the running offset together tie the table to the real memory layout.
    EXPECT_EQ(c.pLayout->uiSize, c.szStruct);
    uint32_t uiAt = 0;
    for (uint32_t i = 0; i < c.pLayout->uiCount; ++i) {
      // uiAt is the sum of the widths so far, so a hole, an overlap or a field out of order shows
      // up at the first field it shifts. In KOBJ_DATA, for example, the entry text at 493 is 255
      // wide and the flags follow at 748.
      EXPECT_EQ(c.pLayout->pstFields[i].uiOffset, uiAt) << c.pLayout->pstFields[i].pcName;
      uiAt += c.pLayout->pstFields[i].uiWidth;
    }
    EXPECT_EQ(uiAt, c.pLayout->uiSize);
  }
}

TEST(RecordLayoutTest, LayoutLinesGiveSizeThenOffsetAndWidthOfEachField) {
  std::vector<std::string> v = FormatLayoutLines(kKobjDataLayout);
  // One line for the size and one for each of the eight fields.
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[0], "sizeof (KOBJ_DATA) = 752");
  EXPECT_EQ(v[1], "   [    0:   65] KOBJ_T_ALTNAME");
  EXPECT_EQ(v[7], "   [  493:  255] KOBJ_T_ENTRY");
  EXPECT_EQ(v[8], "   [  748:    4] KOBJ_B_FLAGS");
  // The log table of the policy record lists the payload alone but gives the size of the whole
  // record: 1823 + 70872 = 72695.
  std::vector<std::string> p = FormatLayoutLines(kKpolicyBufferLogLayout);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], "sizeof (KPOLICY_BUFFER) = 72695");
  EXPECT_EQ(p[1], "   [ 1823:70872] KPOL_DATA");
}

// ---- the layout lines in the debug log ----

fs::path ChildProgram() {
  // The build's program folder is used only if the variable is set, not empty and really holds the
  // child. Otherwise the child is looked for beside the running test program, which /proc/self/exe
  // points to.
  if (const char* bin = std::getenv("GV_BUILD_BIN"); bin && *bin) {
    fs::path p = fs::path(bin) / "hcbase_layout_child";
    if (fs::exists(p)) return p;
  }
  return fs::read_symlink("/proc/self/exe").parent_path() / "hcbase_layout_child";
}

// Runs the child with debug logging in dir; returns the debug texts of its
// log (what follows ": " on each line).
std::vector<std::string> RunLayoutChild(const fs::path& dir) {
  // Layout lines are written at the first construction in a process, and other tests here
  // construct the same records. A fresh process makes the outcome independent of which tests ran
  // before.
  pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so the environment of the test process stays as it was.
    setenv("DEBUG_LOGGING", "1", 1);
    unsetenv("TRACE_LOGGING");
    // The log is looked for in this folder, so the child must start there. Exit codes 126 and 127
    // tell a failed chdir from a failed start, and _exit leaves without running the exit handlers
    // copied from the parent.
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::string program = ChildProgram().string();
    // The argument list of execl has to end in a null pointer of type char*, hence the cast.
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<std::string> texts;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with position 0 is a prefix test, so any ending after "CLIMain.dtlog" is accepted.
    if (e.path().filename().string().rfind("CLIMain.dtlog", 0) != 0) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      // The first ": " ends the prefix of the log line. Later ones belong to the text and stay in
      // it, as in "[    0:   65]".
      size_t at = line.find(": ");
      if (at != std::string::npos) texts.push_back(line.substr(at + 2));
    }
  }
  return texts;
}

TEST(RecordLayoutTest, FirstConstructionLogsTheLayoutOnceAndInOrder) {
  gvtest::TempDir dir("layout");
  std::vector<std::string> log = RunLayoutChild(dir.path());
  ASSERT_FALSE(log.empty());

  // What the child's constructions must log, in this order, each line once.
  std::vector<std::string> expected = {"sizeof (KOBJ_FLAGS) = 4"};
  // The order is that of the child's constructions. The policy and server records use their
  // shorter log tables here, not the full ones checked above.
  for (const RecordLayout* p :
       {&kKobjDataLayout, &kKobjBufferLayout, &kDeviceInfoLayout, &kKpolicyBufferLogLayout,
        &kKscheduleBufferLayout, &kKcusdbBufferLayout, &kTrendBufferLayout, &kKhotBufferLayout,
        &kKaudBufferLayout, &kKsrvBufferLogLayout}) {
    for (const std::string& s : FormatLayoutLines(*p)) expected.push_back(s);
  }
  // Again a size without field lines.
  expected.push_back("sizeof (KOSK_TOPOFTREE) = 1036");
  for (const RecordLayout* p : {&kUafLayout, &kQuotaHdrLayout, &kDviInfoLayout}) {
    for (const std::string& s : FormatLayoutLines(*p)) expected.push_back(s);
  }

  std::vector<std::string> layoutLines;
  for (const std::string& s : log) {
    // Other debug texts are skipped. Field lines are known by their three leading blanks, which
    // survive because only the ": " was cut off.
    if (s.rfind("sizeof (", 0) == 0 || s.rfind("   [", 0) == 0) layoutLines.push_back(s);
  }
  // Comparing whole lists catches a missing line, a repeated line and a wrong order alike.
  EXPECT_EQ(layoutLines, expected);
  // The OpenVMS header classes share one flag: the second one logs nothing.
  for (const std::string& s : log) EXPECT_EQ(s.find("KOSK_FRAG_STATISTICS"), std::string::npos);
}

// ---- byte order ----

// An integer region of a record: iCount values of iWidth bytes at iOffset.
struct IntRegion {
  uint32_t uiOffset;
  uint32_t uiWidth;
  uint32_t uiCount;
};

// uiBase moves a field of a nested record to its place in the outer one. KOBJ_B_FLAGS is at 748 in
// KOBJ_DATA, and with a base of 108 it becomes 856 in KOBJ_BUFFER.
IntRegion Field(const RecordLayout& r, const char* pcName, uint32_t uiBase = 0) {
  uint32_t i = LayoutIndex(r, pcName);
  // An unknown name yields an index that is not below the count, so a misspelt field is reported
  // by its name.
  EXPECT_LT(i, r.uiCount) << pcName;
  const FieldLayout& f = r.pstFields[i];
  return {uiBase + f.uiOffset, f.uiWidth, 1};
}

// Splits one table field into equal integers: a field 16 bytes wide with elements of 4 gives four
// regions. The width should be a multiple of the element, as the division drops a remainder.
IntRegion Array(const RecordLayout& r, const char* pcName, uint32_t uiElement) {
  IntRegion x = Field(r, pcName);
  return {x.uiOffset, uiElement, x.uiWidth / uiElement};
}

// Fills the record with a pattern, converts it once and checks that exactly
// the integer regions changed (each byte-reversed), then converts it again
// and checks that the record came back.
void CheckConversion(uint8_t* pRecord, size_t szSize, const std::vector<IntRegion>& vInts,
                     const std::function<void()>& fnToNetwork,
                     const std::function<void()>& fnToHost) {
  // The pattern starts 1, 8, 15, 22. Since 7 is odd, it repeats only after 256 bytes, so the bytes
  // inside one integer all differ and a swap cannot go unseen.
  for (size_t i = 0; i < szSize; ++i) pRecord[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> before(pRecord, pRecord + szSize);
  // Starting from a full copy makes every byte outside the listed regions part of the check: a
  // text or filler byte that changes is a failure.
  std::vector<uint8_t> expected = before;
  for (const IntRegion& r : vInts) {
    for (uint32_t n = 0; n < r.uiCount; ++n) {
      uint32_t at = r.uiOffset + n * r.uiWidth;
      // Mirrors one integer. The bytes 1, 8, 15, 22 at offset 0 become 22, 15, 8, 1.
      for (uint32_t k = 0; k < r.uiWidth; ++k) expected[at + k] = before[at + r.uiWidth - 1 - k];
    }
  }
  fnToNetwork();
  // This expects a little-endian host. On a big-endian one network order equals host order and
  // nothing would be swapped.
  EXPECT_EQ(std::vector<uint8_t>(pRecord, pRecord + szSize), expected);
  fnToHost();
  EXPECT_EQ(std::vector<uint8_t>(pRecord, pRecord + szSize), before);
}

template <class R>
uint8_t* Bytes(R& r) {
  // Gives the record as plain bytes, so tests can reach a place by its offset whatever field lies
  // there.
  return reinterpret_cast<uint8_t*>(&r);
}

TEST(RecordByteOrderTest, ConversionsSwapExactlyTheIntegersAndRoundTrip) {
  {
    KOBJ_BUFFER r;
    const RecordLayout& l = kKobjBufferLayout;
    std::vector<IntRegion> v = {Field(l, "KOBJ_L_OID"),   Field(l, "KOBJ_L_SEQID"),
                                Field(l, "KOBJ_L_PARENT_ID"), Field(l, "KOBJ_L_TYPE"),
                                Field(l, "KOBJ_L_OWNER"), Field(l, "KOBJ_L_PROT"),
                                Field(kKobjDataLayout, "KOBJ_B_FLAGS", 108)};
    // The flags sit in the nested data record at offset 108, so this also shows that the outer
    // conversion reaches into it.
    CheckConversion(Bytes(r), sizeof r, v, [&] { r.ConvertHostToNetworkByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    NT_SecurityId r;
    // Only the length is an integer here. The identifier's own bytes must keep their order.
    CheckConversion(Bytes(r), sizeof r, {Field(kKsidLayout, "_uiLength")},
                    [&] { r.ConvertHostToNetworkByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KHOT_FID r;
    // The two remaining parts of the identifier are single bytes, so they have no byte order to
    // convert.
    CheckConversion(Bytes(r), sizeof r,
                    {Field(kKhotFidLayout, "KHOT_T_FID_NUM"), Field(kKhotFidLayout, "KHOT_T_SEQ_NUM")},
                    [&] { r.ConvertHostToNetworkByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KSRV_INFO r;
    const RecordLayout& l = kKsrvInfoLayout;
    CheckConversion(Bytes(r), sizeof r,
                    {Field(l, "record_length"), Field(l, "release_level"),
                     Field(l, "release_id_level"), Field(l, "reserved1"), Field(l, "reserved3"),
                     Field(l, "reserved4")},
                    [&] { r.ConvertHostToNetworkByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KCUS_SERVER_DATA r;
    CheckConversion(Bytes(r), sizeof r, {Field(kKcusServerDataLayout, "KCUS_L_SEVERITY")},
                    [&] { r.ConvertHostToNetworkByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KOSK_INTERMEDIATE_HDR_STRUCTURE r;
    const RecordLayout& l = kKoskIntermediateLayout;
    std::vector<IntRegion> v;
    for (const char* pc : {"value_a", "value_b", "value_c", "value_d", "value_e", "value_f",
                           "value_g", "file_id", "parent_id"}) {
      v.push_back(Field(l, pc));
    }
    // These regions are given by hand, as attr1 is one table field holding integers of two widths:
    // bytes 122 to 129 are two of four bytes, 130 and 131 one of two.
    v.push_back({122, 4, 2});  // attr1: two u32
    v.push_back({130, 2, 1});  // and one u16
    v.push_back(Array(l, "values_klmn", 4));
    // The same method serves as both directions. Reversing bytes twice restores them, so the
    // second call must bring the record back.
    CheckConversion(Bytes(r), sizeof r, v, [&] { r.ConvertNetworkToHostByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KOSK_FRAG_STATISTICS r;
    CheckConversion(Bytes(r), sizeof r,
                    {Array(kKoskFragLayout, "values", 4), Field(kKoskFragLayout, "value14")},
                    [&] { r.ConvertNetworkToHostByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KOSK_GENERIC_THRESHOLDS r;
    // The offsets are given directly: one four-byte value at the start.
    CheckConversion(Bytes(r), sizeof r, {{0, 4, 1}}, [&] { r.ConvertNetworkToHostByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KOSK_TOPOFTREE r;
    const RecordLayout& l = kKoskTopLayout;
    CheckConversion(Bytes(r), sizeof r,
                    {Field(l, "id"), Field(l, "os_code"), Field(l, "fs_code")},
                    [&] { r.ConvertHostToNetworkByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KCLI_UAF_HDR r;
    CheckConversion(Bytes(r), sizeof r, {Field(kUafLayout, "holder_uic")},
                    [&] { r.ConvertHostToNetworkByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KCLI_DVI_QUOTA_HDR r;
    // Eight integers of four bytes cover bytes 0 to 31. Any byte after them has to stay as it was.
    CheckConversion(Bytes(r), sizeof r, {{0, 4, 8}}, [&] { r.ConvertNetworkToHostByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
  {
    KCLI_DVI_INFO_HDR r;
    // Ten integers here, bytes 0 to 39.
    CheckConversion(Bytes(r), sizeof r, {{0, 4, 10}}, [&] { r.ConvertHostToNetworkByteOrder(); },
                    [&] { r.ConvertNetworkToHostByteOrder(); });
  }
}

// The round trip above would also pass if both directions shared a mistake about which field is
// which. Here known values are compared with the literal bytes, high byte first.
TEST(RecordByteOrderTest, WireBytesOfKnownValues) {
  KOBJ_BUFFER o;
  o.SetRecordId(1);
  std::strcpy(o.KOBJ_R_DATA.KOBJ_T_ENTRY, "C:\\data");
  o.ConvertHostToNetworkByteOrder();
  const uint8_t* p = Bytes(o);
  EXPECT_EQ((std::vector<uint8_t>(p, p + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));
  // 601 is the data record's offset 108 plus the entry's offset 493. The text is not touched by
  // the conversion.
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 601), "C:\\data");

  KHOT_FID f;
  f.KHOT_T_FID_NUM = 0x1234;
  f.KHOT_T_SEQ_NUM = 0x0005;
  f.KHOT_T_RVN_NUM = 2;
  f.KHOT_T_NMX_NUM = 1;
  f.ConvertHostToNetworkByteOrder();
  const uint8_t* q = Bytes(f);
  // Both 16-bit numbers come out high byte first, followed by the two single bytes in their stored
  // order.
  EXPECT_EQ((std::vector<uint8_t>(q, q + 6)), (std::vector<uint8_t>{0x12, 0x34, 0, 5, 2, 1}));

  KCUS_SERVER_DATA d;
  std::strcpy(d.KCUS_T_MESSAGE, "disk full");
  const uint8_t two[4] = {0, 0, 0, 2};
  // The severity starts at 1282, which is not a multiple of 4, so the bytes are copied in instead
  // of being stored through an integer pointer.
  std::memcpy(Bytes(d) + 1282, two, 4);
  d.ConvertNetworkToHostByteOrder();
  // The cast passes a copy of the value. EXPECT_EQ takes its arguments by reference, which does
  // not suit a field at such an offset.
  EXPECT_EQ(static_cast<uint64_t>(d.KCUS_L_SEVERITY), 2u);
  EXPECT_STREQ(d.KCUS_T_MESSAGE, "disk full");

  KOSK_GENERIC_THRESHOLDS g;
  const uint8_t five[4] = {0, 0, 0, 5};
  std::memcpy(&g, five, 4);
  g.ConvertNetworkToHostByteOrder();
  EXPECT_EQ(static_cast<uint64_t>(g.value), 5u);
}

// ---- the records' behaviour ----

bool AllZero(const void* pv, size_t szFrom, size_t szTo) {
  // The range includes szFrom and leaves out szTo, so (0, 81) looks at bytes 0 to 80. An empty
  // range counts as zero.
  const auto* p = static_cast<const uint8_t*>(pv);
  for (size_t i = szFrom; i < szTo; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(RecordTest, NamesAndTimesAreCutAndClosedInsideTheirFields) {
  std::string s70(70, 'n');
  std::string s80(80, 's');
  KPOLICY_BUFFER pol;
  pol.SetName(s70.c_str());
  // Of 70 characters 64 are kept. The name starts at byte 16, so its terminator is byte 80.
  EXPECT_EQ(std::string(pol.GetName()), s70.substr(0, 64));
  EXPECT_EQ(Bytes(pol)[80], 0);
  pol.SetTime("971105211058");
  // The twelve digits fill bytes 84 to 95 and the terminator follows at 96.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes(pol) + 84), 12), "971105211058");
  EXPECT_EQ(Bytes(pol)[96], 0);

  KSCHEDULE_BUFFER sch;
  sch.SetName(s80.c_str());
  EXPECT_EQ(std::strlen(sch.GetName()), 64u);
  EXPECT_EQ(Bytes(sch)[80], 0);

  KHOT_BUFFER hot;
  hot.SetName(std::string(30, 'h').c_str());
  // The file name is shorter than the other names: 19 characters and a terminator at byte 23.
  EXPECT_EQ(std::strlen(hot.GetName()), 19u);
  EXPECT_EQ(Bytes(hot)[23], 0);

  KSRV_BUFFER srv;
  // The marker would be overwritten by a terminator. As SetName writes none here, a name of 64
  // characters has no end of its own, which is why it is read below with an explicit length.
  Bytes(srv)[76] = 0x5A;  // SetName leaves the last name byte alone
  srv.SetName(s80.c_str());
  EXPECT_EQ(std::string(srv.GetName(), 64), s80.substr(0, 64));
  // The plus turns the byte into an int, so a failure prints a number and not a character.
  EXPECT_EQ(+Bytes(srv)[76], 0x5A);

  // A cut never splits a UTF-8 character: 63 ASCII bytes and a two-byte
  // character leave 63 bytes.
  std::string sUtf8 = std::string(63, 'a') + "\xC3\xA9";
  KOBJ_BUFFER obj;
  // 63 + 2 is 65 bytes, one more than the 64 allowed. Cutting at 64 would keep the first half of
  // the last character, so the whole character goes.
  obj.SetName(sUtf8.c_str());
  EXPECT_EQ(std::strlen(obj.GetName()), 63u);
}

TEST(RecordTest, NewRecordsAreZeroWhereTheirClearSaysSo) {
  KPOLICY_BUFFER pol;
  EXPECT_TRUE(AllZero(&pol, 0, 81));
  // The ranges leave out bytes 81 to 83 and 97 to 99, so nothing is promised about them.
  EXPECT_TRUE(AllZero(&pol, 84, 97));
  EXPECT_TRUE(AllZero(&pol, 100, 112));  // header end and the first reserved word
  EXPECT_TRUE(AllZero(&pol, 352, 352 + 1447));  // MailInfo texts
  EXPECT_TRUE(AllZero(&pol, 1823, 1823 + 26000));

  // Clear keeps the payload after the first 26,000 bytes.
  pol.KPOL_DATA[26000] = 7;
  pol.KPOL_DATA[0] = 9;
  EXPECT_EQ(pol.Clear(), 0);
  EXPECT_EQ(+pol.KPOL_DATA[0], 0);
  EXPECT_EQ(+pol.KPOL_DATA[26000], 7);

  KSCHEDULE_BUFFER sch;
  EXPECT_TRUE(AllZero(&sch, 108, 1181));
  KCUS_MSG_BUFFER msg;
  EXPECT_TRUE(AllZero(&msg, 0, 81));
  EXPECT_TRUE(AllZero(&msg, 108, 7020));
  EXPECT_TRUE(AllZero(&msg, 8484, 8744));
  KCUSDB_BUFFER db;
  EXPECT_TRUE(AllZero(&db, 108, sizeof db));
  KAUD_BUFFER aud;
  EXPECT_TRUE(AllZero(&aud, 0, 81));
  EXPECT_TRUE(AllZero(&aud, 84, 97));
  EXPECT_TRUE(AllZero(&aud, 100, 1198));

  KTREND_NT_BUFFER nt;
  nt.header.SetName("C:\\users");
  nt.values.files = 3;
  KTREND_BUFFER trend;
  // Zeroed by hand first, so that whatever the payload held before cannot disturb the check of
  // bytes 252 to 411 after SetFrom.
  std::memset(trend.payload, 0, sizeof trend.payload);
  trend.SetFrom(nt);
  EXPECT_STREQ(trend.GetName(), "C:\\users");
  EXPECT_TRUE(AllZero(&trend, 252, 412));

  KCLI_DVI_INFO_HDR dvi;
  std::strcpy(dvi.media_name, "RA92");
  dvi.blk_size = 512;
  // Clear resets the number but keeps the text, so it does not bring back a blank record.
  dvi.Clear();
  EXPECT_EQ(static_cast<uint64_t>(dvi.blk_size), 0u);
  EXPECT_STREQ(dvi.media_name, "RA92");
}

TEST(RecordTest, ReportFlagCodesSetTheirStoredBits) {
  struct Case {
    int32_t iCode;
    uint32_t uiBit;
  };
  // The codes are not the stored bits: code 1 sets 0x0400 and code 16 sets 0x0008. A code must
  // match exactly, so 3 is not read as 1 and 2 together, and unknown codes set nothing.
  for (Case c : {Case{1, 0x0400}, Case{2, 0x0001}, Case{16, 0x0008}, Case{1024, 0x0200},
                 Case{2048, 0x0800}, Case{4096, 0x1000}, Case{16384, 0x4000}, Case{3, 0},
                 Case{0, 0}, Case{32768, 0}}) {
    PolRptFlags f;
    f.TurnFlagOn(c.iCode);
    EXPECT_EQ(static_cast<uint64_t>(f._uiFlags), c.uiBit) << c.iCode;
  }
  policy_report_structure_nodef b;
  b.TurnFlagOn(1);
  // Stored low byte first, 0x0400 is the bytes 00 04, so the mark appears in the second byte of
  // the flags, which start at 564.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&b)[565], 0x04);

  // All six low bits are set, yet only the five codes in the loop are answered with 1. Code 32 has
  // no meaning to IsFlagOn although its bit is there, and a sum such as 3 is no code either.
  PolThrActionsFlags t{0x3F};
  for (int32_t i : {1, 2, 4, 8, 16}) EXPECT_EQ(t.IsFlagOn(i), 1);
  EXPECT_EQ(t.IsFlagOn(32), 0);
  EXPECT_EQ(t.IsFlagOn(3), 0);
}

TEST(RecordTest, ReportFolderLongerThanItsFieldIsRefusedWhole) {
  ErrorState::Reset(GlobalErrorState());
  KPOL_NTREPORT_BUFFER nt;
  // The block behind the folder is filled with a known value, so a write that runs past the field
  // can be seen at its first byte.
  std::memset(static_cast<void*>(&nt.common.name), 0x11, sizeof nt.common.name);  // behind "all"
  EXPECT_EQ(nt.common.all.SetOutputFolder(std::string(79, 'f').c_str()), 0);
  EXPECT_EQ(std::strlen(nt.common.all.output_folder), 79u);
  // The field holds 79 characters and the terminator. One more is refused instead of cut, the old
  // folder stays, and the code is also left in the global error state.
  EXPECT_EQ(nt.common.all.SetOutputFolder(std::string(80, 'g').c_str()), kErrTextTooLong);
  EXPECT_EQ(GlobalErrorState()->GetErrorCode(), kErrTextTooLong);
  EXPECT_EQ(std::strlen(nt.common.all.output_folder), 79u);  // unchanged
  EXPECT_EQ(nt.common.all.output_folder[0], 'f');
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&nt.common.name)[0], 0x11);
  ErrorState::Reset(GlobalErrorState());
}

TEST(RecordTest, NtReportFormClearsItsBlocksAndFlagSets) {
  alignas(8) unsigned char buf[sizeof(KPOL_NTREPORT_BUFFER)];
  // The record is built on top of 0xEE bytes, so whatever its constructor does not write still
  // shows 0xEE.
  std::memset(buf, 0xEE, sizeof buf);
  // Written without parentheses, so the storage is not zeroed before the constructor runs.
  auto* nt = new (buf) KPOL_NTREPORT_BUFFER;
  EXPECT_TRUE(AllZero(buf, 1823, 1823 + 570));          // "all"
  EXPECT_TRUE(AllZero(buf, 8277, 8283));                // trend flag set
  EXPECT_TRUE(AllZero(buf, 10233, 10239));              // analyze flag set
  EXPECT_TRUE(AllZero(buf, 15645, 15651));              // last flag set
  EXPECT_EQ(buf[4833], 0xEE);                           // a parameter stays
  EXPECT_EQ(buf[10073], 0xEE);                          // the analyze folder stays
  // The record lives in a local buffer, so its destructor is called by hand and the memory is not
  // freed.
  nt->~KPOL_NTREPORT_BUFFER();
}

TEST(RecordTest, ObjectFlagsAndPrinters) {
  KOBJ_FLAGS f;
  f.TurnFlagOn(kObjClassWindowsNT);
  EXPECT_EQ(f.IsFlagOn(0x820), 1);
  EXPECT_EQ(f.OperatingSystemCode(), 4);

  struct Case {
    uint32_t uiFlags;
    std::string sText;
    int32_t iOs;
  };
  // A container prints just its one line: 0x120 also carries the OpenVMS bit, which appears in the
  // system code 1 but not in the text. The wording is compared exactly, its oddities included.
  for (const Case& c : {
           Case{0x020 | 0x100, "Object Settings> \n\tObject is a Container\n", 1},
           Case{0x220, "Object Settings> \n\tObject is a Combined Container\n", 0},
           Case{0x180, "Object Settings> \n\tObject an class OpenVMS \n", 1},
           Case{0x804, "Object Settings> \n\tObject an class Windows NT/95 \n"
                       "\tObject of of type Directory \n", 4},
           Case{0x003, "Object Settings> \n\tObject of of type Device \n", 0},
       }) {
    KOBJ_FLAGS g;
    g.TurnFlagOn(c.uiFlags);
    std::ostringstream os;
    os << g;
    EXPECT_EQ(os.str(), c.sText) << std::hex << c.uiFlags;
    EXPECT_EQ(g.OperatingSystemCode(), c.iOs);
  }

  KOBJ_BUFFER o;
  o.SetName("obj");
  o.SetRecordId(5);
  std::strcpy(o.KOBJ_R_DATA.KOBJ_T_PASSWORD, "secret");
  std::ostringstream os;
  os << o;
  // rfind with position 0 checks that the output starts with these lines. The password set above
  // must not appear anywhere in it.
  EXPECT_EQ(os.str().rfind("Object Name:\tobj\nObject Id:\t5\nSequence Id:\t0\nParent Id:\t0\n", 0),
            0u);
  EXPECT_EQ(os.str().find("secret"), std::string::npos);

  // A name without a terminator prints its 65 bytes, never more.
  std::memset(o.KOBJ_T_NAME, 'x', sizeof o.KOBJ_T_NAME);
  // The name field is filled to its last byte, leaving no terminator to stop at.
  std::ostringstream os2;
  os2 << o;
  EXPECT_NE(os2.str().find("Object Name:\t" + std::string(65, 'x') + "\n"), std::string::npos);
}

TEST(RecordTest, PolicyAndSchedulePrinters) {
  KPOLICY_BUFFER p;
  p.SetName("Weekly");
  p.SetRecordId(12);
  // Type 20 has a text of its own. Type 17, tried below, has none and is printed as its number.
  p.KPOL_HEADER.type = 20;
  p.SetTime("971105211058");
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(),
            "Policy Name:  WeeklyRecord Id:    12\nSequence Id:  0\nParent Id:    0\n"
            "Policy Type:   Windows NT/95 Reports\nCreation Time:971105211058");
  p.KPOL_HEADER.type = 17;
  std::ostringstream os17;
  os17 << p;
  EXPECT_NE(os17.str().find("Policy Type:   17\n"), std::string::npos);

  // In 0x25 three bits give three lines. 0x13 shares bit 0x01 with it, yet prints only the
  // container line: a container hides the job states.
  for (auto [uiFlags, sText] : std::vector<std::pair<uint32_t, std::string>>{
           {0x13, " Schedule Status\n Schedule is a container \n"},
           {0x25, " Schedule Status\n Job is paused \n Job is started \n Job is running \n"}}) {
    KSCH_FLAGS f;
    f.TurnFlagOn(uiFlags);
    std::ostringstream o;
    o << f;
    EXPECT_EQ(o.str(), sText);
  }
}

TEST(RecordTest, TrendAndHotPrintersShowEachField) {
  TrendHeader h;
  h.KTND_L_OID = 7;
  h.SetName("C:\\a");
  std::ostringstream os;
  os << h;
  std::string s = os.str();
  EXPECT_EQ(s.rfind("[0:112] Object Buffer:\n", 0), 0u);
  // A number is shown plainly, a text in quotes with its length behind it, and a filler by name
  // only. The brackets hold offset and width, as in the layout lines.
  EXPECT_NE(s.find("   [0:4] KTND_L_OID       = 7\n"), std::string::npos);
  EXPECT_NE(s.find("   [16:65] KTND_T_NAME      = 'C:\\a' (4)\n"), std::string::npos);
  EXPECT_NE(s.find("   [81:3] _filler1\n"), std::string::npos);

  KHOT_BUFFER hot;
  hot.SetName("LOGIN.COM");
  std::ostringstream oh;
  oh << hot;
  EXPECT_NE(oh.str().find(" KHOT_T_NAME      = 'LOGIN.COM' (9)\n"), std::string::npos);
  EXPECT_NE(oh.str().find(" KHOT_T_NMX_NUM   = 0\n"), std::string::npos);
}

TEST(RecordTest, SecurityIdsCompareByLengthAndBytes) {
  const uint8_t a[] = {1, 2, 3, 4, 5, 6};
  const uint8_t b[] = {1, 2, 3, 4, 9, 9};
  NT_SecurityId x, y, z;
  ASSERT_EQ(x.Set(a, 4), 0);
  ASSERT_EQ(y.Set(b, 4), 0);
  y._aucSid[10] = 0x77;  // bytes after the length do not count
  EXPECT_EQ(x.Compare(y), 0);
  ASSERT_EQ(z.Set(a, 6), 0);
  // The length is part of the comparison, so four equal bytes do not make a match with a six-byte
  // identifier.
  EXPECT_EQ(x.Compare(z), 1);  // a prefix of a longer one is unequal
  NT_SecurityId e1, e2;
  EXPECT_EQ(e1.Compare(e2), 0);
  // The field holds 80 bytes. A longer identifier is refused with -1.
  EXPECT_EQ(x.Set(a, 81), -1);
  // A length from outside beyond the field compares the field, no further.
  x._uiLength = 5000;
  y._uiLength = 5000;
  // Copies the whole field, including the stray byte set in y above, as with an oversized length
  // all 80 bytes count.
  std::memcpy(y._aucSid, x._aucSid, 80);
  EXPECT_EQ(x.Compare(y), 0);
  z = x;
  EXPECT_EQ(std::memcmp(&z, &x, sizeof z), 0);
}

TEST(RecordTest, ConfigurationFromOutsideIsClosedInEveryField) {
  KCUS_MSG_BUFFER m;
  // Answers 0 while every text already ends inside its field, and 1 once something had to be
  // closed.
  EXPECT_EQ(m.TerminateTexts(), 0);
  std::memset(m.KCUS_DATA.object_path, 'p', sizeof m.KCUS_DATA.object_path);
  std::memset(m.KCUS_DATA.mail._pcSubject, 's', sizeof m.KCUS_DATA.mail._pcSubject);
  // Two fields are full here and the answer is still 1, so it is a yes or no and not a count.
  EXPECT_EQ(m.TerminateTexts(), 1);
  EXPECT_EQ(std::strlen(m.KCUS_DATA.object_path), 255u);
  EXPECT_EQ(std::strlen(m.KCUS_DATA.mail._pcSubject), 256u);
  EXPECT_EQ(ConfigurationKindSize(3), 8744u);
  // A kind that is not known has size 0.
  EXPECT_EQ(ConfigurationKindSize(11), 0u);
}

TEST(RecordTest, ClientHeaderOwnsItsNameCopy) {
  ErrorState::Reset(GlobalErrorState());
  void* pv = new KOSK_CLIENTHDR_STRUCTURE;
  ASSERT_EQ(static_cast<KOSK_CLIENTHDR_STRUCTURE*>(pv)->SetFileName("SYS$LOGIN:LOGIN.COM"), 0);
  // Takes the address of the pointer so that it can release the record and also set the caller's
  // variable to null.
  KOSK_CLIENTHDR_STRUCTURE::Deallocate(&pv);
  EXPECT_EQ(pv, nullptr);
  void* pvEmpty = new KOSK_CLIENTHDR_STRUCTURE;
  static_cast<KOSK_CLIENTHDR_STRUCTURE*>(pvEmpty)->SetFileName("");
  // An empty name is not copied at all: the field stays null, and releasing such a record must
  // work too.
  EXPECT_EQ(static_cast<KOSK_CLIENTHDR_STRUCTURE*>(pvEmpty)->file_name, nullptr);
  KOSK_CLIENTHDR_STRUCTURE::Deallocate(&pvEmpty);
  // A null argument is recorded as an error in the global state and the call returns.
  KOSK_CLIENTHDR_STRUCTURE::Deallocate(nullptr);
  EXPECT_EQ(GlobalErrorState()->GetErrorCode(), kErrNullPointer);
  EXPECT_STREQ(GlobalErrorState()->GetErrorMessage(),
               "Severe Error: prvAllocatedInstance is NULL; pointer invalid.");
  ErrorState::Reset(GlobalErrorState());

  KOSK_INTERMEDIATE_HDR_STRUCTURE end;
  // A newly made record counts as the end of a batch. A file_id other than zero is enough to make
  // it an ordinary one.
  EXPECT_TRUE(end.EndsBatch());
  end.file_id = 1;
  EXPECT_FALSE(end.EndsBatch());
}

}  // namespace
