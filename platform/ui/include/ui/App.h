// The application of a GUI program: a command target routed to last, the
// document templates, the main frame and the profile root; one instance per
// user where the program asks for it; and the hand-over of a worker's result
// to the GUI thread.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/Command.h"

class QSocketNotifier;

namespace ui {

class DocTemplate;
class MdiFrame;

class App : public CmdTarget {
 public:
  // The program's one application object (App::Current()).
  App();
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up; false ends the program.
  virtual bool InitInstance() { return true; }
  // Shut-down; the program's exit code.
  virtual int ExitInstance() { return 0; }

  // Runs InitInstance, the event loop while the main frame lives, then
  // ExitInstance. SIGTERM, SIGINT and SIGHUP close the main frame as Exit
  // does. Returns the exit code (ExitInstance's, or 0 when
  // InitInstance failed and ExitInstance ran).
  int Run();

  void AddDocTemplate(DocTemplate* doc_template);  // the app owns it
  const std::vector<std::unique_ptr<DocTemplate>>& Templates() const { return templates_; }
  MdiFrame* MainFrame() const { return main_frame_; }
  void SetMainFrame(MdiFrame* frame) { main_frame_ = frame; }
  // Closes every document of every template (before the frame goes).
  void CloseAllDocuments();

  static App* Current();

 protected:
  std::vector<std::unique_ptr<DocTemplate>> templates_;
  MdiFrame* main_frame_ = nullptr;
};

// One running copy of a program per user: the first holds a lock file and a
// local socket in the user's runtime folder; a later copy finds the lock
// held, asks the first (through the socket) to bring its window forward,
// and is told to end.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `name` names the lock and socket ("MyGVClass"). The folder is
  // $XDG_RUNTIME_DIR, else the folder of the user's registry hive.
  explicit SingleInstance(const std::string& name);
  ~SingleInstance() override;
  // True when this is the first copy (it now holds the lock). False when
  // another copy runs; it has been asked to come forward.
  bool Acquire();
  // Called in the first copy when a later one asks it to come forward.
  void SetOnActivate(std::function<void()> on_activate) { on_activate_ = std::move(on_activate); }
  std::string LockPath() const { return base_ + ".lock"; }

 private:
  void Serve();
  std::string base_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void()> on_activate_;
};

// Runs `work` on the GUI thread (queued), from any thread. The GUI thread
// must be running its event loop for it to run.
void PostToGui(std::function<void()> work);

}  // namespace ui
