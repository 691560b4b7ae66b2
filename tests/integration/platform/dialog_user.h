#pragma once
// Plays the user of the next native file dialog: a timer on the GUI thread waits for the
// modal dialog, notes what it offers, then accepts a choice or cancels. The dialog runs its
// own loop there, so the timer is the only way in.
#include <QApplication>
#include <QFileDialog>
#include <QStringList>
#include <QTimer>

#include <string>
#include <utility>

namespace nubelia::test {

class DialogUser {
 public:
  // `choice` empty: the user cancels.
  explicit DialogUser(std::string choice) : choice_(std::move(choice)) {
    // The timer keeps going until the dialog is gone: a dialog still busy reading its
    // folder can swallow the first answer (the selection changes under it), so the answer
    // is given again on the next tick instead of leaving the dialog open for good.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      if (dialog != seen_) {  // what it offers, as it first showed
        seen_ = dialog;
        filters = dialog->nameFilters();
        selected = dialog->selectedFiles();
        save_mode = dialog->acceptMode() == QFileDialog::AcceptSave;
      }
      if (choice_.empty()) {
        dialog->reject();
        return;
      }
      dialog->selectFile(QString::fromStdString(choice_));
      static_cast<QDialog*>(dialog)->accept();
    });
    timer_.start(20);
  }

  // What the dialog offered.
  QStringList filters;
  QStringList selected;
  bool save_mode = false;

 private:
  std::string choice_;
  QFileDialog* seen_ = nullptr;
  QTimer timer_;
};

}  // namespace nubelia::test
