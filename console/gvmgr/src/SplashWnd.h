// The splash window shown while the console starts, the About box and the
// server properties dialog, which shares the About box's layout. GUI thread
// only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <string>

#include "ui/Dialog.h"

namespace gvmgr {

class CSplashWnd : public QWidget {
  Q_OBJECT
 public:
  static void SetEnabled(bool enabled);
  static void Open(QWidget* parent);
  static void Close();
  // Keys and mouse presses while a splash is open dismiss it and are eaten.
  static bool FilterAppMessage(QEvent* event);
  static CSplashWnd* Instance();
  const std::string& Text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  explicit CSplashWnd(QWidget* parent);
  ~CSplashWnd() override;
  bool CreateSplash();
  void BuildText();
  static void Dismiss();
  std::string text_;
  QPixmap bitmap_;
};

// The product information of the product key (values read whole, each
// bounded by its width); false when the key or a value is missing.
struct ProductInfo {
  std::string organization, owner, version, build, type;
};
bool ReadProductInfo(ProductInfo* info, bool all_five);

// The version text of the About box and of a server's properties, each text
// taken at most to its field width (texts from a server may come without
// their terminator).
std::string VersionText(const char* version, size_t version_size, const char* build, size_t build_size,
                        const char* type, size_t type_size, const char* owner, size_t owner_size,
                        const char* organization, size_t organization_size);

class CAboutDlg : public ui::Dialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  const std::string& VersionText() const { return version_; }

 protected:
  // The layout of dialog 100 with a caption and the text of control 1113.
  CAboutDlg(const std::string& caption, const std::string& body, QWidget* parent);
  void BuildLayout(const std::string& caption, const std::string& body);
  std::string version_;
};

class CPropertiesDlg : public CAboutDlg {
  Q_OBJECT
 public:
  CPropertiesDlg(const std::string& caption, const std::string& body, QWidget* parent = nullptr);
};

}  // namespace gvmgr
