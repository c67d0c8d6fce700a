// The application object, one copy per user, and the hand-over to the GUI
// thread.
#include "ui/App.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ui/DocView.h"
#include "ui/MdiFrame.h"
#include "win32/Registry.h"

namespace ui {
namespace {
App* current_app = nullptr;

// SIGTERM, SIGINT and SIGHUP close the main window as Exit does (so a
// session that ends, or a test, closes the program with its close-time
// saving); the handler only writes a byte that the GUI thread reads.
int signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  char byte = 1;
  ssize_t n = ::write(signal_pipe[1], &byte, 1);
  (void)n;
}

// Called before start-up, so a signal that comes while the program starts
// waits in the pipe until the main frame reads it.
void CatchSignals() {
  if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void CloseOnSignals(MdiFrame* frame) {
  if (signal_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, frame);
  QObject::connect(notifier, &QSocketNotifier::activated, frame, [frame] {
    char buffer[16];
    while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    frame->close();
  });
}
}  // namespace

App::App() { current_app = this; }

App::~App() {
  if (current_app == this) current_app = nullptr;
}

App* App::Current() { return current_app; }

int App::Run() {
  current_app = this;
  CatchSignals();
  if (!InitInstance()) {
    if (main_frame_) {
      delete main_frame_;
      main_frame_ = nullptr;
    }
    ExitInstance();
    return 0;
  }
  if (main_frame_) {
    CloseOnSignals(main_frame_);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::exec();
  }
  int code = ExitInstance();
  if (main_frame_) {
    delete main_frame_;
    main_frame_ = nullptr;
  }
  return code;
}

void App::AddDocTemplate(DocTemplate* doc_template) { templates_.emplace_back(doc_template); }

void App::CloseAllDocuments() {
  for (auto& t : templates_) t->CloseAll();
}

namespace {
std::string InstanceFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    return runtime;
  std::filesystem::path hive = GvRegUserHivePath();
  std::error_code ec;
  std::filesystem::create_directories(hive.parent_path(), ec);
  return hive.parent_path().string();
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}
}  // namespace

SingleInstance::SingleInstance(const std::string& name) {
  base_ = InstanceFolder() + "/gravonel-" + name + "-" + std::to_string(::geteuid());
}

SingleInstance::~SingleInstance() {
  delete notifier_;
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink((base_ + ".sock").c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::Acquire() {
  lock_fd_ = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    std::string sock = base_ + ".sock";
    ::unlink(sock.c_str());
    sockaddr_un address;
    if (FillAddress(sock, &address)) {
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (listen_fd_ >= 0 &&
          (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
           ::listen(listen_fd_, 4) != 0)) {
        ::close(listen_fd_);
        listen_fd_ = -1;
      }
      if (listen_fd_ >= 0) {
        ::chmod(sock.c_str(), 0600);
        notifier_ = new QSocketNotifier(listen_fd_, QSocketNotifier::Read);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { Serve(); });
      }
    }
    return true;
  }
  // Another copy holds the lock: ask it to come forward.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  sockaddr_un address;
  if (FillAddress(base_ + ".sock", &address)) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The first copy may close its end at once: no SIGPIPE for that.
        ssize_t n = ::send(fd, "activate\n", 9, MSG_NOSIGNAL);
        (void)n;
      }
      ::close(fd);
    }
  }
  return false;
}

void SingleInstance::Serve() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Only the same user may ask (the socket is 0600 in the user's folder;
  // the peer's credentials are checked as well).
  ucred cred{};
  socklen_t length = sizeof cred;
  bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::geteuid();
  ::close(fd);
  if (same_user && on_activate_) on_activate_();
}

void PostToGui(std::function<void()> work) {
  QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

}  // namespace ui
