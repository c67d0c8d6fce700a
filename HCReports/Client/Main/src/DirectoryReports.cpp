// The directory usage report ("DirUsage": one line per directory with the
// entries, Kb and directories below it) and the directory tree report
// ("tree": the directories as an indented tree with the figures of each
// directory's own entries and of its whole branch). Both walk the object's
// directory trees (request 4) depth first, down to the report's depth limit.
//
// The figures below every directory are summed once per tree, bottom-up, so
// a report costs time linear in the entries however deep the tree; the
// directories already listed are kept in a set beside the manager's visited
// list, so the test is one look-up.
//
// A folder the server could not read (NT_FileHeader::kUnreadFolder) is
// never shown as an empty folder: its line is marked, every line above it
// says how many folders below could not be read, and a closing line counts
// them, so no figure is short without saying so.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ReportOwnerText.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/Reports.h"
#include "hc/Utf8Cut.h"
#include "hc/kstructure_mgr.h"
#include "hc/list_mgr.h"

namespace hc {

namespace {


// What lies below one directory, at every level (the directory itself not
// counted).
struct subtree_totals {
  uint64_t entries = 0;
  uint64_t kb = 0;
  uint64_t dirs = 0;
  // Folders below whose entries the server could not read: the figures
  // leave out what they hold.
  uint64_t unread = 0;
};

using totals_map = std::unordered_map<uint32_t, subtree_totals>;

// The totals of every directory of a tree (the root included), computed in
// one pass: the tree's entries in depth-first pre-order, walked backwards,
// give every entry before its parent.
const char* SumTree(kstructure_mgr* pclTree, totals_map* pclTotals) {
  list_mgr* pclAll = nullptr;
  if (const char* pc = pclTree->gettree(pclTree->_uiRootId, &pclAll)) {
    delete pclAll;
    return pc;
  }
  std::vector<std::pair<uint32_t, const NT_ClientFileHeader*>> v;
  if (pclAll != nullptr) {
    v.reserve(static_cast<size_t>(pclAll->count()));
    for (const char* p = pclAll->first(); p == nullptr; p = pclAll->next()) {
      uint32_t uiKey = 0;
      void* pv = nullptr;
      if (pclAll->currentkey(&uiKey, &pv) != nullptr) break;
      if (pv != nullptr) v.emplace_back(uiKey, static_cast<const NT_ClientFileHeader*>(pv));
    }
    delete pclAll;
  }
  (*pclTotals)[pclTree->_uiRootId];
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    const NT_ClientFileHeader* h = it->second;
    subtree_totals add;
    add.entries = 1;
    add.kb = SizeInKb(h->GetFileSize64());
    add.dirs = h->IsDirectory() ? 1 : 0;
    add.unread = h->IsDirectory() && h->IsUnreadFolder() ? 1 : 0;
    if (h->IsDirectory()) {
      auto own = pclTotals->find(it->first);
      if (own != pclTotals->end()) {
        add.entries += own->second.entries;
        add.kb += own->second.kb;
        add.dirs += own->second.dirs;
        add.unread += own->second.unread;
      }
    }
    subtree_totals& parent = (*pclTotals)[h->GetParentId()];
    parent.entries += add.entries;
    parent.kb += add.kb;
    parent.dirs += add.dirs;
    parent.unread += add.unread;
  }
  return nullptr;
}

subtree_totals TotalsOf(const totals_map& m, uint32_t uiId) {
  auto it = m.find(uiId);
  return it == m.end() ? subtree_totals{} : it->second;
}

// The direct entries of a directory, in the tree's order.
std::vector<std::pair<uint32_t, const NT_ClientFileHeader*>> ChildrenOf(kstructure_mgr* pclTree,
                                                                        uint32_t uiId) {
  std::vector<std::pair<uint32_t, const NT_ClientFileHeader*>> v;
  list_mgr* pclChildren = nullptr;
  if (pclTree->getobj(uiId, &pclChildren) == nullptr && pclChildren != nullptr) {
    for (const char* p = pclChildren->first(); p == nullptr; p = pclChildren->next()) {
      uint32_t uiKey = 0;
      void* pv = nullptr;
      if (pclChildren->currentkey(&uiKey, &pv) != nullptr) break;
      if (pv != nullptr) v.emplace_back(uiKey, static_cast<const NT_ClientFileHeader*>(pv));
    }
  }
  delete pclChildren;
  return v;
}

// The mark of a directory whose figures are short: the folder itself could
// not be read, or folders below it could not; empty for whole figures.
std::string UnreadMark(bool bUnread, uint64_t ullBelow) {
  if (bUnread) return "<not readable: its contents are not counted>";
  if (ullBelow == 0) return "";
  return "<short: " + std::to_string(ullBelow) + " folder" + (ullBelow == 1 ? "" : "s") +
         " below not readable>";
}

// The closing line of a report whose figures are short, or empty.
std::string UnreadNote(uint64_t ullUnread) {
  if (ullUnread == 0) return "";
  return std::to_string(ullUnread) + " folder" + (ullUnread == 1 ? "" : "s") +
         " could not be read; the figures of the folders that hold " +
         (ullUnread == 1 ? "it" : "them") + " leave out what lies below";
}

// Whether the entry uiId of a tree is a folder the server could not read.
bool IsUnread(kstructure_mgr* pclTree, uint32_t uiId) {
  void* pv = nullptr;
  if (uiId == pclTree->_uiRootId || pclTree->find(uiId, &pv) != nullptr || pv == nullptr) return false;
  const auto* h = static_cast<const NT_ClientFileHeader*>(pv);
  return h->IsDirectory() && h->IsUnreadFolder();
}

std::string NameOf(const NT_ClientFileHeader* h) {
  return h != nullptr && h->GetFileName() != nullptr ? h->GetFileName() : "";
}

// The trees of request 4 in list order.
const char* TreesOf(report_mgr_nt* m, std::vector<kstructure_mgr*>* pvTrees) {
  if (m->objects() == nullptr) return "REPMGR: no object manager";
  void* pv = nullptr;
  if (const char* pc = m->objects()->get(m->servers(), m->entry(), 4, &pv, nullptr, 0)) return pc;
  auto* pclList = static_cast<list_mgr*>(pv);
  if (pclList == nullptr) return "No files found for this object";
  for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
    void* pvTree = nullptr;
    if (pclList->current(&pvTree) != nullptr) break;
    if (pvTree != nullptr) pvTrees->push_back(static_cast<kstructure_mgr*>(pvTree));
  }
  return nullptr;
}

