// CGVConfigDoc: the document of the Configure window. Opening it connects
// every computer of the application's computer list (and the local computer
// when Connect Locally is on), reads each computer's quota records into the
// object store and keeps one GVCli per answering computer in the connection
// map, keyed by the upper-cased computer name. Closing it drops the store and
// every connection. GUI thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "gv/GVCli.h"
#include "ui/DocView.h"

class ObjStore;

namespace gvmgr {

class CObjTreeView;

class CGVConfigDoc : public ui::Document {
 public:
  CGVConfigDoc();
  ~CGVConfigDoc() override;

  bool OnNewDocument() override;
  void OnCloseDocument() override;
  void SetTitle(const std::string& proposed) override;

  // The connection of a computer (any case), or nullptr.
  gv::GVCli* Connection(const std::string& computer) const;

  ObjStore* objStore = nullptr;
  CObjTreeView* treeView = nullptr;
  void* listView = nullptr;  // the list view of the Configure window
  std::map<std::string, std::unique_ptr<gv::GVCli>> connections;

  // Loads one computer into the store; true when it answered. `silent`
  // keeps a failure's message back.
  bool LoadComputer(const std::string& computer, bool silent, bool* out_of_memory);

  static std::string Upper(const std::string& text);
};

}  // namespace gvmgr
