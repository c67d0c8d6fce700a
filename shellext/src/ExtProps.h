// The read-only "Quota" property page of one selected file or folder: a
// static text (control 1000) naming the object or saying why nothing can be
// shown, and a grid (control 1015) of the quota entries that govern it
// (QuotaLookup.h): a percentage bar in the entry's threshold colour, the
// level the entry was found at, the owner ("Default" for the general entry)
// with an icon, four byte counts, write-through and enforcement.
//
// The server's answers are awaited on a thread of the module, never by the
// host's GUI thread beyond a short grace: when they come within the grace
// the page is filled before it is first shown; otherwise the page shows the
// object and fills itself when they come, and gives up with the time-out's
// text when the wait limit runs out (a late answer is then dropped). GUI
// thread only; the page is owned by the sheet that shows it.
#pragma once

#include <memory>
#include <string>

#include "QuotaLookup.h"
#include "ui/Dialog.h"

class QLabel;
class QTimer;

namespace ui {
class Grid;
}

namespace shellext {

class CExtProps : public ui::PropertyPage {
  Q_OBJECT
  // Whether the look-up's answer (or the time-out) is shown; for hosts and
  // tests that reach the page only as a widget.
  Q_PROPERTY(bool lookupFinished READ Finished)
 public:
  static constexpr int kStaticId = 1000;
  static constexpr int kGridId = 1015;
  static constexpr int kColumns = 9;

  // The page of path (empty for the default constructor).
  explicit CExtProps(std::string path = std::string());
  ~CExtProps() override;

  // Builds the grid and starts the look-up (the page's initialisation).
  void OnCreate() override;

  // The nine columns, named by the header text split at each ",".
  void SetupColumns();
  // Appends one row: the entry found at level.
  void AddQuotaRow(const std::string& level, gv::GravonelBaseDbRec& record);

  const std::string& Path() const { return path_; }
  // True once the look-up's answer (or the time-out) has been shown.
  bool Finished() const { return finished_; }

 signals:
  // The answer (or the time-out) has been shown.
  void finished();

 private:
  struct Pending;
  void Show(const QuotaLookupResult& result);
  void TimeOut();
  void Finish();

  std::string path_;
  QLabel* text_ = nullptr;
  ui::Grid* grid_ = nullptr;
  QTimer* limit_ = nullptr;
  std::shared_ptr<Pending> pending_;
  bool finished_ = false;
  bool cursor_ = false;
};

}  // namespace shellext
