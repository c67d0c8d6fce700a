// The tree of the Configure window: the root "Objects", the connected
// computers and their quota objects, read from the document's object store
// by node id. GUI thread only.
#pragma once

#include <cstdint>

#include "ui/DocView.h"

class QTreeWidget;

namespace gvmgr {

class CGVConfigDoc;

class CObjTreeView : public ui::View {
  Q_OBJECT
 public:
  CObjTreeView(ui::Document* document, QWidget* parent);
  ~CObjTreeView() override;
  void OnInitialUpdate() override;
  void OnUpdate(ui::View* sender, uint32_t hint) override;
  QTreeWidget* Tree() const { return tree_; }

 private:
  void Fill();
  QTreeWidget* tree_;
};

}  // namespace gvmgr
