// The "Applying Owner..." progress dialog.
#include "SetOwnerProgress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// Builds a modeless window whose Cancel button, Escape key and close request all end in OnCancel,
// which only sets a flag. The flag stays set until ClearCancel.
CSOProgressDlg::CSOProgressDlg(QWidget* parent) : ui::Dialog(parent) {
  setWindowTitle("Applying Owner...");
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  text_ = Bind(kText, new QLabel(this));
  text_->setMinimumWidth(320);
  // Qt's default format guessing could render a folder name that looks like markup instead of
  // showing it literally.
  text_->setTextFormat(Qt::PlainText);
  layout->addWidget(text_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = Bind(kCancel, new QPushButton("Cancel", this));
  row->addWidget(cancel);
  layout->addLayout(row);
  connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CSOProgressDlg::SetText(const QString& text) {
  text_->setText(text);
  // Emitted after the label changes, so a directly connected slot calling Text() gets the new
  // text.
  emit TextShown(text);
}

QString CSOProgressDlg::Text() const { return text_->text(); }

void CSOProgressDlg::OnCancel() { cancel_ = 1; }

// Escape or the window's close only cancel the walk; the walk hides it.
void CSOProgressDlg::reject() { OnCancel(); }
