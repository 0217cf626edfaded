/*
 * Builds the app's single main window around a Qt WebEngine view. The constructor creates a named
 * profile, applies the fixed engine settings, hooks notifications and downloads to that profile,
 * and then creates the page, bridge and view. loadPage later serves the given HTML through a
 * scheme handler installed on the same profile and points the page at it. In debug mode a separate
 * DevTools window is attached to the page up front. The destructor deletes DevTools, view, page
 * and profile explicitly, before Qt deletes the remaining child objects.
 */
#include "app/window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QShortcut>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNotification>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "app/bridge.h"
#include "app/downloads.h"
#include "app/notifications.h"
#include "app/page.h"
#include "app/scheme.h"
#include "base/platform.h"
#include "ui/render.h"

namespace velmo::app {

namespace {

// These go on the profile's settings, so they are the defaults for every page created on that
// profile, the DevTools page included.
void applySettings(QWebEngineSettings* s) {
  using S = QWebEngineSettings;
  s->setAttribute(S::JavascriptEnabled, true);
  s->setAttribute(S::LocalStorageEnabled, true);
  s->setAttribute(S::JavascriptCanOpenWindows, false);
  s->setAttribute(S::JavascriptCanAccessClipboard, true);
  s->setAttribute(S::JavascriptCanPaste, false);
  s->setAttribute(S::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(S::LocalContentCanAccessFileUrls, false);
  s->setAttribute(S::DnsPrefetchEnabled, false);
  s->setAttribute(S::HyperlinkAuditingEnabled, false);
  s->setAttribute(S::PluginsEnabled, false);
  s->setAttribute(S::PdfViewerEnabled, false);
  s->setAttribute(S::ScreenCaptureEnabled, false);
  s->setAttribute(S::AllowRunningInsecureContent, false);
  s->setAttribute(S::AllowGeolocationOnInsecureOrigins, false);
  s->setAttribute(S::NavigateOnDropEnabled, false);
  s->setAttribute(S::FullScreenSupportEnabled, true);
  s->setAttribute(S::FocusOnNavigationEnabled, true);
  // Incoming call audio must play without a click on the page first.
  s->setAttribute(S::PlaybackRequiresUserGesture, false);
}

}  // namespace

MainWindow::MainWindow(core::Service& service, const WindowOptions& options)
    : options_(options) {
  setWindowTitle(QStringLiteral("Velmo %1").arg(QString::fromLatin1(kVersion)));
  setWindowIcon(QIcon(QStringLiteral(":/velmo/velmo.png")));

  // A named profile keeps local storage between runs.
  profile_ = new QWebEngineProfile(QStringLiteral("Velmo"));
  // With an empty path the persistent storage and cache paths are left at the engine's defaults.
  if (!options_.webviewDataPath.isEmpty()) {
    profile_->setPersistentStoragePath(options_.webviewDataPath);
    profile_->setCachePath(options_.webviewDataPath + QStringLiteral("/Cache"));
  }
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  // Cookies last only for the session, while local storage under the named profile is kept between
  // runs.
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile_->setSpellCheckEnabled(false);
  profile_->setUrlRequestInterceptor(new RequestGuard(options_.debug, profile_));
  applySettings(profile_->settings());

  notifications_ = new DesktopNotifications(this, this);
  // The QPointer turns the call into a no-op once notifications_ has been destroyed, even if the
  // profile still holds this presenter.
  profile_->setNotificationPresenter(
      [n = QPointer<DesktopNotifications>(notifications_)](
          std::unique_ptr<QWebEngineNotification> note) {
        if (n) n->present(std::move(note));
      });
  connect(profile_, &QWebEngineProfile::downloadRequested, this, &acceptDownload);

  page_ = new WebPage(profile_);
  bridge_ = new Bridge(service, this);
  // A script on the page that closes its window closes this main window.
  connect(page_, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
  connect(page_, &QWebEnginePage::fullScreenRequested, this,
          [this](QWebEngineFullScreenRequest request) {
            request.accept();
            if (request.toggleOn())
              showFullScreen();
            else
              showNormal();
          });

  view_ = new QWebEngineView(this);
  view_->setPage(page_);
  // Without debug, right-click shows no menu at all, so "Inspect" is reachable only in debug
  // builds.
  view_->setContextMenuPolicy(options_.debug ? Qt::DefaultContextMenu : Qt::NoContextMenu);
  setCentralWidget(view_);
  // Focus given to the window is forwarded to the web view.
  setFocusProxy(view_);

  if (options_.debug) {
    // Attached up front so "Inspect" in the context menu has a front end to open in.
    devTools_ = new QWebEngineView();
    devTools_->setPage(new QWebEnginePage(profile_, devTools_));
    devTools_->setWindowTitle(QStringLiteral("Velmo — DevTools"));
    devTools_->resize(1000, 700);
    page_->setDevToolsPage(devTools_->page());
    // Inspect Element only loads the front end into the devtools page; this also shows the
    // separate window, which would otherwise stay hidden.
    connect(page_->action(QWebEnginePage::InspectElement), &QAction::triggered, this,
            &MainWindow::openDevTools);
    auto* f12 = new QShortcut(QKeySequence(Qt::Key_F12), this);
    connect(f12, &QShortcut::activated, this, &MainWindow::openDevTools);
  }

  resize(1180, 780);
  // primaryScreen() can be null, for example with no display, so centering is skipped then. For a
  // 1920x1040 available area at the origin, the center is (959,519), and subtracting half of
  // 1180x780 moves the window to (369,129).
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  view_->setFocus();
}

MainWindow::~MainWindow() {
  // Pages before their profile, or the engine keeps the profile alive past its owner.
  delete devTools_;
  devTools_ = nullptr;
  delete view_;
  view_ = nullptr;
  delete page_;
  page_ = nullptr;
  delete profile_;
  profile_ = nullptr;
}

void MainWindow::loadPage(const std::string& html) {
  // The HTML is wrapped with its Content-Security-Policy and copied into a QByteArray owned by the
  // handler. The handler is parented to the profile, and it is installed before load() so the
  // navigation finds the scheme already served.
  std::string served = ui::WithContentSecurityPolicy(html);
  auto* handler = new PageSchemeHandler(QByteArray(served.data(), static_cast<qsizetype>(served.size())), profile_);
  profile_->installUrlSchemeHandler(kScheme, handler);
  page_->load(pageUrl());
}

void MainWindow::changeEvent(QEvent* event) {
  // Base handling runs first. When activation changes and the window is now active, keyboard focus
  // is put back on the web view.
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && view_) view_->setFocus();
}

void MainWindow::openDevTools() {
  // devTools_ exists only when options_.debug was set, so outside debug this does nothing.
  if (!devTools_) return;
  devTools_->show();
  devTools_->raise();
}

}  // namespace velmo::app
