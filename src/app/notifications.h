// Shows the page's notifications as desktop notifications (freedesktop.org notification
// service over D-Bus). Where no notification service answers, notifications are dropped.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWebEngineNotification>
#include <memory>

class QWidget;

namespace velmo::app {

class DesktopNotifications : public QObject {
  Q_OBJECT
 public:
  explicit DesktopNotifications(QWidget* window, QObject* parent = nullptr);
  void present(std::unique_ptr<QWebEngineNotification> n);

 private Q_SLOTS:
  void onClosed(uint id, uint reason);
  void onAction(uint id, const QString& key);

 private:
  QPointer<QWidget> window_;
  QHash<uint, QWebEngineNotification*> shown_;  // owned
};

}  // namespace velmo::app
