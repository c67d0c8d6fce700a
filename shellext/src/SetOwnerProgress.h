// The modeless "Applying Owner..." dialog of a recursive Set Owner: it
// shows the folder being walked; its Cancel only raises the cancel flag
// (the window stays until the walk hides it). GUI thread only.
#pragma once

#include <QString>

#include "ui/Dialog.h"

class QLabel;

class CSOProgressDlg : public ui::Dialog {
  Q_OBJECT
 public:
  enum : int { kText = 1011, kCancel = 2 };
  explicit CSOProgressDlg(QWidget* parent = nullptr);

  // Shows the text in static 1011 and announces it (TextShown).
  void SetText(const QString& text);
  QString Text() const;
  bool Cancelled() const { return cancel_ != 0; }
  void ClearCancel() { cancel_ = 0; }
  void OnCancel() override;

 signals:
  void TextShown(const QString& text);

 protected:
  void reject() override;

 private:
  QLabel* text_;
  int cancel_ = 0;
};
