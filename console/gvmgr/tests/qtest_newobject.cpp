// The New and Modify Object dialog against a quota server of the test on
// this computer's request pipe: the accounts of this computer, the
// selected entries with their settings, and Save (the requests in order,
// the records saved and handed back, the refusals that keep the dialog
// open), the buttons following the control in use, the Quota page in
// template mode for several objects, the images both lists draw, and the
// account cache of long account lists.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "ByteCount.h"
#include "EntrySheet.h"
#include "GVMgrApp.h"
#include "GVMgrTestKit.h"
#include "MonitorView.h"
#include "NewObjectDlg.h"
#include "PropertySheets.h"
#include "Resources.h"
#include "TestQuotaServer.h"
#include "console/ErrorText.h"
#include "console/ObjStore.h"
#include "gv/GVCli.h"
#include "gv/GravonelBaseDbRec.h"
#include "gvtest/TempDir.h"
#include "hc/list_mgr.h"
#include "ui/Prompt.h"

using namespace gvmgr;
using Rec = gv::GravonelBaseDbRec;
using Server = gvmgrtest::TestQuotaServer;

namespace {

std::string ErrorTextOfCode(uint32_t code) {
  char text[1024] = "";
  GetErrorText(code, text, sizeof text);
  return text;
}

// What the server of a test was asked to save.
struct SavedOnServer {
  std::string owner, object;
  uint32_t attributes;
  uint64_t perm;
  uint32_t id;
};

// A quota server of the test: objects lie on one NTFS volume (or FAT),
// saves get ids from 100 on, owner deletes answer `deleteStatus(owner)`,
// scans succeed.
struct FakeServer {
  bool fat = false;
  std::string hangUpAtDeleteOf;  // the owner whose delete stops the server
  std::function<uint32_t(const std::string&)> deleteStatus = [](const std::string&) { return 0u; };
  std::vector<SavedOnServer> saves;
  std::vector<std::string> deletes;
  std::vector<std::string> parsed;  // the names the name check sent
  // Owner -> the record id the server holds for it (Get of one owner);
  // others are not found (2).
  std::map<std::string, uint32_t> stored;
  uint32_t nextId = 100;
  Server server{[this](uint32_t code, const Server::Bytes& bytes) { return Answer(code, bytes); }};

  std::vector<Server::Bytes> Answer(uint32_t code, const Server::Bytes& bytes) {
    std::vector<Server::Bytes> out;
    if (code == gv::GVParseObject) {
      gv::GVServerCommunicationParseRec body;
      std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
      body._acName[sizeof body._acName - 1] = 0;
      parsed.push_back(body._acName);
      gv::GVServerCommunicationBaseDbRec reply;
      reply._uiCode = code;
      // As the real server: a name that names no file is refused.
      reply._uiStatus = body._acName[0] ? 0 : ERROR_INVALID_NAME;
      reply._uiValue = fat ? 1 : 0;
      reply._clRecord.SetPermQuota(uint64_t(1) << 32);
      out.push_back(Server::Message(reply));
    } else if (code == gv::GVParseDevice) {
      gv::GVServerCommunicationGenericRec body, reply;
      std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
      std::strcpy(reply._acDevice, "\\Device\\HarddiskVolume1");
      std::strncpy(reply._acText, body._acPath + 2, sizeof reply._acText - 1);
      out.push_back(Server::Message(reply));
    } else if (code == gv::GVSave) {
      gv::GVServerCommunicationDbRec body;
      std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
      saves.push_back({body._clRecord.GetFileOwner(), body._clRecord.GetObjectName(),
                       body._clRecord.GetAttributes(), body._clRecord.GetPermQuota(),
                       body._clRecord.GetRecordId()});
      gv::GVServerCommunicationSaveRetRec reply;
      reply._uiCode = code;
      reply._uiStatus = 0;
      reply._uiRecordId = nextId++;
      reply._uiAttributes = body._clRecord.GetAttributes();
      out.push_back(Server::Message(reply));
    } else if (code == gv::GVDelete__2) {
      gv::GVServerCommunicationGenericRec body;
      std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
      deletes.push_back(body._acOwner);
      out.push_back(body._acOwner == hangUpAtDeleteOf ? Server::HangUp()
                                                      : Server::Status(code, deleteStatus(body._acOwner)));
    } else if (code == gv::GVGet__5) {
      gv::GVServerCommunicationGenericRec body;
      std::memcpy(&body, bytes.data(), std::min(bytes.size(), sizeof body));
      gv::GVServerCommunicationDbRec reply;
      reply._uiCode = code;
      auto found = stored.find(body._acOwner);
      reply._uiStatus = found == stored.end() ? 2 : 0;
      if (found != stored.end()) {
        reply._clRecord.SetRecordId(found->second);
        reply._clRecord.SetFileOwner(body._acOwner);
      }
      out.push_back(Server::Message(reply));
    } else if (code == gv::GVScan) {
      out.push_back(Server::Status(code, 0));
    }
    return out;
  }
  std::vector<uint32_t> CodesFrom(size_t start) {
    std::vector<uint32_t> all = server.codes();
    return std::vector<uint32_t>(all.begin() + std::min(start, all.size()), all.end());
  }
};

// Users of a test for the account cache: `g_users` of them, paged as asked.
DWORD g_users = 0;
int g_displayCalls = 0;
NET_API_STATUS FakeDisplayInformation(LPCSTR, DWORD level, DWORD index, DWORD requested, DWORD, LPDWORD count,
                                      LPVOID* buffer) {
  ++g_displayCalls;
  DWORD total = level == 1 ? g_users : 0;
  DWORD n = index < total ? std::min(requested, total - index) : 0;
  size_t bytes = n * (sizeof(NET_DISPLAY_USER) + 16) + 1;
  char* block = static_cast<char*>(std::calloc(1, bytes));
  auto* users = reinterpret_cast<NET_DISPLAY_USER*>(block);
  char* names = block + n * sizeof(NET_DISPLAY_USER);
  for (DWORD i = 0; i < n; ++i) {
    char* name = names + i * 16;
    std::snprintf(name, 16, "u%05u", unsigned(index + i));
    users[i].usri1_name = name;
    users[i].usri1_next_index = index + i + 1;
  }
  *count = n;
  *buffer = block;
  return index + n < total ? ERROR_MORE_DATA : NERR_Success;
}

// One object C:\t of this computer in `store` with an entry per owner (null:
// the general entry) carrying its attributes, each with a limit of 1000;
// the ids of its entries.
std::vector<uint32_t> StoreEntries(ObjStore& store, const std::vector<std::pair<const char*, uint32_t>>& entries) {
  store.CreateRoot();
  hc::list_mgr list(1);
  for (auto [owner, attributes] : entries) {
    auto* r = new Rec();
    std::snprintf(r->_acMappedName, sizeof r->_acMappedName, "%s", "C:\\t");
    r->SetObjectName("\\Device\\HarddiskVolume1", "\\t");
    r->SetPermQuota(1000);
    r->TurnAttributeOn(attributes);
    if (owner)
      r->SetFileOwner(owner);
    else
      r->TurnAttributeOn(Rec::eNoFileOwner);
    list.append(r);
  }
  store.AddComputer("CONSOLE", &list);
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < store.NextId(); ++id)
    if (ObjNode* n = store.Find(id); n && n->GetRecord()) ids.push_back(id);
  return ids;
}

