// CGVConfigDoc: the document of the Configure window. Opening it connects
// every computer of the application's computer list (and the local computer
// when Connect Locally is on), reads each computer's quota records into the
// object store and keeps one GVCli per answering computer in the connection
// map, keyed by the upper-cased computer name. Closing it drops the store and
// every connection. GUI thread only.
#pragma once

#include <map>
#include <memory>
#include <set>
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

  // What the console read from each computer's present session. MarkLoaded
  // notes the session count of the computer's connection (GVCli::Sessions)
  // after its objects were read whole; SessionRemade is true when the
  // connection was made again since (the server restarted, or ended the
  // session), so the objects shown may no longer be the server's.
  void MarkLoaded(const std::string& computer);
  bool SessionRemade(const std::string& computer) const;

  // The quota record ids of each object of a computer, as far as the
  // console read them with their ids (a reload, an entry saved elsewhere):
  // a quota is its record wherever its folder is named. Keys are
  // "COMPUTER\OBJECT", upper-cased.
  std::set<uint32_t> RecordIdsOf(const std::string& computer, const std::string& object) const;
  void AddRecordId(const std::string& computer, const std::string& object, uint32_t id);
  // Moves an object's ids to its new name; drops an object's, or every
  // object's of a computer (object empty).
  void RenameRecordIds(const std::string& computer, const std::string& from, const std::string& to);
  void ForgetRecordIds(const std::string& computer, const std::string& object = std::string());
  // The object of computer that holds any of ids now; empty when none.
  std::string ObjectHolding(const std::string& computer, const std::set<uint32_t>& ids) const;

 private:
  static std::string IdKey(const std::string& computer, const std::string& object);
  std::map<std::string, uint64_t> loadedSessions_;
  std::map<std::string, std::set<uint32_t>> recordIds_;
};

}  // namespace gvmgr