// The node a tree was listed from ("" when unknown), so that the same path
// on two computers is two directories.
std::string NodeOf(const kstructure_mgr* pclTree) {
  const auto* o = static_cast<const KOBJ_BUFFER*>(pclTree->_pvObjectRecord);
  if (o == nullptr) return "";
  const char* pc = o->KOBJ_R_DATA.KOBJ_T_NODE;
  return std::string(pc, strnlen(pc, sizeof o->KOBJ_R_DATA.KOBJ_T_NODE));
}

// The manager's visited-directory list for the length of a report, made
// and destroyed with it.
class visited_list {
 public:
  explicit visited_list(report_mgr_nt* m) : _m(m) {
    _m->set_visited(new (std::nothrow) list_mgr(1));
  }
  ~visited_list() {
    delete _m->visited();
    _m->set_visited(nullptr);
  }
  visited_list(const visited_list&) = delete;
  visited_list& operator=(const visited_list&) = delete;
  bool made() const { return _m->visited() != nullptr; }

 private:
  report_mgr_nt* _m;
};

constexpr char kNoVisitedList[] = "REPMGRUX: Insufficent Memory for Duplicates Stack";

void ObjectHeader(report_mgr_nt* m, const char* pcTitle) {
  m->reset_headers();
  m->set_header_line(0, pcTitle);
  std::string strObject = "Object: " + clean_name(m->entry() != nullptr ? m->entry()->name : "");
  m->set_header_line(1, strObject.c_str());
  m->add_header_line(2, "");
}

void PendingHeadText(report_mgr_nt* m, const policy_report_structure_nodef* b) {
  std::string strHead(b->head_text, strnlen(b->head_text, sizeof b->head_text));
  m->set_user_header(strHead.c_str());
}

// ------------------------------------------------------------ DirUsage

struct dirusage_run {
  report_mgr_nt* m;
  bool csv;
  uint32_t limit;
  kstructure_mgr* tree;
  std::string node;
  totals_map totals;
  // Directories listed already, by node and path: a directory that two
  // roots of the entry share is listed once.
  std::unordered_set<std::string> seen;
};

