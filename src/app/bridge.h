// The two channels between the page and the service.
//
// `velmoDispatch(action, text, id)` is defined in the page before any page script runs; it
// hands its arguments to a `Bridge` over a Qt web channel and returns a promise that settles
// with an empty text. The emitter queues each event's script on the UI thread, so scripts run
// in the order the service raised the events.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "base/error.h"
#include "core/service.h"

class QWebEnginePage;

namespace velmo::app {

// Lives on the UI thread; its only work is `Handle`, which returns at once.
class Bridge : public QObject {
  Q_OBJECT
 public:
  explicit Bridge(core::Service& service, QObject* parent = nullptr)
      : QObject(parent), service_(service) {}

  Q_INVOKABLE QString dispatch(const QString& action, const QString& text, double id);

 private:
  core::Service& service_;
};

// The page's request identifier as an integer: fractions are dropped, values beyond the range
// are clamped and anything else is 0.
int64_t requestID(double id);

// Publishes `bridge` to `page` and installs `velmoDispatch` ahead of the page's scripts.
// Fails when the web channel's client script cannot be read.
Result<> bindDispatch(QWebEnginePage* page, Bridge* bridge);

// The service's emitter for `page`; events raised after the page is gone are dropped.
core::Emitter pageEmitter(QPointer<QWebEnginePage> page);

}  // namespace velmo::app
