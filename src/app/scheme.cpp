#include "app/scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace velmo::app {

void registerScheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Host syntax makes the URL's host part separate, so isAppUrl can compare it.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl pageUrl() { return QUrl(QStringLiteral("velmo://app/")); }

bool isAppUrl(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

PageSchemeHandler::PageSchemeHandler(QByteArray page, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), page_(std::move(page)) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const QString path = url.path();
  // Only GET of "/" or "/index.html" is served. The path alone is checked, so a query string does
  // not matter.
  if (job->requestMethod() != "GET" || !isAppUrl(url) ||
      (path != QLatin1String("/") && path != QLatin1String("/index.html"))) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The buffer is parented to the job, so it is freed with the job. It shares page_'s bytes
  // through QByteArray's implicit sharing.
  auto* body = new QBuffer(job);
  body->setData(page_);
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArrayLiteral("text/html;charset=utf-8"), body);
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  // The app's origin, data and blob URLs always pass, and devtools schemes pass only in debug
  // mode.
  if (isAppUrl(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob")) return;
  if (debug_ && (scheme == QLatin1String("devtools") || scheme == QLatin1String("chrome-devtools")))
    return;
  const auto type = info.resourceType();
  // Only https XHR and wss or https web sockets get through. Only the scheme is checked here, not
  // the host.
  if (type == QWebEngineUrlRequestInfo::ResourceTypeXhr && scheme == QLatin1String("https")) return;
  if (type == QWebEngineUrlRequestInfo::ResourceTypeWebSocket &&
      (scheme == QLatin1String("wss") || scheme == QLatin1String("https")))
    return;
  info.block(true);
}

}  // namespace velmo::app
