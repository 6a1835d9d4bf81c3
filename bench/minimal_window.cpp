// The yardstick of kv_bench_startup: the smallest Qt 6 Widgets program that
// opens a window like a sign-in screen (a label, two fields, a button).
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Minimal window");
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("Sign in"));
  layout->addWidget(new QLineEdit);
  layout->addWidget(new QLineEdit);
  layout->addWidget(new QPushButton("Sign In"));
  window.resize(400, 600);
  window.show();
  return app.exec();
}
