/*
 * Forwards the engine's web notifications to the desktop notification service over the D-Bus
 * session bus. present calls Notify and keeps each shown notification in shown_, keyed by the id
 * the server returns. The server's NotificationClosed and ActionInvoked signals, subscribed in the
 * constructor, look up that id to close and delete the notification, or to click it and bring the
 * window forward. With no session bus address, neither the constructor nor present does anything.
 */
#include "app/notifications.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariantMap>
#include <QWidget>

namespace velmo::app {

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
}  // namespace

namespace {
// Without a session bus there is no notification service to talk to; asking for the bus anyway
// would start a private one that outlives the program.
bool haveSessionBus() { return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"); }
}  // namespace

DesktopNotifications::DesktopNotifications(QWidget* window, QObject* parent)
    : QObject(parent), window_(window) {
  if (!haveSessionBus()) return;
  auto bus = QDBusConnection::sessionBus();
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
              SLOT(onClosed(uint, uint)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
              SLOT(onAction(uint, QString)));
}

void DesktopNotifications::present(std::unique_ptr<QWebEngineNotification> n) {
  if (!haveSessionBus()) return;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusInterface server(kService, kPath, kInterface, bus);
  // A notification with the same tag replaces the one shown before.
  uint replaces = 0;
  // Only a non-empty tag can match, and the first match wins. A replaces value of 0 asks for a new
  // notification.
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (!n->tag().isEmpty() && it.value()->tag() == n->tag()) {
      replaces = it.key();
      break;
    }
  }
  // The arguments are app name, id to replace, icon, summary, body, actions and hints, then expire
  // timeout -1 for the server's default. The body is HTML-escaped because servers may render
  // markup. The action "default" has an empty label.
  QDBusReply<uint> id = server.call(
      QStringLiteral("Notify"), QStringLiteral("Velmo"), replaces, QStringLiteral("velmo"),
      n->title(), n->message().toHtmlEscaped(), QStringList{QStringLiteral("default"), QString()},
      QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("velmo")}}, -1);
  // If the call fails, n goes out of scope and is deleted, and nothing is recorded.
  if (!id.isValid()) return;
  // The replaced notification is deleted only after the server has accepted the new one.
  if (replaces) delete shown_.take(replaces);
  n->show();
  // shown_ takes ownership. The pointer is deleted in onClosed or when a later notification
  // replaces it.
  shown_.insert(id.value(), n.release());
}

void DesktopNotifications::onClosed(uint id, uint) {
  if (QWebEngineNotification* n = shown_.take(id)) {
    n->close();
    delete n;
  }
}

void DesktopNotifications::onAction(uint id, const QString&) {
  // value, not take: after a click the notification stays in shown_ until the server reports it
  // closed. The window is raised even when the id is unknown.
  if (QWebEngineNotification* n = shown_.value(id)) n->click();
  if (window_) {
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
  }
}

}  // namespace velmo::app
