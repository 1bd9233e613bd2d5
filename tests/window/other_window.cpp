// other_window: another program's window, for a test that takes the
// keyboard from the viewer: a small window titled "other window", in the
// toolkit's platform for the session. Prints "shown" once it is on the
// screen, then "active" and "inactive" as the keyboard comes and goes;
// SIGTERM ends it.
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <cstdio>

namespace {

class Other : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), QColor(40, 160, 40)); }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Expose && isExposed() && !shown_) {
      shown_ = true;
      Say("shown");
    }
    if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) Say(isActive() ? "active" : "inactive");
    return QRasterWindow::event(e);
  }

 private:
  static void Say(const char* what) {
    std::printf("%s\n", what);
    std::fflush(stdout);
  }
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  Other window;
  window.setTitle("other window");
  window.resize(320, 240);
  window.show();
  return app.exec();
}
