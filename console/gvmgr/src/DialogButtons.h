// The column of push buttons beside a dialog's list or tree: each button
// carries its control id and never becomes the default by focus alone.
#pragma once

#include <QBoxLayout>
#include <QPushButton>

#include "ui/Dialog.h"

namespace gvmgr {

// Adds a button with the control id and text to the column.
inline QPushButton* AddColumnButton(ui::Dialog* dialog, QBoxLayout* column, int id, const char* text) {
  auto* button = dialog->Bind(id, new QPushButton(text, dialog));
  button->setAutoDefault(false);
  column->addWidget(button);
  return button;
}

// The dialog's button of that control id, or null.
inline QPushButton* ColumnButton(const ui::Dialog* dialog, int id) {
  return qobject_cast<QPushButton*>(ui::Dialog::Control(const_cast<ui::Dialog*>(dialog), id));
}

}  // namespace gvmgr
