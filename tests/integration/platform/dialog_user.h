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
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      timer_.stop();
      filters = dialog->nameFilters();
      selected = dialog->selectedFiles();
      save_mode = dialog->acceptMode() == QFileDialog::AcceptSave;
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
  QTimer timer_;
};

}  // namespace nubelia::test
