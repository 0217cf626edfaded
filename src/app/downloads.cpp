/*
 * Puts each download the page starts into the user's download folder, created if missing, and
 * picks a file name there that does not exist yet. The download request is accepted with that
 * folder and name.
 */
#include "app/downloads.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>

namespace velmo::app {

// For example, "../x/report.pdf" becomes "report.pdf", and if that is taken, "report (1).pdf".
// completeBaseName keeps the inner dots, so "a.tar.gz" becomes "a.tar (1).gz".
QString freeFileName(const QString& dir, const QString& suggested) {
  QString name = QFileInfo(suggested).fileName();
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
    name = QStringLiteral("download");
  QDir d(dir);
  if (!QFileInfo::exists(d.filePath(name))) return name;
  QFileInfo info(name);
  QString base = info.completeBaseName(), ext = info.suffix();
  if (base.isEmpty()) {  // ".bashrc" has no base name of its own
    base = name;
    ext.clear();
  }
  for (int i = 1;; ++i) {
    QString candidate = QStringLiteral("%1 (%2)").arg(base).arg(i);
    if (!ext.isEmpty()) candidate += QLatin1Char('.') + ext;
    if (!QFileInfo::exists(d.filePath(candidate))) return candidate;
  }
}

void acceptDownload(QWebEngineDownloadRequest* download) {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // With no download location, the home folder is used; mkpath creates the folder if it is
  // missing.
  if (dir.isEmpty()) dir = QDir::homePath();
  QDir().mkpath(dir);
  download->setDownloadDirectory(dir);
  download->setDownloadFileName(freeFileName(dir, download->downloadFileName()));
  download->accept();
}

}  // namespace velmo::app
