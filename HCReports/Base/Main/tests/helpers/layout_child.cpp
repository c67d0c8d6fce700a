// A small engine-like program for the record layout tests: it makes the
// trace log's owner as the engine does when it loads, then constructs every
// record class twice, so the log shows which constructions wrote layout
// lines. Run with DEBUG_LOGGING=1 in a private folder.
#include <cstdio>

#include "hc/AuditRecords.h"
#include "hc/CustomRecords.h"
#include "hc/DebugTraceLog.h"
#include "hc/DeviceInfo.h"
#include "hc/HotFileRecords.h"
#include "hc/ObjectRecords.h"
#include "hc/PolicyRecords.h"
#include "hc/ScheduleRecords.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/ServerRecords.h"
#include "hc/TrendRecords.h"

namespace {

template <class R>
void ConstructTwice() {
  auto* p1 = new R;
  auto* p2 = new R;
  delete p1;
  delete p2;
}

}  // namespace

int main() {
  {
    hc::DebugTraceLog clOwner("CLIMain.dtlog", 3, 0, 0);
    ConstructTwice<hc::KOBJ_BUFFER>();
    ConstructTwice<hc::DeviceInfo>();
    ConstructTwice<hc::KPOLICY_BUFFER>();
    ConstructTwice<hc::KSCHEDULE_BUFFER>();
    ConstructTwice<hc::KCUSDB_BUFFER>();
    ConstructTwice<hc::KTREND_BUFFER>();
    ConstructTwice<hc::KHOT_BUFFER>();
    ConstructTwice<hc::KAUD_BUFFER>();
    ConstructTwice<hc::KSRV_BUFFER>();
    ConstructTwice<hc::KOSK_TOPOFTREE>();
    ConstructTwice<hc::KOSK_FRAG_STATISTICS>();
    ConstructTwice<hc::KCLI_UAF_HDR>();
    ConstructTwice<hc::KCLI_DVI_QUOTA_HDR>();
    ConstructTwice<hc::KCLI_DVI_INFO_HDR>();
  }
  std::printf("done\n");
  return 0;
}
