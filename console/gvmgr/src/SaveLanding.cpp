#include "SaveLanding.h"

#include <cstring>
#include <memory>
#include <new>

#include "ObjTreeView.h"
#include "Resources.h"
#include "ServerReach.h"
#include "ViewStrings.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "gv/GravonelDbRec.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

// The server's answers a save tells apart: an object or entry it does not
// hold, and a save at a name whose folder holds another quota's record now.
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kRecordIdDiffers = 52;

}  // namespace

SaveLanding LandingOfSave(gv::GVCli* cli, uint32_t saveResult, const char* device, const char* path,
                          const std::string& owner, uint32_t recordId) {
  if (!cli || recordId == 0) return SaveLanding::kAsRead;
  if (saveResult == kRecordIdDiffers) return SaveLanding::kRefusedElsewhere;
  if (saveResult != 0) return SaveLanding::kAsRead;
  // A save goes to the quota's record wherever its folder is named now: the
  // name read holding another record (or none) since says it went elsewhere.
  auto now = std::unique_ptr<gv::GravonelDbRec>(new (std::nothrow) gv::GravonelDbRec());
  if (!now) return SaveLanding::kAsRead;
  uint32_t read = cli->Get(now.get(), device, path, owner.c_str(), 0);
  cli->EndContext();
  if ((read == 0 && now->GetRecordId() != recordId) || (read == kNotFound && !ServerUnreachable(cli, read)))
    return SaveLanding::kSavedElsewhere;
  return SaveLanding::kAsRead;
}

std::string PresentObjectName(gv::GVCli* cli, uint32_t recordId) {
  auto now = std::unique_ptr<gv::GravonelDbRec>(new (std::nothrow) gv::GravonelDbRec());
  if (!cli || !now || recordId == 0 || cli->GetById(now.get(), recordId) != 0) return {};
  const char* name = now->GetMappedName();
  return std::string(name, strnlen(name, gv::GravonelBaseDbRec::kMappedNameSize));
}

std::string QuotaElsewhereText(const std::string& computer, const std::string& object, const std::string& now,
                               bool saved) {
  EnsureViewStrings();
  std::string name = UpperText(computer);
  if (!now.empty())
    return ui::Format(Str(saved ? IDS_SAVED_AT : IDS_NOT_SAVED_NOW_AT).c_str(), object.c_str(), name.c_str(),
                      now.c_str());
  return ui::Format(Str(saved ? IDS_SAVED_ELSEWHERE : IDS_NOT_SAVED_GONE).c_str(), object.c_str(), name.c_str());
}

}  // namespace gvmgr
