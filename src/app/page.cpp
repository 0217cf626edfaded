#include "app/page.h"

#include <QDesktopServices>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>

#include "app/scheme.h"

namespace velmo::app {

void openExternally(const QUrl& url) {
  if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
    QDesktopServices::openUrl(url);
}

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &WebPage::onPermission);
  connect(this, &QWebEnginePage::newWindowRequested, this, &WebPage::onNewWindow);
  // The engine commits some navigations (about:blank) without asking; the app page comes back.
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    if (!url.isEmpty() && !isAppUrl(url))
      QMetaObject::invokeMethod(this, [this] { load(pageUrl()); }, Qt::QueuedConnection);
  });
  connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
          [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
          [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (isMainFrame && isAppUrl(url)) return true;
  // A link to the web leaves the app for the user's browser; the page itself stays.
  if (type == NavigationTypeLinkClicked) openExternally(url);
  return false;
}

void WebPage::onPermission(const QUrl& origin, Feature feature) {
  bool wanted = feature == MediaAudioCapture || feature == MediaVideoCapture ||
                feature == MediaAudioVideoCapture || feature == Notifications;
  setFeaturePermission(origin, feature,
                       wanted && isAppUrl(origin) ? PermissionGrantedByUser
                                                  : PermissionDeniedByUser);
}

namespace {

// Takes in a window the page opened, refuses everything it would load and goes away. Leaving
// the request unanswered instead stalls the page that called window.open.
class DiscardedWindow : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl&, NavigationType, bool) override { return false; }
};

}  // namespace

void WebPage::onNewWindow(QWebEngineNewWindowRequest& request) {
  // Never a second window: the address goes to the system browser, or nowhere.
  openExternally(request.requestedUrl());
  auto* discarded = new DiscardedWindow(profile(), this);
  request.openIn(discarded);
  discarded->deleteLater();
}

}  // namespace velmo::app
