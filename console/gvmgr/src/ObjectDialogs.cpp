// The New and Modify Object dialog (being built).
#include "PropertySheets.h"

namespace gvmgr {

int ShowNewObjectDialog(const ObjectDialogRequest& request,
                        std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>*) {
  return DialogNotAvailable("The New Object dialog", request.parent);
}

int ShowModifyObjectDialog(const ObjectDialogRequest& request,
                           std::vector<std::unique_ptr<gv::GravonelBaseDbRec>>*) {
  return DialogNotAvailable("The Modify Object dialog", request.parent);
}

}  // namespace gvmgr