const char* DirUsageWalk(dirusage_run& r, uint32_t uiId, uint32_t uiLevel) {
  char* pcPath = nullptr;
  const char* pcPathError = r.m->objects()->getdirpath(uiId, r.tree, &pcPath);
  std::string strPath;
  std::string strKey;
  if (pcPathError == nullptr && pcPath != nullptr) {
    strPath = pcPath;
    strKey = r.node + '\n' + strPath;
  } else {
    // A path that cannot be made whole is never cut (a cut path names
    // another directory): the line names the directory alone and says so.
    bool bTooLong = pcPathError != nullptr && std::strstr(pcPathError, "does not fit") != nullptr;
    void* pv = nullptr;
    std::string strName;
    if (r.tree->find(uiId, &pv) == nullptr) strName = NameOf(static_cast<NT_ClientFileHeader*>(pv));
    strPath = std::string(bTooLong ? "<path too long>" : "<path unknown>") + "\\...\\" + strName;
    strKey = r.node + '\n' + std::to_string(reinterpret_cast<uintptr_t>(r.tree)) + ':' +
             std::to_string(uiId);
  }
  delete[] pcPath;
  if (!r.seen.insert(strKey).second) return nullptr;
  if (list_mgr* pclVisited = r.m->visited()) {
    if (const char* pc = pclVisited->append_key(uiId, nullptr)) return pc;
  }

  subtree_totals t = TotalsOf(r.totals, uiId);
  const std::string strMark = UnreadMark(IsUnread(r.tree, uiId), t.unread);
  std::string strShown = clean_name(strPath.c_str());
  if (!strMark.empty()) strShown += "  " + strMark;
  std::vector<char> line(strShown.size() + 128);
  std::snprintf(line.data(), line.size(), "%12llu | %12llu | %12llu | %-64s",
                static_cast<unsigned long long>(t.entries), static_cast<unsigned long long>(t.kb),
                static_cast<unsigned long long>(t.dirs), strShown.c_str());
  if (const char* pc = r.m->write_line(line.data(), true)) return pc;
  if (r.csv) {
    std::string s = std::to_string(t.entries) + "," + std::to_string(t.kb) + "," +
                    std::to_string(t.dirs) + "," + csv_field(strPath.c_str());
    // A short line carries its mark in a field of its own after the path.
    if (!strMark.empty()) s += "," + csv_field(strMark.c_str());
    if (const char* pc = r.m->write_csv_line(s.c_str())) return pc;
  }
  if (r.limit > 0 && uiLevel + 1 >= r.limit) return nullptr;
  for (const auto& [uiChild, h] : ChildrenOf(r.tree, uiId)) {
    if (!h->IsDirectory()) continue;
    if (const char* pc = DirUsageWalk(r, uiChild, uiLevel + 1)) return pc;
  }
  return nullptr;
}

// ------------------------------------------------------------ tree

struct tree_run {
  report_mgr_nt* m;
  bool csv;
  uint32_t limit;
  kstructure_mgr* tree;
  totals_map totals;
  // The ids on the path from the root to the directory being walked.
  std::unordered_set<uint32_t> on_path;
};

constexpr size_t kTreeTextSize = 1024;

