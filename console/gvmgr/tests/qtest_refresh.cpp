// The state-change refresh in process, offscreen, against a quota server of
// the test on the real pipe that hands out the changes other clients made
// and answers the reads that follow: a quiet tick rewrites the computer
// list; a computer without a connection is named and dropped; deleted,
// saved and renamed objects and entries with the selection rules (the only
// entry of the selected object gone leaves the root selected; two renames
// in one tick each get their own entries; a saved entry that cannot be
// read is skipped; a rename that cannot be read says so); a change of any
// code shows a selected computer again; changes the tree cannot place and a
// session made again read the computer whole; an outage is said once; a
// delete of an object already gone says what became of it; a save after a
// rename says where it went.
#include <QCoreApplication>
#include <QTest>
#include <QTreeWidget>

#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "ConfigDoc.h"
#include "GVMgrTestKit.h"
#include "ObjListView.h"
#include "MonitorDoc.h"
#include "MonitorView.h"
#include "NewObjectDlg.h"
#include "ObjTreeView.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "TestQuotaServer.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "gvtest/TempDir.h"
#include "hc/list_mgr.h"
#include "ui/Prompt.h"

using namespace gvmgr;
using gvmgrtest::TestQuotaServer;

namespace {

constexpr char kDevice[] = "\\Device\\Harddisk0\\Partition1";

// A base record of an entry of "C:\x" (owner "" for the general entry).
gv::GravonelBaseDbRec Record(const std::string& object, const std::string& owner, uint64_t limit) {
  gv::GravonelBaseDbRec r;
  r.Clear();
  r.SetObjectName(kDevice, object.substr(2).c_str());
  r.SetFileOwner(owner.empty() ? nullptr : owner.c_str());
  std::strncpy(r.GetMappedName(), object.c_str(), 99);
  r.SetPermQuota(limit);
  return r;
}

// What the server of the test knows: each object's entries and the changes
// waiting for the console.
class World {
 public:
  struct Entry {
    std::string owner;
    uint64_t limit;
    uint32_t id = 0;  // the record id the machine-wide walk gives
  };
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseElsewhere_ = false;
    objects_.clear();
    walked_.clear();
    changes_.clear();
    walk_ = 0;
  }
  void Set(const std::string& object, std::vector<Entry> entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_[object] = std::move(entries);
  }
  void Remove(const std::string& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.erase(object);
  }
  void Change(uint32_t code, const std::string& object, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    gv::GVServerCommunicationStateChangedRec c;
    std::strncpy(c._acObject, object.c_str(), sizeof c._acObject - 1);
    std::strncpy(c._acText, text.c_str(), sizeof c._acText - 1);
    c._uiChange = code;
    changes_.push_back(c);
  }