std::vector<uint32_t> StoreObject(ObjStore& store, const std::vector<const char*>& owners) {
  std::vector<std::pair<const char*, uint32_t>> entries;
  for (const char* owner : owners) entries.emplace_back(owner, 0u);
  return StoreEntries(store, entries);
}

// The picture an item draws, comparable pixel by pixel.
QImage Picture(const QIcon& icon) { return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32); }
QImage Picture(OwnerIcon icon) { return OwnerIconPixmap(icon).toImage().convertToFormat(QImage::Format_ARGB32); }

}  // namespace

class GVMgrNewObjectTest : public QObject {
  Q_OBJECT
  gvtest::TempDir dir_{"gvmgrnewobj"};
  std::unique_ptr<CGVMgrApp> app_;
  std::vector<ui::MessageBoxCall> boxes_;
  int answer_ = ui::IDYES;

  // Selects the accounts of these names in the dialog's account list.
  static void SelectAccounts(CNewObjectDlg& d, const std::vector<std::string>& names) {
    d.AccountList()->clearSelection();
    for (const std::string& n : names) {
      auto found = d.AccountList()->findItems(QString::fromStdString(n), Qt::MatchFixedString);
      QVERIFY2(!found.isEmpty(), n.c_str());
      found[0]->setSelected(true);
    }
  }
  // Starts d on cli with the Default entry given a 4096-byte quota through
  // its sheet (the object C:\X); true when the entry holds those settings.
  static bool StartWithDefaultSettings(CNewObjectDlg& d, gv::GVCli& cli) {
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    if (!d.Start()) return false;
    SelectAccounts(d, {"Default"});
    d.OnAdd();
    SetEntrySheetRunner([](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*, gvmgr::DeviceCapacity) {
      record->SetPermQuota(4096);
      return ui::IDOK;
    });
    d.NameEdit()->setText("C:\\X");
    SelectEntry(d, "Default");
    d.OnProperties();
    return d.Entry("Default") && d.Entry("Default")->editedRecord;
  }

  static void SelectEntry(CNewObjectDlg& d, const std::string& name) {
    d.SelectedList()->clearSelection();
    auto found = d.SelectedList()->findItems(QString::fromStdString(name), Qt::MatchFixedString);
    QVERIFY2(!found.isEmpty(), name.c_str());
    found[0]->setSelected(true);
  }
  static std::vector<std::string> EntryNames(CNewObjectDlg& d) {
    std::vector<std::string> out;
    for (int i = 0; i < d.SelectedList()->count(); ++i) out.push_back(d.SelectedList()->item(i)->text().toStdString());
    return out;
  }

 private slots:
  void initTestCase() {
    LoadStrings();
    std::string error;
    QVERIFY2(gvmgrtest::InitConsoleMachine(dir_.str(), &error), error.c_str());
    ui::SetMessageBoxAnswerer([this](const ui::MessageBoxCall& call) {
      boxes_.push_back(call);
      return call.type & ui::MB_YESNO ? answer_ : ui::IDOK;
    });
    app_ = std::make_unique<CGVMgrApp>();
  }

  void init() {
    boxes_.clear();
    answer_ = ui::IDYES;
    app_->accountCache.clear();
    SetDisplayInformationCall(nullptr);
    SetObjectDialogChoosers(nullptr, nullptr, nullptr);
    SetEntrySheetRunner(nullptr);
    ui::SetModalAnswerer(nullptr);
  }
  void cleanup() {
    ui::SetModalAnswerer(nullptr);
  }