const char* TreeWalk(tree_run& r, uint32_t uiId, uint32_t uiLevel) {
  if (r.on_path.count(uiId) != 0) return nullptr;
  bool bRoot = uiId == r.tree->_uiRootId;
  const NT_ClientFileHeader* h = nullptr;
  std::string strOwner;
  if (!bRoot) {
    void* pv = nullptr;
    if (const char* pc = r.tree->find(uiId, &pv)) return pc;
    h = static_cast<const NT_ClientFileHeader*>(pv);
    if (h == nullptr) return nullptr;
    strOwner = clean_name(
        report_owner_text(r.m, h->GetOwner(), report_formatter::kUnmappedOwner).c_str());
  }

  // The tree text: the root's path at column 0, another directory's name
  // after "--" at three columns per level.
  if (static_cast<uint64_t>(uiLevel) * 3 > kTreeTextSize) return "Invalid level, too big";
  std::string strText;
  if (bRoot) {
    std::string strPath(r.tree->_pcPath, strnlen(r.tree->_pcPath, kstructure_mgr::kPathSize));
    char acCell[kTreeTextSize + 1];
    std::snprintf(acCell, sizeof acCell, "%-64s", clean_name(strPath.c_str()).c_str());
    strText = acCell;
  } else {
    if (!h->IsDirectory()) return nullptr;
    std::string strName = clean_name(h->GetFileName() ? h->GetFileName() : "");
    char acCell[kTreeTextSize + 1];
    std::snprintf(acCell, sizeof acCell, "--%-64s", strName.c_str());
    strText = std::string(static_cast<size_t>(uiLevel) * 3, ' ') + acCell;
  }
  if (strText.size() > kTreeTextSize) {
    strText.resize(Utf8CutLength(strText.c_str(), kTreeTextSize));
  }

  subtree_totals branch = TotalsOf(r.totals, uiId);
  const std::string strMark = UnreadMark(h != nullptr && h->IsUnreadFolder(), branch.unread);
  if (!strMark.empty()) strText += "  " + strMark;
  auto children = ChildrenOf(r.tree, uiId);
  std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return std::strcmp(NameOf(a.second).c_str(), NameOf(b.second).c_str()) < 0;
  });
  uint64_t ullDirect = children.size();
  uint64_t ullDirectKb = 0;
  for (const auto& c : children) ullDirectKb += SizeInKb(c.second->GetFileSize64());

  std::vector<char> line(strText.size() + strOwner.size() + 160);
  std::snprintf(line.data(), line.size(), "%12llu | %12llu | %12llu | %12llu | %-20s | %-64s",
                static_cast<unsigned long long>(ullDirect),
                static_cast<unsigned long long>(ullDirectKb),
                static_cast<unsigned long long>(branch.entries),
                static_cast<unsigned long long>(branch.kb), strOwner.c_str(), strText.c_str());
  if (const char* pc = r.m->write_line(line.data(), true)) return pc;
  if (r.csv) {
    std::string s = std::to_string(ullDirect) + "," + std::to_string(ullDirectKb) + "," +
                    std::to_string(branch.entries) + "," + std::to_string(branch.kb) + "," +
                    csv_field(strOwner.c_str()) + "," + csv_field(strText.c_str());
    if (!strMark.empty()) s += "," + csv_field(strMark.c_str());
    if (const char* pc = r.m->write_csv_line(s.c_str())) return pc;
  }

  r.on_path.insert(uiId);
  if (list_mgr* pclVisited = r.m->visited()) pclVisited->append_key(uiId, nullptr);
  const char* pcResult = nullptr;
  if (r.limit == 0 || uiLevel + 1 < r.limit) {
    for (const auto& [uiChild, c] : children) {
      if (!c->IsDirectory()) continue;
      if ((pcResult = TreeWalk(r, uiChild, uiLevel + 1)) != nullptr) break;
    }
  }
  if (list_mgr* pclVisited = r.m->visited()) {
    if (pclVisited->last() == nullptr) pclVisited->remove();
  }
  r.on_path.erase(uiId);
  return pcResult;
}

}  // namespace

const char* DirUsageReport(report_mgr_nt* m, int32_t) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_mgr_nt::dirusage_report");
  if (m == nullptr || m->nt_form() == nullptr) return "REPMGR: no policy record";
  PolBlockU32& blk = m->nt_form()->common.dir_usage;
  policy_report_structure_nodef* b = &blk.block;
  std::vector<kstructure_mgr*> trees;
  if (const char* pc = TreesOf(m, &trees)) return pc;

  bool bCsv = b->flags.IsFlagOn(4096) != 0;
  bool bHtml = b->flags.IsFlagOn(16384) != 0;
  m->set_mail_flag(0);  // these reports never set the mail flag
  if (const char* pc = m->open_report(b, "DirUsage")) return pc;
  std::string strPath = m->report_path();
  if (const char* pc = m->start_report(strPath.c_str())) return pc;
  if (bHtml) m->stream_html(0);
  if (bCsv) {
    if (const char* pc = m->open_csv(strPath.c_str())) return pc;
  }

  ObjectHeader(m, "Directory Usage Report");
  char acHead[256];
  std::snprintf(acHead, sizeof acHead, "%12s | %12s | %12s | %12s", "Total", "Total", "", "");
  m->add_header_line(3, acHead);
  std::snprintf(acHead, sizeof acHead, "%12s | %12s | %12s | %-64s", "Files", "Size Kb", "Dirs",
                "Directory");
  m->add_header_line(4, acHead);
  if (bCsv) {
    std::snprintf(acHead, sizeof acHead, "\"%s\",\"%s\",\"%s\",\"%s\"", "Total", "Total", "", "");
    if (const char* pc = m->write_csv_line(acHead)) return pc;
    std::snprintf(acHead, sizeof acHead, "\"%s\",\"%s\",\"%s\",\"%s\"", "Files", "Size Kb", "Dirs",
                  "Directory");
    if (const char* pc = m->write_csv_line(acHead)) return pc;
  }
  PendingHeadText(m, b);

  visited_list clVisited(m);
  if (!clVisited.made()) return kNoVisitedList;
  dirusage_run r{m, bCsv, blk.parameter, nullptr, "", {}, {}};
  uint64_t ullUnread = 0;
  for (kstructure_mgr* pclTree : trees) {
    r.tree = pclTree;
    r.node = NodeOf(pclTree);
    r.totals.clear();
    if (const char* pc = SumTree(pclTree, &r.totals)) return pc;
    ullUnread += TotalsOf(r.totals, pclTree->_uiRootId).unread;
    if (const char* pc = DirUsageWalk(r, pclTree->_uiRootId, 0)) return pc;
  }
  if (const std::string strNote = UnreadNote(ullUnread); !strNote.empty()) {
    if (const char* pc = m->write_line(strNote.c_str(), false)) return pc;
  }
  if (const char* pc = m->close_report()) return pc;
  if (bHtml) {
    if (const char* pc = m->export_html(strPath.c_str(), 0)) return pc;
  }
  return nullptr;
}

