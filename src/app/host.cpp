/*
 * Platform helpers used by the entry. They cover the web view's data folder from environment
 * variables, a check that the WebEngine helper process and resources exist, an error box that also
 * writes to stderr, and termination signals. Signals use a pipe: onSignal writes one byte, and a
 * QSocketNotifier on the read end wakes the Qt loop, which drains the pipe and closes the windows.
 */
#include "app/host.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"

namespace velmo::app {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Both ends stay at -1 if pipe2 fails, and in that case no handler is ever installed.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  // Nothing else is async-signal-safe here; a full pipe already means "stop".
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

QString webviewDataPath(const std::string& dataDir) {
  std::string dir = env("VELMO_WEBVIEW_DATA");
  if (dir.empty()) {
    std::string xdg = env("XDG_DATA_HOME"), home = env("HOME");
    // XDG_DATA_HOME is used only when it is absolute; a relative value falls through to HOME.
    if (!xdg.empty() && xdg.front() == '/')
      dir = joinPath(joinPath(xdg, "Velmo"), "WebView");
    else if (!home.empty())
      dir = joinPath(joinPath(joinPath(home, ".local/share"), "Velmo"), "WebView");
    else
      dir = joinPath(dataDir, "WebView");
  }
  if (!makeDirs(dir, 0755)) return QString();
  return QString::fromStdString(dir);
}

bool webEngineRuntimePresent() {
  QString process = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  // Environment overrides win; otherwise the paths come from where Qt is installed.
  if (process.isEmpty())
    process = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) +
              QStringLiteral("/QtWebEngineProcess");
  QString resources = qEnvironmentVariable("QTWEBENGINE_RESOURCES_PATH");
  if (resources.isEmpty())
    resources = QLibraryInfo::path(QLibraryInfo::DataPath) + QStringLiteral("/resources");
  QFileInfo exe(process);
  return exe.isFile() && exe.isExecutable() &&
         QFileInfo::exists(resources + QStringLiteral("/qtwebengine_resources.pak"));
}

void alert(const QString& caption, const QString& text) {
  std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(),
               text.toLocal8Bit().constData());
  std::fflush(stderr);
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
  box.exec();
}

void closeOnTerminationSignals() {
  // Non-blocking, so the handler's write never blocks on a full pipe and the drain loop stops once
  // the pipe is empty. CLOEXEC keeps the ends out of child processes. Handlers are installed only
  // after the pipe and the notifier exist.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char buf[16];
    // Drains every queued byte, so a burst of signals triggers a single close.
    while (::read(signalPipe[0], buf, sizeof buf) > 0) {
    }
    // A modal box first (its own loop), then every window; the entry takes it from there.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    QApplication::closeAllWindows();
  });
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace velmo::app
