#pragma once
// Plays the user of the next native file dialog: a timer on the GUI thread waits for the
// modal dialog, notes what it offers, then accepts a choice or cancels. The dialog runs its
// own loop there, so the timer is the only way in.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <string>
#include <utility>

namespace nubelia::test {

class DialogUser {
 public:
  // `choice` empty: the user cancels.
  explicit DialogUser(std::string choice) : choice_(std::move(choice)) {
    // The timer keeps going until the dialog is gone: a dialog still reading its folder
    // can swallow an answer (its selection changes under it, or it steps into the folder,
    // or it warns in a message box), so the answer is given again on a later tick instead
    // of leaving the dialog open for good. A message box over it is closed first.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        box->reject();
        return;
      }
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) return;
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
      // selectFile leaves the name field alone while that field has the focus, which the
      // offscreen window may give it at any time: the choice is typed into it as well.
      const QString typed = QString::fromStdString(choice_);
      dialog->selectFile(typed);
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(typed);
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