  void theAccountsOfThisComputerComeSortedWithDefaultFirst() {
    CNewObjectDlg d;
    d.SetComputer("\\\\CONSOLE");
    QVERIFY(d.Start());
    QCOMPARE(d.SourceCombo()->currentText(), QString("\\\\CONSOLE*"));
    QVERIFY(d.AccountList()->count() > 2);
    QCOMPARE(d.AccountList()->item(0)->text(), QString("Default"));
    QCOMPARE(d.AccountList()->item(1)->text(), QString("Administrators"));
    QCOMPARE(d.AccountList()->item(1)->data(Qt::UserRole).toUInt(), uint32_t(kAccountLocalGroup));
    // Users follow, plain (this computer is no domain controller), by name.
    QVERIFY(!d.AccountList()->findItems("root", Qt::MatchFixedString).isEmpty());
    for (int i = 3; i < d.AccountList()->count(); ++i)
      QVERIFY(QString::compare(d.AccountList()->item(i - 1)->text(), d.AccountList()->item(i)->text(),
                               Qt::CaseInsensitive) <= 0);
    QVERIFY(boxes_.empty());
  }

  void theSourceComboTakesWhatTheDomainChooserGives() {
    std::string answer;
    SetObjectDialogChoosers(
        [&](QWidget*, const std::string&, gv::GVCli*, std::string* chosen) {
          *chosen = answer;
          return true;
        },
        nullptr, nullptr);
    CNewObjectDlg d;
    d.SetComputer("CONSOLE");
    QVERIFY(d.Start());
    // The own computer again: nothing happens.
    answer = "\\\\console";
    d.OnSelectDomain();
    QCOMPARE(d.SourceCombo()->count(), 1);
    QVERIFY(boxes_.empty());
    // A domain this computer cannot reach: each kind says why, the list is
    // empty, and the name (upper case) joins the sorted combo, selected.
    answer = "far";
    d.OnSelectDomain();
    QCOMPARE(boxes_.size(), size_t(2));
    QCOMPARE(d.AccountList()->count(), 0);
    QCOMPARE(d.SourceCombo()->count(), 2);
    QCOMPARE(d.SourceCombo()->itemText(1), QString("FAR"));
    QCOMPARE(d.SourceCombo()->currentIndex(), 1);
    // Back to the computer through the combo: its accounts are listed again.
    // (Other tests may add or remove accounts meanwhile, so no count is
    // compared.)
    d.SourceCombo()->setCurrentIndex(0);
    QVERIFY(d.AccountList()->count() > 2);
    QCOMPARE(d.AccountList()->item(0)->text(), QString("Default"));
    QCOMPARE(d.AccountList()->item(1)->text(), QString("Administrators"));
    QVERIFY(!d.AccountList()->findItems("root", Qt::MatchFixedString).isEmpty());
  }

  void newObjectsSaveEveryEntryPerObjectThenScanIt() {
    FakeServer fake;
    QVERIFY(fake.server.started());
    gv::GVCli cli;
    CNewObjectDlg d;
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    SelectAccounts(d, {"Default", "Administrators", "root"});
    d.OnAdd();
    QCOMPARE(EntryNames(d), (std::vector<std::string>{"Default", "Administrators", "root"}));
    // Adding an account already chosen only selects its entry.
    SelectAccounts(d, {"root"});
    d.OnAdd();
    QCOMPARE(d.Entries().size(), size_t(3));
    QCOMPARE(d.SelectedList()->selectedItems().size(), qsizetype(1));
    d.NameEdit()->setText("C:\\DATA;C:\\LOGS");
    // Default and root get settings through their sheets, each captioned
    // with its entry's name.
    std::vector<std::string> captions;
    SetEntrySheetRunner([&captions](QWidget*, const std::string& caption, gv::GravonelDbRec* record, gv::GVCli*,
                                    gvmgr::DeviceCapacity) {
      captions.push_back(caption);
      record->SetPermQuota(caption == "Gravonel - Properties for Default" ? 1 << 30 : 1 << 20);
      record->TurnAttributeOn(Rec::eCreatedByServer | Rec::eOwnerIsGlobalGroup);
      return ui::IDOK;
    });
    SelectEntry(d, "Default");
    d.OnProperties();
    SelectEntry(d, "root");
    d.OnProperties();
    QVERIFY(d.Entry("root")->editedRecord);
    QCOMPARE(captions, (std::vector<std::string>{"Gravonel - Properties for Default", "Gravonel - Properties for root"}));
    // The local group through a template that claims to be a general entry.
    SetObjectDialogChoosers(nullptr, nullptr, [](QWidget*) {
      auto t = std::make_unique<gv::GravonelDbRec>();
      t->SetPermQuota(5000);
      t->TurnAttributeOn(Rec::eNoFileOwner | Rec::eExcludeFromDefaultQuota | Rec::eSendDiskFullError);
      return t;
    });
    SelectEntry(d, "Administrators");
    d.OnTemplates();
    QVERIFY(d.Entry("Administrators")->templateRecord);
    QVERIFY(boxes_.empty());
    size_t start = fake.server.codes().size();
    QVERIFY(d.OnOK());
    QVERIFY(boxes_.empty());
    // One name check for both (same drive) and each name's device and
    // path (does it fit a quota record?), then per object its entries and
    // one scan.
    using namespace gv;
    QCOMPARE(fake.CodesFrom(start),
             (std::vector<uint32_t>{GVParseObject, GVParseDevice, GVParseDevice, GVParseDevice, GVSave, GVSave, GVSave,
                                    GVScan, GVParseDevice, GVSave, GVSave, GVSave, GVScan}));
    QCOMPARE(fake.saves.size(), size_t(6));
    for (int o = 0; o < 2; ++o) {
      std::string object = std::string("\\Device\\HarddiskVolume1") + (o ? "\\LOGS" : "\\DATA");
      const SavedOnServer& def = fake.saves[o * 3];
      const SavedOnServer& group = fake.saves[o * 3 + 1];
      const SavedOnServer& user = fake.saves[o * 3 + 2];
      QCOMPARE(def.object, object);
      QCOMPARE(def.attributes, uint32_t(Rec::eNoFileOwner));
      QCOMPARE(def.perm, uint64_t(1) << 30);
      QCOMPARE(group.owner, std::string("Administrators"));
      QCOMPARE(group.attributes,
               uint32_t(Rec::eOwnerIsLocalGroup | Rec::eExcludeFromDefaultQuota | Rec::eSendDiskFullError));
      QCOMPARE(group.perm, uint64_t(5000));
      // Each object's save starts from the entry's settings, not from the
      // record id the previous object's save returned.
      QCOMPARE(def.id, uint32_t(0));
      QCOMPARE(user.id, uint32_t(0));
      QCOMPARE(user.owner, std::string("root"));
      QCOMPARE(user.attributes, uint32_t(0));
      QCOMPARE(user.object, object);
    }
    // Every record comes back with the id the server gave it.
    std::vector<std::unique_ptr<Rec>> saved = d.TakeSaved();
    QCOMPARE(saved.size(), size_t(6));
    QCOMPARE(std::string(saved[4]->GetFileOwner()), std::string("Administrators"));
    QCOMPARE(static_cast<gv::GravonelBaseDbRec*>(saved[5].get())->GetObjectName(),
             "\\Device\\HarddiskVolume1\\LOGS");
  }

