// The property sheet of one quota entry (being built).
#include "PropertySheets.h"

namespace gvmgr {

int ShowEntryPropertySheet(QWidget* parent, const std::string&, gv::GravonelDbRec*, gv::GVCli*,
                           uint64_t) {
  return DialogNotAvailable("The quota entry's property sheet", parent);
}

}  // namespace gvmgr
