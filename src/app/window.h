// The program's one window: a Qt WebEngine view that shows the page on the app's own origin.
//
// The window owns its web profile, page and view and releases them in that reverse order. It
// is created and used on the UI thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

class QWebEngineProfile;
class QWebEngineView;

namespace velmo::core {
class Service;
}

namespace velmo::app {

class Bridge;
class DesktopNotifications;
class WebPage;

struct WindowOptions {
  bool debug = false;        // developer tools and default context menus
  QString webviewDataPath;   // empty: the engine's default location
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(core::Service& service, const WindowOptions& options);
  ~MainWindow() override;

  WebPage* page() const { return page_; }
  Bridge* bridge() const { return bridge_; }

  // Serves `html` (with its Content-Security-Policy) at velmo://app/ and loads it.
  void loadPage(const std::string& html);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void openDevTools();

  WindowOptions options_;
  QWebEngineProfile* profile_ = nullptr;
  WebPage* page_ = nullptr;
  QWebEngineView* view_ = nullptr;
  Bridge* bridge_ = nullptr;
  DesktopNotifications* notifications_ = nullptr;
  QWebEngineView* devTools_ = nullptr;
};

}  // namespace velmo::app
