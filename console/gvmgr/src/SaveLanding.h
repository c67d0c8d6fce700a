// Where a console save of a quota record landed when the folder read was
// renamed meanwhile: every place that saves a quota (the list's entry
// sheet, the monitor's edit, the New/Modify Object dialog) asks here and
// says it with the same texts.
#pragma once

#include <cstdint>
#include <string>

namespace gv {
class GVCli;
}

namespace gvmgr {

enum class SaveLanding {
  kAsRead,            // saved at the name read, or failed for another reason
  kSavedElsewhere,    // saved to the record read, whose folder has another name now
  kRefusedElsewhere,  // refused: the name read holds another quota now
};

// A save of the quota record recordId read at device/path for owner
// ("" for the Default entry) answered saveResult: tells apart a save that
// went to the record under its folder's present name (the name read holds
// another record, or none, now) and one refused because the name read
// holds another quota. A record not read (id 0) lands as read.
SaveLanding LandingOfSave(gv::GVCli* cli, uint32_t saveResult, const char* device, const char* path,
                          const std::string& owner, uint32_t recordId);

// The present name of the quota record recordId read by its id; empty
// when it cannot be read.
std::string PresentObjectName(gv::GVCli* cli, uint32_t recordId);

// The box's text for a save that landed elsewhere: names the folder's
// present name when known (now), else what happened to the name read.
std::string QuotaElsewhereText(const std::string& computer, const std::string& object, const std::string& now,
                               bool saved);

}  // namespace gvmgr