  void RefuseSavesElsewhere() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseElsewhere_ = true;
  }
  uint64_t Limit(const std::string& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(object);
    return it == objects_.end() || it->second.empty() ? 0 : it->second.front().limit;
  }
  std::vector<TestQuotaServer::Bytes> Answer(uint32_t code, const TestQuotaServer::Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TestQuotaServer::Bytes> out;
    switch (code) {
      case gv::EndContext:
        walked_.clear();
        walk_ = 0;
        break;
      case gv::GVGet__1: {  // the next entry of the machine-wide walk, with its record id
        gv::GVServerCommunicationDbRec reply;
        reply._uiStatus = gv::kGVStatusNoMoreItems;
        if (const Entry* e = NextOfWalk(&reply._clRecord)) {
          reply._clRecord.SetRecordId(e->id);
          reply._uiStatus = 0;
        }
        out.push_back(TestQuotaServer::Message(reply));
        break;
      }
      case gv::GVGet__2: {  // the next entry of the monitor's walk
        gv::GVServerCommunicationBaseDbRec reply;
        reply._uiStatus = NextOfWalk(&reply._clRecord) ? 0 : gv::kGVStatusNoMoreItems;
        out.push_back(TestQuotaServer::Message(reply));
        break;
      }
      case gv::GVParseObject: {  // every name is a folder of an NTFS volume
        gv::GVServerCommunicationBaseDbRec reply;
        reply._uiCode = code;
        out.push_back(TestQuotaServer::Message(reply));
        break;
      }
      case gv::GVSave: {  // the record of the id sent takes the limit, wherever its folder is now
        auto body = Body<gv::GVServerCommunicationDbRec>(bytes);
        gv::GVServerCommunicationSaveRetRec reply;
        reply._uiStatus = 2;
        // A server that refuses a save at a name holding another record.
        std::string at = std::string("C:") + (body._clRecord.GetObjectName() + std::strlen(kDevice));
        for (const Entry& e : Find(at))
          if (refuseElsewhere_ && e.id != body._clRecord.GetRecordId() &&
              strcasecmp(e.owner.c_str(), body._clRecord.GetFileOwner()) == 0) {
            reply._uiStatus = 52;
            out.push_back(TestQuotaServer::Message(reply));
            return out;
          }
        for (auto& [object, entries] : objects_)
          for (Entry& e : entries)
            if (e.id != 0 && e.id == body._clRecord.GetRecordId()) {
              e.limit = body._clRecord.GetPermQuota();
              reply._uiStatus = 0;
              reply._uiRecordId = e.id;
            }
        out.push_back(TestQuotaServer::Message(reply));
        break;
      }
      case gv::GVGetById: {  // the quota of one record id, under its folder's present name
        gv::GVServerCommunicationBoolRec header;
        std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
        gv::GVServerCommunicationDbRec reply;
        reply._uiStatus = 2;
        for (const auto& [object, entries] : objects_)
          for (const Entry& e : entries)
            if (e.id != 0 && e.id == header._uiValue) {
              static_cast<gv::GravonelBaseDbRec&>(reply._clRecord) = Record(object, e.owner, e.limit);
              reply._clRecord.SetRecordId(e.id);
              reply._uiStatus = 0;
            }
        out.push_back(TestQuotaServer::Message(reply));
        break;
      }
      case gv::GVDelete__1: {  // a whole object: "not found" when the server holds none of that name
        auto body = Body<gv::GVServerCommunicationGenericRec>(bytes);
        std::string object = std::string("C:") + body._acPath;
        bool held = objects_.erase(object) != 0;
        out.push_back(TestQuotaServer::Status(code, held ? 0 : 2));
        break;
      }
      case gv::GVParseDevice: {
        auto body = Body<gv::GVServerCommunicationGenericRec>(bytes);
        gv::GVServerCommunicationGenericRec reply;
        std::string name = body._acPath;
        std::strcpy(reply._acDevice, kDevice);
        std::strncpy(reply._acText, name.size() > 2 ? name.c_str() + 2 : "", sizeof reply._acText - 1);
        out.push_back(TestQuotaServer::Message(reply));
        break;
      }
      case gv::GVStateChanged:
        for (const auto& c : changes_) out.push_back(TestQuotaServer::Message(c));
        changes_.clear();
        {
          gv::GVServerCommunicationStateChangedRec end;
          end._uiStatus = gv::kGVStatusNoMoreItems;
          out.push_back(TestQuotaServer::Message(end));
        }
        break;
      case gv::GVGet__5: {  // one owner's entry
        auto body = Body<gv::GVServerCommunicationGenericRec>(bytes);
        gv::GVServerCommunicationDbRec reply;
        reply._uiStatus = 2;
        std::string object = std::string("C:") + body._acPath;
        for (const Entry& e : Find(object))
          if (strcasecmp(e.owner.c_str(), body._acOwner) == 0) {
            static_cast<gv::GravonelBaseDbRec&>(reply._clRecord) = Record(object, e.owner, e.limit);
            reply._clRecord.SetRecordId(e.id);
            reply._uiStatus = 0;
          }
        out.push_back(TestQuotaServer::Message(reply));
        break;
      }
      case gv::GVGet__4: {  // the next entry of one object
        auto body = Body<gv::GVServerCommunicationBaseDbRec>(bytes);
        std::string path = body._clRecord.GetObjectName() + std::strlen(kDevice);
        std::string object = "C:" + path;
        gv::GVServerCommunicationBaseDbRec reply;
        if (!objects_.count(object)) {
          reply._uiStatus = 2;
        } else {
          size_t& next = walked_[object];
          const auto& entries = objects_[object];
          if (next < entries.size()) {
            reply._clRecord = Record(object, entries[next].owner, entries[next].limit);
            ++next;
          } else {
            reply._uiStatus = gv::kGVStatusNoMoreItems;
            next = 0;
          }
        }
        out.push_back(TestQuotaServer::Message(reply));
        break;
      }
      default:
        out.push_back(TestQuotaServer::Status(code, 1));
        break;
    }
    return out;
  }

 private:
  template <class R>
  static R Body(const TestQuotaServer::Bytes& bytes) {
    R r;
    std::memcpy(static_cast<void*>(&r), bytes.data(), std::min(bytes.size(), sizeof r));
    r.TerminateTexts();
    return r;
  }
  // The next entry of the machine-wide walk, written into record; null (the
  // walk starting again) past the last.
  const Entry* NextOfWalk(gv::GravonelBaseDbRec* record) {
    size_t at = 0;
    for (const auto& [object, entries] : objects_)
      for (const Entry& e : entries)
        if (at++ == walk_) {
          *record = Record(object, e.owner, e.limit);
          ++walk_;
          return &e;
        }
    walk_ = 0;
    return nullptr;
  }
  std::vector<Entry> Find(const std::string& object) {
    auto it = objects_.find(object);
    return it == objects_.end() ? std::vector<Entry>{} : it->second;
  }
  std::mutex mutex_;
  std::map<std::string, std::vector<Entry>> objects_;
  std::map<std::string, size_t> walked_;
  size_t walk_ = 0;
  bool refuseElsewhere_ = false;
  std::vector<gv::GVServerCommunicationStateChangedRec> changes_;
};