const char* TreeReport(report_mgr_nt* m, int32_t) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_mgr_nt::tree_report");
  if (m == nullptr || m->nt_form() == nullptr) return "REPMGR: no policy record";
  PolBlockU32& blk = m->nt_form()->common.tree;
  policy_report_structure_nodef* b = &blk.block;
  std::vector<kstructure_mgr*> trees;
  if (const char* pc = TreesOf(m, &trees)) return pc;

  bool bCsv = b->flags.IsFlagOn(4096) != 0;
  m->set_mail_flag(0);  // these reports never set the mail flag
  if (const char* pc = m->open_report(b, "tree")) return pc;
  std::string strPath = m->report_path();
  if (const char* pc = m->start_report(strPath.c_str())) return pc;
  if (bCsv) {
    if (const char* pc = m->open_csv(strPath.c_str())) return pc;
  }

  ObjectHeader(m, "Directory Tree Report");
  char acHead[256];
  const char* const kHead1[] = {"Total", "Total", "Branch", "Branch", "", ""};
  const char* const kHead2[] = {"Files", "Size Kb", "Files", "Size Kb", "Owner", "Directory"};
  for (const char* const* h : {kHead1, kHead2}) {
    std::snprintf(acHead, sizeof acHead, "%8s | %8s | %8s | %8s | %-20s | %-64s", h[0], h[1], h[2],
                  h[3], h[4], h[5]);
    m->add_header_line(3, acHead);
  }
  if (bCsv) {
    for (const char* const* h : {kHead1, kHead2}) {
      std::snprintf(acHead, sizeof acHead, "\"%s\",\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"", h[0], h[1],
                    h[2], h[3], h[4], h[5]);
      if (const char* pc = m->write_csv_line(acHead)) return pc;
    }
  }
  PendingHeadText(m, b);

  visited_list clVisited(m);
  if (!clVisited.made()) return kNoVisitedList;
  subtree_totals report;
  tree_run r{m, bCsv, blk.parameter, nullptr, {}, {}};
  for (kstructure_mgr* pclTree : trees) {
    r.tree = pclTree;
    r.totals.clear();
    r.on_path.clear();
    if (const char* pc = SumTree(pclTree, &r.totals)) return pc;
    subtree_totals t = TotalsOf(r.totals, pclTree->_uiRootId);
    report.entries += t.entries;
    report.kb += t.kb;
    report.dirs += t.dirs;
    report.unread += t.unread;
    if (const char* pc = TreeWalk(r, pclTree->_uiRootId, 0)) return pc;
  }
  if (const char* pc = m->write_separator('_')) return pc;
  char acTotals[160];
  std::snprintf(acTotals, sizeof acTotals, "%8llu-file%s %8llu-Kb %8llu-dir%s",
                static_cast<unsigned long long>(report.entries), report.entries == 1 ? "" : "s",
                static_cast<unsigned long long>(report.kb),
                static_cast<unsigned long long>(report.dirs), report.dirs == 1 ? "" : "s");
  if (const char* pc = m->write_line(acTotals, false)) return pc;
  if (const std::string strNote = UnreadNote(report.unread); !strNote.empty()) {
    if (const char* pc = m->write_line(strNote.c_str(), false)) return pc;
  }
  if (const char* pc = m->close_report()) return pc;
  return nullptr;
}

}  // namespace hc
