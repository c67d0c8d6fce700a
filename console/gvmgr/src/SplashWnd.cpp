// Splash window, About box and server properties.
#include "SplashWnd.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <cstring>

#include "Resources.h"
#include "win32/Registry.h"

namespace gvmgr {
namespace {

// Off until SetEnabled(true), so an Open before that does nothing.
bool splash_enabled = false;
CSplashWnd* splash = nullptr;

constexpr int kSplashWidth = 497;
constexpr int kSplashHeight = 317;

// The application-wide filter that lets a key or click dismiss the splash.
class SplashFilter : public QObject {
 public:
  // Returning true here stops Qt from delivering the event to the object it was meant for.
  bool eventFilter(QObject*, QEvent* event) override { return CSplashWnd::FilterAppMessage(event); }
};
SplashFilter* filter = nullptr;

// Reads a text value of at most `width` bytes; false when missing.
bool ReadText(HKEY key, const char* name, size_t width, std::string* out) {
  // The buffer is one zeroed byte longer than the size passed to the registry, so a value that
  // fills the width without a terminator still ends. With width 40, a value of 41 bytes fails with
  // ERROR_MORE_DATA and counts as missing.
  std::vector<char> buffer(width + 1, 0);
  DWORD size = static_cast<DWORD>(width);
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return false;
  out->assign(buffer.data(), strnlen(buffer.data(), width));
  return true;
}

// Reads no byte past size: "abcd" with size 3 gives "abc". A null text gives an empty string.
std::string Bounded(const char* text, size_t size) { return text ? std::string(text, strnlen(text, size)) : ""; }

}  // namespace

bool ReadProductInfo(ProductInfo* info, bool all_five) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Str(IDS_PRODUCT_KEY).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  // The reads stop at the first failure, and what was read before it stays in info, so callers go
  // by the result and not by the fields. Without all_five, the version, build and type are left as
  // they were.
  bool ok = ReadText(key, "RegisteredOrganization", 260, &info->organization) &&
            ReadText(key, "RegisteredOwner", 260, &info->owner);
  if (ok && all_five)
    ok = ReadText(key, "CurrentVersion", 40, &info->version) && ReadText(key, "ReleaseBuild", 40, &info->build) &&
         ReadText(key, "ProductType", 40, &info->type);
  RegCloseKey(key);
  return ok;
}

std::string VersionText(const char* version, size_t version_size, const char* build, size_t build_size,
                        const char* type, size_t type_size, const char* owner, size_t owner_size,
                        const char* organization, size_t organization_size) {
  // The order of the arguments is the order of the format's fields: version, build, type, owner,
  // organization. The About box fills the same string and must keep to it.
  return ui::Format(Str(IDS_VERSION_TEXT).c_str(), Bounded(version, version_size).c_str(),
                    Bounded(build, build_size).c_str(), Bounded(type, type_size).c_str(),
                    Bounded(owner, owner_size).c_str(), Bounded(organization, organization_size).c_str());
}

void CSplashWnd::SetEnabled(bool enabled) { splash_enabled = enabled; }
CSplashWnd* CSplashWnd::Instance() { return splash; }

void CSplashWnd::Open(QWidget* parent) {
  // At most one splash exists at a time; a second Open leaves the first one standing.
  if (!splash_enabled || splash) return;
  splash = new CSplashWnd(parent);
  if (!splash->CreateSplash()) {
    delete splash;
    return;
  }
  // Paints at once instead of waiting for the event loop, which may not be running yet during
  // startup.
  splash->repaint();
}

CSplashWnd::CSplashWnd(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("splash");
}

CSplashWnd::~CSplashWnd() {
  // Close has already cleared the pointer. This covers the other ways out, such as a failed
  // CreateSplash or the parent deleting its child, after which Instance must not return a dead
  // window.
  if (splash == this) splash = nullptr;
  if (filter) {
    qApp->removeEventFilter(filter);
    delete filter;
    filter = nullptr;
  }
}

bool CSplashWnd::CreateSplash() {
  // The artwork: the product's name on a plain field of the splash's size.
  bitmap_ = QPixmap(kSplashWidth, kSplashHeight);
  if (bitmap_.isNull()) return false;
  {
    // The painter lives in its own block so that it has finished with the pixmap before the window
    // draws from it.
    QPainter p(&bitmap_);
    p.fillRect(bitmap_.rect(), QColor(0, 0, 128));
    p.setPen(Qt::white);
    QFont font("Times New Roman", 36, QFont::Bold);
    p.setFont(font);
    p.drawText(QRect(0, 60, kSplashWidth, 80), Qt::AlignHCenter, "Gravonel");
    p.setFont(QFont("Arial", 12));
    p.drawText(QRect(0, 140, kSplashWidth, 40), Qt::AlignHCenter, "Disk space quotas for file servers");
  }
  BuildText();
  resize(kSplashWidth, kSplashHeight);
  // Centred over the screen.
  if (QScreen* screen = QApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    // Half the splash size is 248 by 158 in whole numbers. An available area of 1920 by 1080 at
    // 0,0 has its centre at 959,539, which puts the corner at 711,381.
    move(area.center() - QPoint(kSplashWidth / 2, kSplashHeight / 2));
  }
  show();
  // Installed last, so a splash that could not be made leaves no filter on the application.
  filter = new SplashFilter();
  qApp->installEventFilter(filter);
  return true;
}