std::vector<std::string> Children(QTreeWidgetItem* item) {
  std::vector<std::string> out;
  for (int i = 0; item && i < item->childCount(); ++i) out.push_back(item->child(i)->text(0).toStdString());
  return out;
}

}  // namespace

class GVMgrRefreshTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_{"gvmgrrefresh"};
  std::vector<std::string> boxes_;
  World world_;
  std::unique_ptr<TestQuotaServer> server_;
  std::unique_ptr<gvmgrtest::Console> console_;
  CSplitterFrame* frame_ = nullptr;

  CObjTreeView* Tree() { return frame_->TreePane(); }
  CObjListView* List() { return frame_->ListPane(); }
  ObjStore* Store() { return console_->Doc()->objStore; }
  QTreeWidgetItem* Object(const char* name) { return Tree()->ObjectItem(Tree()->ComputerItem("ALPHA"), name); }
  // The owners of an object's entry nodes in the store, sorted.
  std::vector<std::string> Entries(const char* object) {
    std::vector<std::string> out;
    QTreeWidgetItem* item = Object(object);
    if (!item) return out;
    hc::list_mgr* list = nullptr;
    Store()->GetChildren(&list, CObjTreeView::IdOf(item));
    if (!list) return out;
    void* data = nullptr;
    for (list->first(); list->current(&data) == nullptr && data; list->next()) {
      auto* node = static_cast<ObjNode*>(data);
      out.push_back(node->GetKind() == eDefaultEntryNode ? "Default" : node->GetRecord()->GetFileOwner());
      data = nullptr;
    }
    delete list;
    std::sort(out.begin(), out.end());
    return out;
  }
  void Tick() {
    Tree()->OnTimer(CObjTreeView::kRefreshTimerId);
    QCoreApplication::processEvents();
  }
  // The test's server on the pipe, serving the world (again, after a stop).
  void StartServer(int connections = 1) {
    server_ = std::make_unique<TestQuotaServer>(
        [this](uint32_t code, const TestQuotaServer::Bytes& body) { return world_.Answer(code, body); },
        connections);
    QVERIFY(server_->started());
  }
  void Select(QTreeWidgetItem* item) {
    QVERIFY(item);
    Tree()->SelectItem(item);
    QCoreApplication::processEvents();
  }

  // A Configure window over ALPHA, whose records come from `records`, and
  // ZETA without a connection when asked; ALPHA's connection talks to the
  // test's server.
  void Open(const std::vector<gv::GravonelBaseDbRec>& records, bool zeta = false) {
    console_ = std::make_unique<gvmgrtest::Console>();
    frame_ = console_->Open();
    QVERIFY(frame_);
    auto* list = new hc::list_mgr(1);
    for (const auto& r : records) list->append(new gv::GravonelBaseDbRec(r));
    QVERIFY(Store()->AddComputer("ALPHA", list) == nullptr);
    delete list;
    if (zeta) {
      auto* none = new hc::list_mgr(1);
      QVERIFY(Store()->AddComputer("ZETA", none) == nullptr);
      delete none;
    }
    auto cli = std::make_unique<gv::GVCli>();
    QCOMPARE(cli->Connect("."), 0u);
    console_->Doc()->connections["ALPHA"] = std::move(cli);
    Tree()->BuildTree(Store(), 0, nullptr);
    QCoreApplication::processEvents();
  }

 private slots:
  void initTestCase() {
    std::string error;
    QVERIFY2(gvmgrtest::InitConsoleMachine(dir_.str(), &error), error.c_str());
    LoadStrings();
    GvSetPipeWaitLimit(20000);
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call.text);
      return ui::IDOK;
    });
  }
  void cleanupTestCase() { ui::SetMessageBoxAnswerer(nullptr); }

  void init() {
    boxes_.clear();
    world_.Reset();
    StartServer();
  }
  void cleanup() {
    console_.reset();  // the connection says goodbye to the server
    server_.reset();
  }

  // No change anywhere: the tree stays, the computer list is rewritten
  // from the tree (upper case, tree order); a computer without a
  // connection is named and drops out of the list.
  void aQuietTickRewritesTheComputerList() {
    Open({Record("C:\\a", "", 100)}, true);
    console_->app.computers = "zeta;alpha;beta;";
    Tick();
    QCOMPARE(boxes_, std::vector<std::string>{"Insufficient Memory."});
    QCOMPARE(console_->app.computers, std::string("ALPHA;"));
    QCOMPARE(Children(Tree()->RootItem()), (std::vector<std::string>{"ALPHA", "ZETA"}));
    QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), std::vector<std::string>{"C:\\a"});
    QVERIFY(Tree()->RefreshTimerSet());
    QTRY_COMPARE(server_->codes(), (std::vector<uint32_t>{gv::GVStateChanged, gv::EndContext}));
  }

  // The only entry of the selected object deleted elsewhere: the entry
  // leaves the store, the object stays, the root is selected and the list
  // shows the computers.
  void theOnlyEntryOfTheSelectedObjectGoes() {
    Open({Record("C:\\one", "bob", 100), Record("C:\\two", "", 100), Record("C:\\two", "bob", 50)});
    Select(Object("C:\\one"));
    QCOMPARE(List()->RowCount(), 1);
    world_.Change(6, "C:\\one", "BOB");
    Tick();
    QCOMPARE(Entries("C:\\one"), std::vector<std::string>{});
    QVERIFY(Object("C:\\one"));
    QCOMPARE(Tree()->SelectedItem(), Tree()->RootItem());
    QCOMPARE(List()->ShownKind(), uint32_t(eRootNode));
    // One of two entries of the selected object: it is shown again.
    Select(Object("C:\\two"));
    world_.Change(6, "C:\\two", "bob");
    Tick();
    QCOMPARE(Tree()->SelectedItem(), Object("C:\\two"));
    QCOMPARE(List()->RowCount(), 1);
    QCOMPARE(List()->RowText(0, 0), std::string("Default"));
    QVERIFY(boxes_.empty());
  }

  // Deleted, saved and renamed objects in one tick, the selected object
  // read again and still selected.
  void changesOfOneTickWithTheSelectionRules() {
    Open({Record("C:\\a", "", 100), Record("C:\\a", "bob", 50), Record("C:\\old", "", 100), Record("C:\\r1", "", 1),
          Record("C:\\r2", "", 2)});
    Select(Object("C:\\a"));
    world_.Set("C:\\a", {{"", 100}, {"bob", 77}});
    world_.Set("C:\\new", {{"", 300}});
    world_.Set("C:\\s1", {{"", 1}, {"ann", 11}});
    world_.Set("C:\\s2", {{"", 2}});
    world_.Change(7, "C:\\a", "bob");
    world_.Change(7, "C:\\new", "");
    world_.Change(5, "C:\\old", "");
    world_.Change(5, "C:\\nothere", "");
    world_.Change(8, "C:\\r1", "C:\\s1");
    world_.Change(8, "C:\\r2", "C:\\s2");
    world_.Change(99, "C:\\a", "");
    world_.Change(7, "C:\\unreadable", "bob");
    Tick();
    QCOMPARE(Children(Tree()->ComputerItem("ALPHA")),
             (std::vector<std::string>{"C:\\a", "C:\\new", "C:\\s1", "C:\\s2"}));
    QCOMPARE(Entries("C:\\new"), std::vector<std::string>{"Default"});
    QCOMPARE(Entries("C:\\s1"), (std::vector<std::string>{"Default", "ann"}));
    QCOMPARE(Entries("C:\\s2"), std::vector<std::string>{"Default"});
    QCOMPARE(Entries("C:\\a"), (std::vector<std::string>{"Default", "bob"}));
    QCOMPARE(Tree()->SelectedItem(), Object("C:\\a"));
    QCOMPARE(List()->ShownKind(), uint32_t(eObjectNode));
    QCOMPARE(List()->RowCount(), 2);
    bool updated = false;
    for (int i = 0; i < List()->RowCount(); ++i) {
      ObjNode* node = Store()->Find(List()->RowId(i));
      QVERIFY(node);
      if (node->GetKind() == eOwnerEntryNode) updated = node->GetRecord()->GetPermQuota() == 77;
    }
    QVERIFY(updated);
    QVERIFY(boxes_.empty());

    // The selected object renamed, then deleted.
    Select(Object("C:\\s2"));
    world_.Set("C:\\t2", {{"", 2}});
    world_.Change(8, "C:\\s2", "C:\\t2");
    Tick();
    QCOMPARE(Tree()->SelectedItem(), Object("C:\\t2"));
    QVERIFY(!Object("C:\\s2"));
    world_.Change(5, "C:\\t2", "");
    Tick();
    QCOMPARE(Tree()->SelectedItem(), Tree()->ComputerItem("ALPHA"));
    QCOMPARE(List()->ShownKind(), uint32_t(eComputerNode));
    QCOMPARE(List()->RowCount(), 3);
  }

  // A rename whose new object cannot be read: "Unable to retrieve data
  // from server" names the computer; the old object is gone and no new one
  // is made.
  void aRenameThatCannotBeReadSaysSo() {
    Open({Record("C:\\r", "", 1)});
    world_.Change(8, "C:\\r", "C:\\missing");
    Tick();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0], std::string("Unable to retrieve data from server ALPHA.\nEither GVServer is not running or "
                                    "the GVDriver is not\ninstalled.  Consult the System Administrator."));
    QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), std::vector<std::string>{});
  }

  // Changes that show the tree is not the server's any more read the
  // computer again whole: a rename of an object the tree does not hold,
  // an entry saved whose record the tree holds under another name (by its
  // record id), and changes the server had to drop. Other changes of
  // objects the tree does not hold leave it as it is.
  void aChangeTheTreeCannotPlaceReadsTheComputerAgain_data() {
    QTest::addColumn<uint32_t>("code");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("reads");
    QTest::newRow("rename of an object not held") << 8u << "C:\\gone" << "C:\\x" << true;
    QTest::newRow("entry saved, its record held as another") << 7u << "C:\\x" << "" << true;
    QTest::newRow("changes dropped") << 0u << "" << "" << true;
    QTest::newRow("object deleted, not held") << 5u << "C:\\nothere" << "" << false;
    QTest::newRow("owner deleted, not held") << 6u << "C:\\nothere" << "bob" << false;
  }
  void aChangeTheTreeCannotPlaceReadsTheComputerAgain() {
    QFETCH(uint32_t, code);
    QFETCH(QString, object);
    QFETCH(QString, text);
    QFETCH(bool, reads);
    // The tree holds C:\stale, which the server now calls C:\x (record 7).
    Open({Record("C:\\keep", "", 1), Record("C:\\stale", "", 2)});
    world_.Set("C:\\keep", {{"", 1, 6}});
    world_.Set("C:\\x", {{"", 2, 7}});
    if (code == 7) {
      // The console learnt record 7 under C:\stale (a reading of the whole
      // computer), then the folder was renamed.
      world_.Remove("C:\\x");
      world_.Set("C:\\stale", {{"", 2, 7}});
      world_.Change(0, "", "");
      Tick();
      QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), (std::vector<std::string>{"C:\\keep", "C:\\stale"}));
      world_.Remove("C:\\stale");
      world_.Set("C:\\x", {{"", 2, 7}});
    }
    Select(Object("C:\\stale"));
    world_.Change(code, object.toStdString(), text.toStdString());
    Tick();
    QVERIFY(boxes_.empty());
    if (reads) {
      QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), (std::vector<std::string>{"C:\\keep", "C:\\x"}));
      QCOMPARE(Entries("C:\\x"), std::vector<std::string>{"Default"});
      // The selection follows the quota by its record id where the tree
      // knew it, else it falls back on the computer.
      QCOMPARE(Tree()->SelectedItem(), code == 7 ? Object("C:\\x") : Tree()->ComputerItem("ALPHA"));
    } else {
      QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), (std::vector<std::string>{"C:\\keep", "C:\\stale"}));
      QCOMPARE(Tree()->SelectedItem(), Object("C:\\stale"));
    }
  }

  // The session made again (the server restarted between two ticks): the
  // computer is read again whole, without a word. A server gone at a tick
  // is said once for the outage however many ticks find it gone; the tick
  // that finds it back reads the computer again.
  void aServerRestartReadsTheComputerAgainAndAnOutageIsSaidOnce() {
    Open({Record("C:\\proj", "", 2)});
    world_.Set("C:\\proj", {{"", 2, 9}});
    Tick();  // the first request opens the session
    console_->Doc()->MarkLoaded("ALPHA");
    // A restart between two ticks, a rename meanwhile.
    server_.reset();
    world_.Remove("C:\\proj");
    world_.Set("C:\\proj2", {{"", 2, 9}});
    StartServer();
    Tick();
    QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), std::vector<std::string>{"C:\\proj2"});
    QVERIFY(boxes_.empty());

    // An outage seen by three ticks: one box.
    Select(Object("C:\\proj2"));
    server_.reset();
    for (int i = 0; i < 3; ++i) Tick();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0], std::string("Unable to retrieve data from server ALPHA.\nEither GVServer is not running or "
                                    "the GVDriver is not\ninstalled.  Consult the System Administrator."));
    QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), std::vector<std::string>{"C:\\proj2"});
    // Back, after another rename: read again, the selection kept on the
    // quota by its record id.
    world_.Remove("C:\\proj2");
    world_.Set("C:\\proj3", {{"", 2, 9}});
    StartServer();
    Tick();
    QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), std::vector<std::string>{"C:\\proj3"});
    QCOMPARE(Tree()->SelectedItem(), Object("C:\\proj3"));
    QCOMPARE(boxes_.size(), size_t(1));
    // A second outage is said again.
    server_.reset();
    Tick();
    Tick();
    QCOMPARE(boxes_.size(), size_t(2));
    StartServer();
  }

  // A delete of an object the server no longer holds deletes nothing and
  // says what became of it: its quota under the folder's new name (found by
  // its record id), or no quota at all; the tree is read again.
  void aDeleteOfAnObjectAlreadyGoneSaysWhatBecameOfIt() {
    Open({Record("C:\\old", "", 2), Record("C:\\gone", "", 3)});
    world_.Set("C:\\old", {{"", 2, 21}});
    world_.Set("C:\\gone", {{"", 3, 22}});
    world_.Change(0, "", "");  // read whole once: the record ids are known
    Tick();
    world_.Remove("C:\\old");
    world_.Set("C:\\new", {{"", 2, 21}});
    world_.Remove("C:\\gone");
    console_->app.confirmDelete = false;
    Select(Object("C:\\old"));
    Tree()->OnObjectDelete();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0], std::string("The quota of C:\\old on ALPHA is now on C:\\new: its folder was renamed "
                                    "meanwhile.  Nothing was deleted; the computer's objects were read again."));
    QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), std::vector<std::string>{"C:\\new"});
    QCOMPARE(Tree()->SelectedItem(), Object("C:\\new"));
    QCOMPARE(Entries("C:\\new"), std::vector<std::string>{"Default"});

    // Gone for good, deleted from the list: said so, nothing else deleted.
    world_.Remove("C:\\new");
    world_.Set("C:\\other", {{"", 4, 23}});
    boxes_.clear();
    Select(Tree()->ComputerItem("ALPHA"));
    QCOMPARE(List()->RowCount(), 1);
    List()->SelectRow(0);
    List()->OnObjectDelete();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0], std::string("Object does not exist.  C:\\new holds no quota on ALPHA any more: its quota "
                                    "was deleted, or its folder renamed, meanwhile.  Nothing was deleted; the "
                                    "computer's objects were read again."));
    QCOMPARE(Children(Tree()->ComputerItem("ALPHA")), std::vector<std::string>{"C:\\other"});
  }

  // A quota's properties saved after its folder was renamed (the names of
  // two quota folders swapped while its sheet was open), from every place
  // that saves one: the save goes to the record read, under the folder's
  // present name (or is refused, the name read holding another quota), and
  // the box names where the quota is now; the other quota keeps its limit.
  void aSaveAfterARenameNamesWhereItWent_data() {
    QTest::addColumn<QString>("through");
    QTest::addColumn<bool>("refused");  // by a server that refuses a save at a name holding another record
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("selected");
    const QString saved("The quota read on C:\\a on %1 was saved on C:\\b: its folder was renamed meanwhile, "
                        "and the quota went with it.");
    const QString refused("Nothing was saved: the quota read on C:\\a on %1 is now on C:\\b (its folder was "
                          "renamed meanwhile), and the name read holds another quota.  Open the quota where it is "
                          "now to change it.");
    // The monitor is of this computer (the test's server is on this machine's pipe).
    for (bool refuse : {false, true}) {
      const QString& box = refuse ? refused : saved;
      const char* how = refuse ? "refused" : "saved";
      QTest::addRow("the list's entry sheet, %s", how) << "sheet" << refuse << box.arg("ALPHA") << true;
      QTest::addRow("the Modify Object dialog, %s", how) << "modify" << refuse << box.arg("ALPHA") << false;
      QTest::addRow("the monitor's edit, %s", how) << "monitor" << refuse << box.arg("CONSOLE") << false;
    }
  }
  void aSaveAfterARenameNamesWhereItWent() {
    QFETCH(QString, through);
    QFETCH(bool, refused);
    QFETCH(QString, box);
    QFETCH(bool, selected);
    Open({Record("C:\\a", "", 100), Record("C:\\b", "", 200)});
    world_.Set("C:\\a", {{"", 100, 30}});
    world_.Set("C:\\b", {{"", 200, 31}});
    if (refused) world_.RefuseSavesElsewhere();
    Select(Object("C:\\a"));
    QCOMPARE(List()->RowCount(), 1);
    SetEntrySheetRunner([this](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*,
                               gvmgr::DeviceCapacity) {
      world_.Set("C:\\a", {{"", 200, 31}});
      world_.Set("C:\\b", {{"", 100, 30}});
      record->SetPermQuota(555);
      return int(ui::IDOK);
    });
    if (through == "sheet") {
      List()->SelectRow(0);
      List()->OnObjectProperties();
    } else if (through == "monitor") {
      // The monitor's poll and its edit each hold a connection of their own.
      console_->Doc()->connections.erase("ALPHA");
      server_.reset();
      StartServer(2);
      auto* doc = static_cast<CMonGridDoc*>(console_->app.monitorTemplate->OpenDocumentFile("\\\\CONSOLE"));
      QVERIFY(doc);
      auto* view = static_cast<CMonGridView*>(doc->Views().front());
      int row = 0;
      for (int r = 1; r <= view->Grid()->rowCount(); ++r)
        if (view->Grid()->Text(r, 2) == "C:\\a") row = r;
      QVERIFY(row != 0);
      view->EditRow(row);
      console_->app.monitorTemplate->CloseDocument(doc);
    } else {
      CNewObjectDlg d(Store(), {List()->RowId(0)});
      d.SetComputer("ALPHA");
      d.SetClient(console_->Doc()->connections["ALPHA"].get());
      QVERIFY(d.Start());
      boxes_.clear();  // ALPHA's accounts cannot be listed here: not what is tested
      d.SelectedList()->setCurrentRow(0);
      d.SelectedList()->item(0)->setSelected(true);
      d.OnProperties();
      QVERIFY(d.OnOK());
    }
    SetEntrySheetRunner(nullptr);
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(QString::fromStdString(boxes_[0]), box);
    QCOMPARE(world_.Limit("C:\\b"), uint64_t(refused ? 100 : 555));
    QCOMPARE(world_.Limit("C:\\a"), uint64_t(200));
    if (selected) QCOMPARE(Tree()->SelectedItem(), Object("C:\\b"));
  }

  // A change of any code shows a selected computer again: the list is
  // filled anew (here it shows an object the store gained meanwhile).
  void aSelectedComputerIsShownAgainAfterAnyChange() {
    Open({Record("C:\\a", "", 1)});
    Select(Tree()->ComputerItem("ALPHA"));
    QCOMPARE(List()->RowCount(), 1);
    auto* node = new ObjNode();
    node->SetKind(eObjectNode);
    node->SetComputer("ALPHA");
    node->SetObject("C:\\b");
    QVERIFY(Store()->AddNode(CObjTreeView::IdOf(Tree()->ComputerItem("ALPHA")), node) != 0);
    Tick();
    QCOMPARE(List()->RowCount(), 1);
    world_.Change(42, "", "");
    Tick();
    QCOMPARE(Tree()->SelectedItem(), Tree()->ComputerItem("ALPHA"));
    QCOMPARE(List()->RowCount(), 2);
  }
};

QTEST_MAIN(GVMgrRefreshTest)
#include "qtest_refresh.moc"
