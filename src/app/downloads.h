// Downloads started by the page land in the user's download folder under a name that is not
// taken yet, so nothing already there is overwritten.
#pragma once

#include <QString>

class QWebEngineDownloadRequest;

namespace velmo::app {

// "name.ext", else "name (1).ext", "name (2).ext", ... in `dir`; only the last path component
// of `suggested` counts.
QString freeFileName(const QString& dir, const QString& suggested);

void acceptDownload(QWebEngineDownloadRequest* download);

}  // namespace velmo::app