void CSplashWnd::BuildText() {
  ProductInfo info;
  // When either value is missing the text stays empty and the splash shows the artwork alone.
  if (ReadProductInfo(&info, false)) text_ = info.owner + "\n" + info.organization;
}

void CSplashWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, bitmap_);
  p.setFont(QFont("Arial", 8));
  p.setPen(Qt::white);
  // The lower right corner of the artwork: at 497 by 317 the text starts at 347,232 and has 150 by
  // 85 to fill.
  p.drawText(QRect(bitmap_.width() - 150, bitmap_.height() - 85, 150, 85), Qt::AlignLeft | Qt::AlignTop,
             QString::fromStdString(text_));
}

bool CSplashWnd::FilterAppMessage(QEvent* event) {
  if (!splash) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::NonClientAreaMouseButtonPress:
      Dismiss();
      return true;
    default:
      return false;
  }
}

void CSplashWnd::Dismiss() {
  // The parent is read first because Close deletes the splash.
  QWidget* parent = splash ? splash->parentWidget() : nullptr;
  Close();
  // Repaints the window that was under the splash right away; a splash opened without a parent
  // falls back on the active window.
  if (QWidget* main = parent ? parent : QApplication::activeWindow()) main->repaint();
}

void CSplashWnd::Close() {
  if (!splash) return;
  CSplashWnd* w = splash;
  // Cleared before hiding and deleting, so events raised by those steps find no splash in
  // FilterAppMessage and pass through, and a nested Close returns at once.
  splash = nullptr;
  w->hide();
  delete w;
}

CAboutDlg::CAboutDlg(QWidget* parent) : ui::Dialog(parent) {
  ProductInfo info;
  // If the product information cannot be read whole, version_ stays empty and the box still opens,
  // with a blank version text.
  if (ReadProductInfo(&info, true))
    version_ = ui::Format(Str(IDS_VERSION_TEXT).c_str(), info.version.c_str(), info.build.c_str(),
                          info.type.c_str(), info.owner.c_str(), info.organization.c_str());
  BuildLayout("About Gravonel", version_);
}

CAboutDlg::CAboutDlg(const std::string& caption, const std::string& body, QWidget* parent) : ui::Dialog(parent) {
  // Takes the caller's text as it is and reads nothing from the registry; version_ keeps it for
  // VersionText().
  version_ = body;
  BuildLayout(caption, body);
}

void CAboutDlg::BuildLayout(const std::string& caption, const std::string& body) {
  setObjectName(QString::number(IDD_ABOUTBOX));
  setWindowTitle(QString::fromStdString(caption));
  auto* layout = new QVBoxLayout(this);
  auto* product = Bind(IDC_PRODUCT_NAME, new QLabel("Gravonel\nDisk space quotas\nCorvath", this));
  product->setFont(QFont("Times New Roman", 12, QFont::Bold));
  layout->addWidget(product);
  auto* version_label = Bind(IDC_VERSION_LABEL, new QLabel("Version Information:", this));
  version_label->setFont(QFont("Arial", 9, QFont::Bold));
  layout->addWidget(version_label);
  auto* text = Bind(IDC_VERSION_TEXT, new QLabel(QString::fromStdString(body), this));
  // QLabel would otherwise guess the format and could render a body that looks like markup as rich
  // text.
  text->setTextFormat(Qt::PlainText);
  layout->addWidget(text);
  auto* support_label = Bind(IDC_SUPPORT_LABEL, new QLabel("Technical Support:", this));
  support_label->setFont(QFont("Arial", 9, QFont::Bold));
  layout->addWidget(support_label);
  layout->addWidget(new QLabel("Your Gravonel support contact.", this));
  auto* legal = Bind(IDC_LEGAL, new QLabel("Gravonel is protected by copyright law.", this));
  legal->setFont(QFont("Arial", 8));
  layout->addWidget(legal);
  layout->addWidget(AddOkCancel(false));
}

// Uses the constructor that takes a finished body, so the box shows the caller's text and not this
// machine's product information.
CPropertiesDlg::CPropertiesDlg(const std::string& caption, const std::string& body, QWidget* parent)
    : CAboutDlg(caption, body, parent) {}

}  // namespace gvmgr
