// Trend collection: measures the object entry once per policy run and stores
// the figures in the trend table, one record for the whole object (type 27,
// pass 0) and one for each owner of files on it (type 28, pass 1). Writes no
// report file. The trend table stays open from the start of pass 0 to the
// end of pass 1, and is closed on every failure.
//
// Figures are summed in 64 bits and stored clamped to the record's 32-bit
// fields; the device figures are summed in Kb and stored in blocks of the
// size the header's reserved field names past 4 TiB.
#include <cstring>
#include <memory>
#include <string>

#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/Reports.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/TrendRecords.h"
#include "hc/list_mgr.h"

namespace hc {

namespace {

const char* Static(const char* pc) { return SetStaticMessage(pc); }

// The figures of one record, before they are clamped into it.
struct trend_sums {
  uint64_t files = 0, files_kb = 0;
  uint64_t aged = 0, aged_kb = 0;
  uint64_t accessed = 0, accessed_kb = 0;
  uint64_t fresh = 0, fresh_kb = 0;
  uint64_t large = 0, large_kb = 0;
  uint64_t duplicate_kb = 0;
};

int64_t Day(int64_t t) { return t / 86400; }

class trend_run {
 public:
  trend_run(report_mgr_nt* m, int32_t iPass) : _m(m), _iPass(iPass) {
    KPOL_NTREPORT_BUFFER* f = m->nt_form();
    _uiAgedDays = f->common.aged.parameter;
    _uiNewDays = f->common.newfiles.parameter;
    _uiLargeKb = f->common.large.parameter;
    _llNow = static_cast<int64_t>(m->report_time());
    _llToday = Day(_llNow);
    _pclRecord = std::make_unique<KTREND_BUFFER>();
    _pclRecord->Clear();
    std::memset(_pclRecord->payload, 0, sizeof _pclRecord->payload);
  }

  const char* run() {
    if (_m->objects() == nullptr) return "REPMGR: no object manager";
    void* pv = nullptr;
    if (const char* pc = _m->objects()->get(_m->servers(), _m->entry(), 5, &pv, nullptr, 0)) {
      return pc;
    }
    auto* pclList = static_cast<list_mgr*>(pv);
    if (pclList == nullptr) return "No files found for this object";
    pv = nullptr;
    if (const char* pc = _m->objects()->get(_m->servers(), _m->entry(), 15, &pv, nullptr, 0)) {
      return pc;
    }
    if (auto* pclDevices = static_cast<list_mgr*>(pv)) {
      for (const char* p = pclDevices->first(); p == nullptr; p = pclDevices->next()) {
        void* pvRecord = nullptr;
        if (pclDevices->current(&pvRecord) != nullptr || pvRecord == nullptr) break;
        const auto* d = static_cast<const KCLI_DVI_INFO_HDR*>(pvRecord);
        // In Kb whatever block size each device counts in.
        _ullTotal += DeviceKb(d->max_blks, d->blk_size);
        _ullFree += DeviceKb(d->free_blks, d->blk_size);
      }
    }

    // Each member's headers together in name order; in pass 1 each owner's
    // headers together as well.
    report_mgr_nt::sort_headers(pclList, [](const NT_ClientFileHeader& a,
                                            const NT_ClientFileHeader& b) {
      const char* pa = a.GetFileName() != nullptr ? a.GetFileName() : "";
      const char* pb = b.GetFileName() != nullptr ? b.GetFileName() : "";
      return std::strcmp(pa, pb) < 0;
    });
    report_mgr_nt::sort_headers(pclList, [](const NT_ClientFileHeader& a,
                                            const NT_ClientFileHeader& b) {
      return reinterpret_cast<uintptr_t>(a.GetTree()) < reinterpret_cast<uintptr_t>(b.GetTree());
    });
    if (_iPass == 1) {
      report_mgr_nt::sort_headers(pclList, [](const NT_ClientFileHeader& a,
                                              const NT_ClientFileHeader& b) {
        return std::memcmp(static_cast<const void*>(&a.GetOwner()),
                           static_cast<const void*>(&b.GetOwner()), sizeof(KSID)) < 0;
      });
    }

    const NT_ClientFileHeader* P = nullptr;
    for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
      void* pvHeader = nullptr;
      if (pclList->current(&pvHeader) != nullptr || pvHeader == nullptr) break;
      const auto* H = static_cast<const NT_ClientFileHeader*>(pvHeader);
      if (_iPass == 1 && P != nullptr && H->GetOwner().Compare(P->GetOwner()) != 0) {
        if (const char* pc = write(kTrendOwner, &P->GetOwner())) return pc;
        _clSums = trend_sums{};
      }
      count(H, P);
      P = H;
    }
    if (_iPass == 0) return write(kTrendWholeObject, nullptr);
    if (P != nullptr) return write(kTrendOwner, &P->GetOwner());
    return nullptr;
  }

