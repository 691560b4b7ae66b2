#pragma once
// The one QApplication of the platform test program, created on first use on the thread
// that runs the tests (which then is the GUI thread) and kept until the process ends.
#include <QApplication>
#include <QCoreApplication>

namespace nubelia::test {

inline QApplication& qt_test_app() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  static int argc = 1;
  static char name[] = "nubelia-tests";
  static char* argv[] = {name, nullptr};
  // Never deleted: Qt WebEngine does not like being torn down at static destruction time.
  return *new QApplication(argc, argv);
}

}  // namespace nubelia::test
