// Property-sheet page handles: a widget with its title and, when asked, a
// counter held raised until the widget is destroyed.
#include <QObject>

#include "shell/ShellExt.h"
#include "ui/Dialog.h"

struct _PSP {
  ui::PropertyPage* page = nullptr;
  std::string title;
  bool useTitle = false;
};

HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA description) {
  if (description == nullptr || description->dwSize != sizeof(PROPSHEETPAGEA) || description->page == nullptr) {
    return nullptr;
  }
  auto* handle = new _PSP;
  handle->page = description->page;
  if ((description->dwFlags & PSP_USETITLE) && description->pszTitle != nullptr) {
    handle->title = description->pszTitle;
    handle->useTitle = true;
  } else {
    handle->title = description->page->Caption();
  }
  if ((description->dwFlags & PSP_USEREFPARENT) && description->pcRefParent != nullptr) {
    std::atomic<LONG>* counter = description->pcRefParent;
    ++*counter;
    // Lowered from the widget's destruction, whoever deletes it (the host's
    // sheet or DestroyPropertySheetPage).
    QObject::connect(handle->page, &QObject::destroyed, [counter] { --*counter; });
  }
  return handle;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  if (page == nullptr) return FALSE;
  delete page->page;
  delete page;
  return TRUE;
}

namespace shell {

ui::PropertyPage* TakePropertySheetPage(HPROPSHEETPAGE page) {
  if (page == nullptr) return nullptr;
  ui::PropertyPage* widget = page->page;
  if (page->useTitle) widget->SetCaption(page->title);
  delete page;
  return widget;
}

std::string PropertySheetPageTitle(HPROPSHEETPAGE page) { return page == nullptr ? std::string() : page->title; }

}  // namespace shell
