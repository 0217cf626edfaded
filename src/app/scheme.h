// The app's own origin: the page is served from velmo://app/, a scheme registered as secure so
// that local storage, capture and notifications work and no size limit applies.
#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

namespace velmo::app {

inline constexpr char kScheme[] = "velmo";
inline constexpr char kHost[] = "app";

// Must run before the QApplication is created.
void registerScheme();

QUrl pageUrl();
// True for the app's own origin (velmo://app), whatever the path.
bool isAppUrl(const QUrl& url);

// Serves the assembled page, with its Content-Security-Policy, at velmo://app/.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  PageSchemeHandler(QByteArray page, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  QByteArray page_;
};

// Blocks every request to another scheme or host, except what a call needs: fetches over
// https and web sockets over wss to the media server.
class RequestGuard : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  explicit RequestGuard(bool debug, QObject* parent = nullptr)
      : QWebEngineUrlRequestInterceptor(parent), debug_(debug) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  bool debug_;
};

}  // namespace velmo::app