 private:
  void count(const NT_ClientFileHeader* H, const NT_ClientFileHeader* P) {
    uint64_t ullKb = SizeInKb(H->GetFileSize64());
    _clSums.files += 1;
    _clSums.files_kb += ullKb;
    if (P != nullptr && H->GetFileSize64() == P->GetFileSize64() &&
        std::strcmp(H->GetFileName() ? H->GetFileName() : "",
                    P->GetFileName() ? P->GetFileName() : "") == 0) {
      _clSums.duplicate_kb += ullKb;
    }
    // Ages in whole days from the last write; a file dated after the report
    // time (even later on its day, where the age is 0) is neither aged nor
    // new.
    const bool bFuture = static_cast<int64_t>(H->GetLastWriteTime()) > _llNow;
    int64_t llAge = _llToday - Day(static_cast<int64_t>(H->GetLastWriteTime()));
    if (!bFuture && llAge >= static_cast<int64_t>(_uiAgedDays)) {
      _clSums.aged += 1;
      _clSums.aged_kb += ullKb;
    }
    if (!bFuture && llAge <= static_cast<int64_t>(_uiNewDays)) {
      _clSums.fresh += 1;
      _clSums.fresh_kb += ullKb;
    }
    if (H->GetLastAccessTime() != 0) {
      _clSums.accessed += 1;
      _clSums.accessed_kb += ullKb;
    }
    if (ullKb >= _uiLargeKb) {
      _clSums.large += 1;
      _clSums.large_kb += ullKb;
    }
  }

  const char* write(uint32_t uiType, const NT_SecurityId* pclOwner) {
    KTREND_NT_BUFFER v;
    std::memset(static_cast<void*>(&v), 0, sizeof v);
    v.header.KTND_L_TYPE = uiType;
    const char* pcName = _m->entry() != nullptr ? _m->entry()->name : "";
    v.header.SetName(pcName);
    if (pclOwner != nullptr) v.values.owner = *pclOwner;
    KTND_R_NTSTRUCT& r = v.values;
    r.files = clamp_u32(_clSums.files);
    r.files_kb = clamp_u32(_clSums.files_kb);
    r.aged_files = clamp_u32(_clSums.aged);
    r.aged_kb = clamp_u32(_clSums.aged_kb);
    r.accessed_files = clamp_u32(_clSums.accessed);
    r.accessed_kb = clamp_u32(_clSums.accessed_kb);
    r.new_files = clamp_u32(_clSums.fresh);
    r.new_kb = clamp_u32(_clSums.fresh_kb);
    r.large_files = clamp_u32(_clSums.large);
    r.large_kb = clamp_u32(_clSums.large_kb);
    r.duplicate_kb = clamp_u32(_clSums.duplicate_kb);
    // The three block figures count blocks of one size: one Kb up to 4 TiB
    // (the header's block-size field then stays 0, as it always was), past
    // that the smallest power of two of Kb that keeps them whole, named in
    // that field, as a device record does.
    uint32_t uiUnit = 1;
    while (_ullTotal / uiUnit > 0xFFFFFFFFull) uiUnit *= 2;
    v.header.KTND_L_RESERVED = uiUnit > 1 ? uiUnit : 0;
    r.free_blocks = clamp_u32(_ullFree / uiUnit);
    r.total_blocks = clamp_u32(_ullTotal / uiUnit);
    r.used_blocks = r.total_blocks >= r.free_blocks ? r.total_blocks - r.free_blocks : 0;
    _pclRecord->SetFrom(v);
    return _m->add_trend(_pclRecord.get());
  }

  report_mgr_nt* _m;
  int32_t _iPass;
  uint32_t _uiAgedDays = 0;
  uint32_t _uiNewDays = 0;
  uint32_t _uiLargeKb = 0;
  int64_t _llNow = 0;
  int64_t _llToday = 0;
  uint64_t _ullTotal = 0;
  uint64_t _ullFree = 0;
  trend_sums _clSums;
  std::unique_ptr<KTREND_BUFFER> _pclRecord;
};

}  // namespace

const char* CollectTrend(report_mgr_nt* m, int32_t iPass) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_mgr_nt::collect_trend");
  if (m == nullptr || m->nt_form() == nullptr) return "REPMGR: no policy record";
  if (iPass == 0) {
    if (const char* pc = m->open_trend()) {
      m->close_trend();
      return pc;
    }
  }
  trend_run r(m, iPass);
  const char* pc = r.run();
  if (pc == nullptr && iPass == 0) return nullptr;
  // Pass 1 ends the collection; a failure of either pass leaves no trend
  // table open after the run.
  std::string strResult = pc != nullptr ? pc : "";
  m->close_trend();
  return pc != nullptr ? Static(strResult.c_str()) : nullptr;
}

}  // namespace hc
