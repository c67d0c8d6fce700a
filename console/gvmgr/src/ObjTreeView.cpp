// The tree of the Configure window.
#include "ObjTreeView.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ConfigDoc.h"
#include "console/ObjStore.h"
#include "hc/list_mgr.h"

namespace gvmgr {
namespace {

// The children of a node as (id, node) pairs, in the order they were added.
std::vector<std::pair<uint32_t, ObjNode*>> Children(ObjStore* store, uint32_t id) {
  std::vector<std::pair<uint32_t, ObjNode*>> out;
  hc::list_mgr* list = nullptr;
  store->GetChildren(&list, id);
  if (!list) return out;
  uint32_t key = 0;
  void* data = nullptr;
  for (list->first(); list->currentkey(&key, &data) == nullptr && data; list->next()) {
    out.push_back({key, static_cast<ObjNode*>(data)});
    data = nullptr;
  }
  delete list;
  return out;
}

}  // namespace

CObjTreeView::CObjTreeView(ui::Document* document, QWidget* parent) : ui::View(document, parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tree_ = new QTreeWidget(this);
  tree_->setObjectName("objectTree");
  tree_->setHeaderHidden(true);
  layout->addWidget(tree_);
  if (auto* doc = dynamic_cast<CGVConfigDoc*>(document)) doc->treeView = this;
}

CObjTreeView::~CObjTreeView() {
  if (auto* doc = dynamic_cast<CGVConfigDoc*>(GetDocument()))
    if (doc->treeView == this) doc->treeView = nullptr;
}

static void Fill(CObjTreeView* view, QTreeWidget* tree_) {
  tree_->clear();
  auto* doc = dynamic_cast<CGVConfigDoc*>(view->GetDocument());
  if (!doc || !doc->objStore) return;
  auto* root = new QTreeWidgetItem(tree_, QStringList("Objects"));
  root->setData(0, Qt::UserRole, 1u);
  for (auto& [computer_id, computer] : Children(doc->objStore, 1)) {
    auto* item = new QTreeWidgetItem(root, QStringList(QString::fromUtf8(computer->GetComputer())));
    item->setData(0, Qt::UserRole, computer_id);
    for (auto& [object_id, object] : Children(doc->objStore, computer_id)) {
      auto* child = new QTreeWidgetItem(item, QStringList(QString::fromUtf8(object->GetObject())));
      child->setData(0, Qt::UserRole, object_id);
    }
  }
  tree_->expandAll();
}

void CObjTreeView::OnInitialUpdate() { Fill(this, tree_); }

void CObjTreeView::OnUpdate(ui::View*, uint32_t) { Fill(this, tree_); }

}  // namespace gvmgr

namespace gvmgr {
void CObjTreeView::timerEvent(QTimerEvent*) {}
}  // namespace gvmgr
