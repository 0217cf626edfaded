/*
 * Connects the page's velmoDispatch to the service, and the service's events back to the page.
 * bindDispatch splices Qt's web channel client into kDispatchScript, publishes the Bridge as
 * "velmoBridge" and injects the script into the main world at document creation. Page calls reach
 * Bridge::dispatch, which turns the id into an integer through requestID and passes the call to
 * the service. Events go the other way through pageEmitter, which queues one script per event on
 * the UI thread.
 */
#include "app/bridge.h"

#include <QCoreApplication>
#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cmath>
#include <limits>

#include "ui/render.h"

namespace velmo::app {

namespace {

// Runs in the page's own world at document creation. The channel's client code stays inside
// the closure; the page sees only velmoDispatch. Calls made before the channel is connected
// wait in a queue and go out in order.
constexpr char kDispatchScript[] = R"JS(
(function () {
  'use strict';
  if (window.velmoDispatch) return;
  var module;
  %1
  var bridge = null;
  var waiting = [];
  function deliver(call) {
    bridge.dispatch(call[0], call[1], call[2], function (r) {
      call[3](typeof r === 'string' ? r : '');
    });
  }
  function connect(delay) {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      setTimeout(function () { connect(Math.min(delay * 2 + 1, 100)); }, delay);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.velmoBridge;
      var q = waiting;
      waiting = null;
      q.forEach(deliver);
    });
  }
  connect(0);
  function velmoDispatch(action, text, id) {
    if (typeof action !== 'string') throw new TypeError('velmoDispatch: action must be a string');
    if (text === undefined || text === null) text = '';
    if (typeof text !== 'string') throw new TypeError('velmoDispatch: argument must be a text');
    if (typeof id !== 'number' || !isFinite(id)) throw new TypeError('velmoDispatch: id must be a number');
    return new Promise(function (resolve) {
      var call = [action, text, id, resolve];
      if (bridge) deliver(call); else waiting.push(call);
    });
  }
  Object.defineProperty(window, 'velmoDispatch', { value: velmoDispatch, enumerable: true });
})();
)JS";

}  // namespace

// Fractions are cut toward zero, so 3.9 gives 3 and -2.5 gives -2, while NaN and the infinities
// give 0; 1e19 clamps to the int64 maximum. The range checks must come before the cast, because
// casting an out-of-range double to int64_t is undefined behaviour.
int64_t requestID(double id) {
  if (!std::isfinite(id)) return 0;
  constexpr double kMax = 9223372036854774784.0;  // the largest double below 2^63
  if (id >= kMax) return std::numeric_limits<int64_t>::max();
  if (id <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(id));
}

QString Bridge::dispatch(const QString& action, const QString& text, double id) {
  // The empty text is what the page's promise settles with; any reply to the request comes later,
  // as an event through the emitter.
  service_.Handle(action.toStdString(), text.toStdString(), requestID(id));
  return QStringLiteral("");
}

Result<> bindDispatch(QWebEnginePage* page, Bridge* bridge) {
  QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!client.open(QIODevice::ReadOnly))
    return fail("не знайдено клієнт каналу Qt WebChannel (qwebchannel.js)");
  // arg fills %1 with the client library's source, so QWebChannel is defined only inside the
  // closure and the page never sees it.
  QString code = QString::fromLatin1(kDispatchScript).arg(QString::fromUtf8(client.readAll()));

  // The channel is parented to the page, so the page deletes it.
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("velmoBridge"), bridge);
  // The channel is published to the same world the script is injected into, so
  // qt.webChannelTransport is visible to the script's connect loop.
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("velmoDispatch"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  // Only the top frame gets velmoDispatch.
  script.setRunsOnSubFrames(false);
  script.setSourceCode(code);
  page->scripts().insert(script);
  return {};
}

core::Emitter pageEmitter(QPointer<QWebEnginePage> page) {
  return [page](const std::string& name, const std::string& payload) {
    // The script is built on the calling thread. The queued call to the application object runs
    // the lambda on the thread that owns QCoreApplication.
    QString script = QString::fromStdString(ui::EventScript(name, payload));
    // Queued in call order on the UI thread; the page runs the scripts in that order.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [page, script = std::move(script)] {
          // page is a QPointer, which turns null once the page is destroyed, so an event that
          // arrives after that is dropped.
          if (page) page->runJavaScript(script);
        },
        Qt::QueuedConnection);
  };
}

}  // namespace velmo::app
