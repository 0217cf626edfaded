// The web page of the window: what the page may do beyond showing itself.
//
// Navigation stays on the app's own origin; http and https links open in the system browser;
// no new window is ever created; capture and notification permissions go to the app's own
// origin only.
#pragma once

#include <QWebEnginePage>

namespace velmo::app {

class WebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  explicit WebPage(QWebEngineProfile* profile, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  void onPermission(const QUrl& origin, Feature feature);
  void onNewWindow(QWebEngineNewWindowRequest& request);
};

// Opens an http or https address in the user's browser; other schemes are ignored.
void openExternally(const QUrl& url);

}  // namespace velmo::app