  void aTemplateAsksBeforeTakingDefault() {
    FakeServer fake;
    gv::GVCli cli;
    CNewObjectDlg d;
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    d.NameEdit()->setText("C:\\T");
    SelectAccounts(d, {"Default", "root"});
    d.OnAdd();
    SetEntrySheetRunner([](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*, gvmgr::DeviceCapacity) {
      record->SetPermQuota(4096);
      return ui::IDOK;
    });
    SelectEntry(d, "Default");
    d.OnProperties();
    SetObjectDialogChoosers(nullptr, nullptr, [](QWidget*) {
      auto t = std::make_unique<gv::GravonelDbRec>();
      t->SetPermQuota(7);
      return t;
    });
    SelectEntry(d, "Default");
    d.SelectedList()->findItems("root", Qt::MatchFixedString)[0]->setSelected(true);
    answer_ = ui::IDNO;
    d.OnTemplates();
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, std::string("Do you really want to apply default setting to \"Default\" item?"));
    QVERIFY(d.Entry("Default")->editedRecord);
    QVERIFY(!d.Entry("Default")->templateRecord);
    QVERIFY(d.Entry("root")->templateRecord);
    // Properties on the templated entry shows the template's settings and
    // OK drops the template from it.
    uint64_t shown = 0;
    SetEntrySheetRunner([&](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*, gvmgr::DeviceCapacity) {
      shown = record->GetPermQuota();
      return ui::IDOK;
    });
    SelectEntry(d, "root");
    d.OnProperties();
    QCOMPARE(shown, uint64_t(7));
    QVERIFY(!d.Entry("root")->templateRecord);
    QCOMPARE(d.Entry("root")->editedRecord->GetPermQuota(), uint64_t(7));
  }

  void anEntryWithoutSettingsOrOnFatIsRefusedAndTheDialogStays() {
    FakeServer fake;
    gv::GVCli cli;
    CNewObjectDlg d;
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    d.NameEdit()->setText("C:\\FAT");
    SelectAccounts(d, {"Default", "root"});
    d.OnAdd();
    SetEntrySheetRunner([](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*, gvmgr::DeviceCapacity) {
      record->SetPermQuota(4096);
      return ui::IDOK;
    });
    SelectEntry(d, "Default");
    d.OnProperties();
    // root has no settings: refused by name, selected.
    QVERIFY(!d.OnOK());
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, std::string("PermQuota of root is 0.\nPlease specify a PermQuota."));
    QCOMPARE(d.SelectedList()->selectedItems().size(), qsizetype(1));
    QCOMPARE(d.SelectedList()->selectedItems()[0]->text(), QString("root"));
    // On FAT an owner entry is refused with the exact text, at Properties
    // and at Save; nothing is saved.
    fake.fat = true;
    boxes_.clear();
    d.OnProperties();
    QVERIFY(!d.OnOK());
    const std::string fatText =
        "Object C:\\FAT is a FAT file system.\nUsers are not supported on a FAT file system.\nOnly \"Default\" is "
        "supported.\nPlease remove them and save.";
    QCOMPARE(boxes_.size(), size_t(2));
    QCOMPARE(boxes_[0].text, fatText);
    QCOMPARE(boxes_[1].text, fatText);
    QVERIFY(fake.saves.empty());
    // Default alone passes.
    SelectEntry(d, "root");
    d.OnRemove();
    boxes_.clear();
    QVERIFY(d.OnOK());
    QVERIFY(boxes_.empty());
    QCOMPARE(fake.saves.size(), size_t(1));
    QCOMPARE(fake.saves[0].attributes, uint32_t(Rec::eNoFileOwner));
  }

  // An empty object name (alone, or between two ";") is no name to drop:
  // it goes to the server, whose refusal is shown, and the dialog stays
  // open with nothing saved.
  void anEmptyObjectNameGoesToTheServerAndItsRefusalKeepsTheDialog() {
    struct Case {
      const char* text;
      std::vector<std::string> checked;  // names sent, in order
    };
    const Case cases[] = {
        {"", {""}},
        {";", {""}},
        {"C:\\A;;C:\\B", {"C:\\A", ""}},
    };
    for (const Case& c : cases) {
      boxes_.clear();
      FakeServer fake;
      gv::GVCli cli;
      CNewObjectDlg d;
      QVERIFY(StartWithDefaultSettings(d, cli));
      boxes_.clear();
      d.NameEdit()->setText(c.text);
      fake.parsed.clear();
      QVERIFY2(!d.OnOK(), c.text);
      QCOMPARE(fake.parsed, c.checked);
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(boxes_[0].text, "Object: \n" + ErrorTextOfCode(ERROR_INVALID_NAME));
      QVERIFY(fake.saves.empty());
      QVERIFY(d.TakeSaved().empty());
      // The entry and its settings are still there to save again.
      QVERIFY(d.Entry("Default")->editedRecord);
    }
  }

  // An object whose device name and path do not fit a quota record is
  // refused, naming the bound, before anything is saved (its cut name
  // would be another folder); one that just fits is saved whole. A name too
  // long for any request is refused with the same bound.
  void anObjectNameLongerThanTheRecordHoldsIsRefusedBeforeAnySave() {
    const std::string device = "\\Device\\HarddiskVolume1";  // the fake server's, 23 characters
    const std::string fits = "C:\\" + std::string(75, 'a');     // path of 76
    struct Case {
      std::string text;
      std::string refused;  // the name refused; empty: saved
      std::string why;
    };
    const Case cases[] = {
        {fits + "b", fits + "b",
         "The path is too long: a quota's object name holds at most 99 characters with the volume's device name "
         "(\\Device\\HarddiskVolume1, 23 characters), so at most 76 for the path."},
        {"C:\\ok;" + fits + "b", fits + "b",
         "The path is too long: a quota's object name holds at most 99 characters with the volume's device name "
         "(\\Device\\HarddiskVolume1, 23 characters), so at most 76 for the path."},
        {"C:\\" + std::string(120, 'c'), "C:\\" + std::string(120, 'c'),
         "The path is too long: a quota's object name holds at most 99 characters with the volume's device name."},
        {fits, "", ""},
    };
    for (const Case& c : cases) {
      boxes_.clear();
      FakeServer fake;
      gv::GVCli cli;
      CNewObjectDlg d;
      QVERIFY(StartWithDefaultSettings(d, cli));
      boxes_.clear();
      d.NameEdit()->setText(QString::fromStdString(c.text));
      if (c.refused.empty()) {
        QVERIFY(d.OnOK());
        QVERIFY(boxes_.empty());
        QCOMPARE(fake.saves.size(), size_t(1));
        QCOMPARE(fake.saves[0].object, device + fits.substr(2));
        continue;
      }
      QVERIFY2(!d.OnOK(), c.text.c_str());
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(boxes_[0].text, "Object: " + c.refused + "\n" + c.why);
      QVERIFY(fake.saves.empty());
      QVERIFY(d.TakeSaved().empty());
      QVERIFY(d.Entry("Default")->editedRecord);
    }
  }

  void modifyDeletesRemovedEntriesAndHandsBackOneTheServerKept() {
    FakeServer fake;
    fake.deleteStatus = [](const std::string& owner) { return owner == "DOM\\bob" ? 5u : 0u; };
    gv::GVCli cli;
    ObjStore store;
    std::vector<uint32_t> ids = StoreObject(store, {nullptr, "DOM\\amy", "DOM\\bob", "DOM\\cat"});
    QCOMPARE(ids.size(), size_t(4));
    CNewObjectDlg d(&store, ids);
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    QCOMPARE(d.windowTitle(), QString("Gravonel - Modifying Properties for \\\\CONSOLE\\C:\\t"));
    QVERIFY(d.NameEdit()->isReadOnly());
    QCOMPARE(EntryNames(d), (std::vector<std::string>{"Default", "DOM\\amy", "DOM\\bob", "DOM\\cat"}));
    SelectEntry(d, "DOM\\amy");
    d.SelectedList()->findItems("DOM\\bob", Qt::MatchFixedString)[0]->setSelected(true);
    d.OnRemove();
    QCOMPARE(EntryNames(d), (std::vector<std::string>{"Default", "DOM\\cat"}));
    size_t start = fake.server.codes().size();
    QVERIFY(d.OnOK());
    using namespace gv;
    // The name checked (its device and path too), deletes first, then the
    // object: nothing changed, so no save, no scan.
    QCOMPARE(fake.CodesFrom(start), (std::vector<uint32_t>{GVParseObject, GVParseDevice, GVParseDevice, GVDelete__2,
                                                           GVDelete__2, EndContext, GVParseDevice}));
    QCOMPARE(fake.deletes, (std::vector<std::string>{"DOM\\amy", "DOM\\bob"}));
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].text, "At least one or more error occured. The last error is:\nUser DOM\\bob, Object C:\\t\n" +
                                 ErrorTextOfCode(5) + "\n");
    // Back: the two unchanged entries and the one the server kept.
    std::vector<std::unique_ptr<Rec>> saved = d.TakeSaved();
    QCOMPARE(saved.size(), size_t(3));
    QVERIFY(saved[0]->IsAttributeSet(Rec::eNoFileOwner));
    QCOMPARE(std::string(saved[1]->GetFileOwner()), std::string("DOM\\cat"));
    QCOMPARE(std::string(saved[2]->GetFileOwner()), std::string("DOM\\bob"));
  }

  void aTemplateOnAnExistingEntryIsSavedUnderTheServersId() {
    FakeServer fake;
    fake.stored = {{"DOM\\amy", 77}};
    gv::GVCli cli;
    ObjStore store;
    std::vector<uint32_t> ids = StoreObject(store, {"DOM\\amy", "DOM\\bob"});
    CNewObjectDlg d(&store, ids);
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    SetObjectDialogChoosers(nullptr, nullptr, [](QWidget*) {
      auto t = std::make_unique<gv::GravonelDbRec>();
      t->SetPermQuota(9000);
      t->SetRecordId(5);
      return t;
    });
    SelectEntry(d, "DOM\\amy");
    d.SelectedList()->findItems("DOM\\bob", Qt::MatchFixedString)[0]->setSelected(true);
    d.OnTemplates();
    size_t start = fake.server.codes().size();
    QVERIFY(d.OnOK());
    QVERIFY(boxes_.empty());
    using namespace gv;
    QCOMPARE(fake.CodesFrom(start), (std::vector<uint32_t>{GVParseObject, GVParseDevice, GVParseDevice, EndContext,
                                                           GVParseDevice, GVGet__5, GVSave, GVGet__5, GVSave}));
    // The stored entry keeps its id; one the server does not know keeps the
    // template's. Nothing new: no scan.
    QCOMPARE(fake.saves.size(), size_t(2));
    QCOMPARE(fake.saves[0].owner, std::string("DOM\\amy"));
    QCOMPARE(fake.saves[0].id, uint32_t(77));
    QCOMPARE(fake.saves[0].perm, uint64_t(9000));
    QCOMPARE(fake.saves[1].id, uint32_t(5));
    QCOMPARE(d.TakeSaved().size(), size_t(2));
  }

  // A quota server that stops is named as such, never taken for a missing
  // folder: for an entry's properties, and for a delete, which then is no
  // removal (the entry is handed back to stay in the views).
  void aStoppedServerIsNamedAndItsNotFoundRemovesNothing() {
    const std::string stopped =
        "Unable to retrieve data from server CONSOLE.\nEither GVServer is not running or the GVDriver is not\n"
        "installed.  Consult the System Administrator.";
    {
      auto fake = std::make_unique<FakeServer>();
      gv::GVCli cli;
      CNewObjectDlg d;
      d.SetComputer("CONSOLE");
      d.SetClient(&cli);
      QVERIFY(d.Start());
      SelectAccounts(d, {"Default"});
      d.OnAdd();
      d.NameEdit()->setText("C:\\X");
      SetEntrySheetRunner([](QWidget*, const std::string&, gv::GravonelDbRec*, gv::GVCli*, gvmgr::DeviceCapacity) {
        return int(ui::IDOK);
      });
      fake.reset();  // the server stops
      boxes_.clear();
      SelectEntry(d, "Default");
      d.OnProperties();
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(QString::fromStdString(boxes_[0].text), QString::fromStdString("Object: C:\\X\n" + stopped));
      QVERIFY(!d.Entry("Default")->editedRecord);
    }
    // Modify: the server stops at amy's delete, so bob's finds no server.
    FakeServer fake;
    fake.hangUpAtDeleteOf = "DOM\\amy";
    gv::GVCli cli;
    ObjStore store;
    std::vector<uint32_t> ids = StoreObject(store, {nullptr, "DOM\\amy", "DOM\\bob"});
    CNewObjectDlg d(&store, ids);
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    SelectEntry(d, "DOM\\amy");
    d.SelectedList()->findItems("DOM\\bob", Qt::MatchFixedString)[0]->setSelected(true);
    d.OnRemove();
    boxes_.clear();
    QVERIFY(d.OnOK());
    QCOMPARE(fake.deletes, (std::vector<std::string>{"DOM\\amy"}));
    QVERIFY(!boxes_.empty());
    QVERIFY2(boxes_.back().text.find(stopped) != std::string::npos, boxes_.back().text.c_str());
    // Neither delete is taken for a removal: both entries come back.
    std::vector<std::string> back;
    for (const auto& r : d.TakeSaved())
      if (!r->IsAttributeSet(Rec::eNoFileOwner)) back.push_back(r->GetFileOwner());
    QCOMPARE(back, (std::vector<std::string>{"DOM\\amy", "DOM\\bob"}));
  }

  void aRemovedEntryAddedAgainIsNotDeleted() {
    FakeServer fake;
    gv::GVCli cli;
    ObjStore store;
    std::vector<uint32_t> ids = StoreObject(store, {"root"});
    Rec* r = store.Find(ids[0])->GetRecord();
    CNewObjectDlg d(&store, ids);
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    SelectEntry(d, "root");
    d.OnRemove();
    SelectAccounts(d, {"root"});
    d.OnAdd();
    QCOMPARE(d.Entry("root")->serverRecord, r);
    QVERIFY(d.OnOK());
    QVERIFY(fake.deletes.empty());
    QVERIFY(fake.saves.empty());
    QCOMPARE(d.TakeSaved().size(), size_t(1));
  }

  void theAccountCacheTakesListsOfMoreThanAThousand() {
    SetDisplayInformationCall(&FakeDisplayInformation);
    g_users = 0;
    size_t others;
    {
      CNewObjectDlg d;
      d.SetComputer("CONSOLE");
      QVERIFY(d.Start());
      others = size_t(d.AccountList()->count());  // local groups and Default
    }
    // 1,000 accounts: collected, not cached.
    g_users = DWORD(1000 - others);
    {
      CNewObjectDlg d;
      d.SetComputer("CONSOLE");
      QVERIFY(d.Start());
      QCOMPARE(size_t(d.AccountList()->count()), size_t(1000));
      QVERIFY(app_->accountCache.empty());
    }
    // 1,001: cached under the source text, in the list's order.
    g_users = DWORD(1001 - others);
    {
      CNewObjectDlg d;
      d.SetComputer("CONSOLE");
      QVERIFY(d.Start());
      QCOMPARE(size_t(d.AccountList()->count()), size_t(1001));
      QCOMPARE(app_->accountCache.count("\\\\CONSOLE"), size_t(1));
      const auto& cached = app_->accountCache["\\\\CONSOLE"];
      QCOMPARE(cached.size(), size_t(1001));
      QCOMPARE(cached.front().name, std::string("Default"));
      QCOMPARE(cached.back().name, d.AccountList()->item(1000)->text().toStdString());
    }
    // A later dialog shows the cached list without asking the network.
    g_displayCalls = 0;
    g_users = 3;
    {
      CNewObjectDlg d;
      d.SetComputer("CONSOLE");
      QVERIFY(d.Start());
      QCOMPARE(d.AccountList()->count(), 1001);
      QCOMPARE(g_displayCalls, 0);
    }
    // The key is the exact text: another case is collected again.
    {
      CNewObjectDlg d;
      d.SetComputer("console");
      QVERIFY(d.Start());
      QCOMPARE(d.AccountList()->count(), int(3 + others));
      QVERIFY(g_displayCalls > 0);
    }
  }

  // Add, Remove, Properties, Templates and Save follow the control the
  // administrator works in: the focus and clicks of the name edit and of
  // both lists, and the commands, on a shown dialog with real input.
  void theButtonsFollowTheControlInUse() {
    FakeServer fake;
    gv::GVCli cli;
    CNewObjectDlg d;
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    d.resize(600, 700);
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    SetEntrySheetRunner([](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*, DeviceCapacity) {
      record->SetPermQuota(4096);
      return ui::IDOK;
    });
    auto click = [](QListWidget* list, const char* name, Qt::KeyboardModifiers keys = {}) {
      auto found = list->findItems(name, Qt::MatchFixedString);
      QVERIFY2(!found.isEmpty(), name);
      list->scrollToItem(found[0]);
      QTest::mouseClick(list->viewport(), Qt::LeftButton, keys, list->visualItemRect(found[0]).center());
    };
    // Add, Remove, Properties, Templates, Save: + enabled, - disabled.
    auto buttons = [&d] {
      std::string out;
      for (int id : {1003, 1004, 1074, 1075, 1}) out += d.Button(id)->isEnabled() ? '+' : '-';
      return out;
    };
    struct Step {
      const char* what;
      std::function<void()> act;
      const char* want;
    };
    const Step steps[] = {
        {"opened: the name edit has the focus", [] {}, "-----"},
        {"an account clicked", [&] { click(d.AccountList(), "root"); }, "+----"},
        {"Add, no object named yet", [&] { d.OnAdd(); }, "-++++"},
        {"another account clicked: nothing to apply a template to", [&] { click(d.AccountList(), "Default"); },
         "+----"},
        {"the name edit takes the focus", [&] { QTest::mouseClick(d.NameEdit(), Qt::LeftButton); }, "+----"},
        {"an object named", [&] { QTest::keyClicks(d.NameEdit(), "C:\\T"); }, "+---+"},
        {"the account list takes the focus again", [&] { click(d.AccountList(), "Default"); }, "+---+"},
        {"Add", [&] { d.OnAdd(); }, "-++++"},
        {"a second entry ctrl-clicked", [&] { click(d.SelectedList(), "root", Qt::ControlModifier); }, "-+-++"},
        {"one entry clicked", [&] { click(d.SelectedList(), "root"); }, "-++++"},
        {"Properties", [&] { d.OnProperties(); }, "-++++"},
        {"the account list reached by Tab keeps Properties",
         [&] { d.AccountList()->setFocus(Qt::TabFocusReason); }, "--+-+"},
        {"an account chosen with the keyboard", [&] { QTest::keyClick(d.AccountList(), Qt::Key_Down); }, "+-+-+"},
        {"Remove", [&] {
           click(d.SelectedList(), "root");
           d.OnRemove();
         },
         "----+"},
        {"the object name cleared", [&] { d.NameEdit()->clear(); }, "-----"},
        {"the remaining entry clicked", [&] { click(d.SelectedList(), "Default"); }, "-++++"},
        {"the selection cleared from the keyboard",
         [&] { QTest::keyClick(d.SelectedList(), Qt::Key_Space, Qt::ControlModifier); }, "----+"},
    };
    for (const Step& step : steps) {
      step.act();
      QCOMPARE(QString::fromStdString(buttons()) + " " + step.what, QString(step.want) + " " + step.what);
    }
    QCOMPARE(d.Entry("root"), nullptr);
    QVERIFY(boxes_.empty());
  }

  // With several object names there is no one volume whose free space the
  // Quota page's Device Capacity could put in: the page is in template mode
  // (the button disabled) and takes a typed count; with one name the button
  // puts in that volume's free space.
  void severalObjectNamesPutTheQuotaPageInTemplateMode() {
    FakeServer fake;  // every volume has 4 GiB free
    gv::GVCli cli;
    CNewObjectDlg d;
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    SelectAccounts(d, {"root"});
    d.OnAdd();
    struct Case {
      const char* objects;
      bool capacity;  // Device Capacity enabled
      uint64_t perm;  // what the sheet's OK leaves on the entry
    };
    const Case cases[] = {
        {"C:\\DATA", true, uint64_t(4096) << 20},
        {"C:\\DATA;C:\\LOGS", false, uint64_t(7) << 20},
        {"C:\\DATA;D:\\LOGS;", false, uint64_t(7) << 20},
    };
    for (const Case& c : cases) {
      d.NameEdit()->setText(c.objects);
      d.Entry("root")->editedRecord.reset();
      bool enabled = !c.capacity;
      ui::SetModalAnswerer([&enabled](QDialog& dialog) {
        auto* sheet = qobject_cast<ui::PropertySheet*>(&dialog);
        if (!sheet) return int(ui::IDCANCEL);
        ui::PropertyPage* quota = sheet->Page(0);
        auto* capacity = qobject_cast<QPushButton*>(quota->Control(IDC_DEVICE_CAPACITY));
        enabled = capacity && capacity->isEnabled();
        if (enabled) {
          capacity->click();
        } else {
          qobject_cast<QLineEdit*>(quota->Control(IDC_PERM_QUOTA))->setText("7");
          qobject_cast<QComboBox*>(quota->Control(IDC_PERM_UNIT))->setCurrentIndex(kUnitMegabytes);
        }
        return sheet->PressOK() ? int(ui::IDOK) : int(ui::IDCANCEL);
      });
      SelectEntry(d, "root");
      d.OnProperties();
      QVERIFY2(enabled == c.capacity, c.objects);
      QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : boxes_[0].text.c_str());
      QVERIFY2(d.Entry("root")->editedRecord, c.objects);
      QCOMPARE(d.Entry("root")->editedRecord->GetPermQuota(), c.perm);
    }
  }

  // Both lists draw each entry's image: the account list by the account's
  // kind; the selected list by the entry's kind and record, an entry whose
  // quota is only monitored apart from an enforced one, an entry the
  // server made with a mark of its own; an edited record redraws it.
  void eachEntryDrawsTheImageOfItsKindAndRecord() {
    // The eight pictures differ, so a match names one.
    const OwnerIcon all[] = {OwnerIcon::kDefault, OwnerIcon::kRename, OwnerIcon::kGlobalGroup, OwnerIcon::kGlobalGroupX,
                             OwnerIcon::kGroup,   OwnerIcon::kGroupX, OwnerIcon::kUser,        OwnerIcon::kUserX};
    for (OwnerIcon a : all)
      for (OwnerIcon b : all)
        if (a != b) QVERIFY(Picture(a) != Picture(b));
    struct Case {
      const char* owner;  // null: Default
      uint32_t attributes;
      OwnerIcon want;
    };
    const Case cases[] = {
        {nullptr, Rec::eDoNotEnforceQuota, OwnerIcon::kDefault},
        {"DOM\\lg", Rec::eOwnerIsLocalGroup, OwnerIcon::kGroup},
        {"DOM\\lgx", Rec::eOwnerIsLocalGroup | Rec::eDoNotEnforceQuota, OwnerIcon::kGroupX},
        {"DOM\\gg", Rec::eOwnerIsGlobalGroup, OwnerIcon::kGlobalGroup},
        {"DOM\\ggx", Rec::eOwnerIsGlobalGroup | Rec::eDoNotEnforceQuota, OwnerIcon::kGlobalGroupX},
        {"DOM\\us", 0, OwnerIcon::kUser},
        {"DOM\\usx", Rec::eDoNotEnforceQuota, OwnerIcon::kUserX},
        {"DOM\\made", Rec::eCreatedByServer | Rec::eDoNotEnforceQuota, OwnerIcon::kRename},
    };
    FakeServer fake;
    fake.stored = {{"DOM\\us", 41}};
    gv::GVCli cli;
    ObjStore store;
    std::vector<std::pair<const char*, uint32_t>> entries;
    for (const Case& c : cases) entries.emplace_back(c.owner, c.attributes);
    CNewObjectDlg d(&store, StoreEntries(store, entries));
    d.SetComputer("CONSOLE");
    d.SetClient(&cli);
    QVERIFY(d.Start());
    auto pictureOf = [](QListWidget* list, const char* name) {
      auto found = list->findItems(name, Qt::MatchFixedString);
      return found.isEmpty() ? QImage() : Picture(found[0]->icon());
    };
    for (const Case& c : cases) {
      const char* name = c.owner ? c.owner : "Default";
      QVERIFY2(pictureOf(d.SelectedList(), name) == Picture(c.want), name);
    }
    const std::pair<const char*, OwnerIcon> accounts[] = {
        {"Default", OwnerIcon::kDefault}, {"Administrators", OwnerIcon::kGroup}, {"root", OwnerIcon::kUser}};
    for (auto [name, want] : accounts) QVERIFY2(pictureOf(d.AccountList(), name) == Picture(want), name);
    // Not enforced from now on: the entry is drawn so.
    SetEntrySheetRunner([](QWidget*, const std::string&, gv::GravonelDbRec* record, gv::GVCli*, DeviceCapacity) {
      record->TurnAttributeOn(Rec::eDoNotEnforceQuota);
      return ui::IDOK;
    });
    SelectEntry(d, "DOM\\us");
    d.OnProperties();
    QVERIFY(boxes_.empty());
    QVERIFY(pictureOf(d.SelectedList(), "DOM\\us") == Picture(OwnerIcon::kUserX));
  }

  void cleanupTestCase() {
    SetDisplayInformationCall(nullptr);
    SetObjectDialogChoosers(nullptr, nullptr, nullptr);
    SetEntrySheetRunner(nullptr);
    ui::SetMessageBoxAnswerer(nullptr);
    app_.reset();
  }
};

QTEST_MAIN(GVMgrNewObjectTest)
#include "qtest_newobject.moc"
