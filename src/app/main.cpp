// velmo: the desktop program. Creates the service, opens the window with the page, connects
// the two through the bridge and runs until the window closes. Clean-up runs in reverse order
// on every path (window before service), and the process always exits with status 0.
#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <cstdlib>
#include <memory>

#include "app/bridge.h"
#include "app/host.h"
#include "app/page.h"
#include "app/scheme.h"
#include "app/window.h"
#include "base/platform.h"
#include "core/service.h"
#include "ui/render.h"

using namespace velmo;

namespace {

const QString kCaption = QStringLiteral("Velmo");

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

int main(int argc, char** argv) {
  // The window and its loop live on this, the main thread, for the whole run.
  app::registerScheme();
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmo"));
  QApplication::setApplicationVersion(QString::fromLatin1(kVersion));
  QApplication::setDesktopFileName(QStringLiteral("velmo"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/velmo/velmo.png")));
  app::closeOnTerminationSignals();

  auto created = core::Service::NewService();
  if (!created) {
    app::alert(kCaption, QStringLiteral("Не вдалося запустити застосунок:\n") +
                             text(created.error().message()));
    return 0;
  }
  std::unique_ptr<core::Service> service = std::move(*created);
  // Closing the service is the last thing done before returning, on every path.
  struct CloseService {
    core::Service& s;
    ~CloseService() { s.Close(); }
  } closeService{*service};

  const char* debugEnv = std::getenv("VELMO_DEBUG");
  bool debug = debugEnv && std::string(debugEnv) == "1";
  QString dataPath = app::webviewDataPath(service->Store().Dir());

  if (!app::webEngineRuntimePresent()) {
    app::alert(kCaption, QStringLiteral("Не вдалося створити вікно Qt WebEngine.\n\n"
                                        "Переконайтеся, що встановлено Qt WebEngine Runtime:\n") +
                             QStringLiteral(VELMO_WEBENGINE_RUNTIME_URL));
    return 0;
  }
  auto window = std::make_unique<app::MainWindow>(*service, app::WindowOptions{debug, dataPath});
  // From here on the window goes before the service, on every path.
  struct DestroyWindow {
    std::unique_ptr<app::MainWindow>& w;
    ~DestroyWindow() { w.reset(); }
  } destroyWindow{window};

  service->SetEmitter(app::pageEmitter(QPointer<QWebEnginePage>(window->page())));

  if (auto bound = app::bindDispatch(window->page(), window->bridge()); !bound) {
    app::alert(kCaption, QStringLiteral("Не вдалося підключити міст застосунку:\n") +
                             text(bound.error().message()));
    return 0;
  }

  window->loadPage(ui::Render());
  window->show();
  QApplication::exec();
  return 0;
}
