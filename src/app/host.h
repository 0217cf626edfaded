// What the entry needs from the platform: folders, the engine's runtime, the error box and a
// clean stop on SIGTERM, SIGINT and SIGHUP.
#pragma once

#include <QString>
#include <string>

namespace velmo::app {

// The web view's data folder: $VELMO_WEBVIEW_DATA, else "Velmo/WebView" in $XDG_DATA_HOME
// (else ~/.local/share), else "WebView" in the data directory; created with its parents
// (0755). Empty when it cannot be created, which leaves the engine's default in place.
QString webviewDataPath(const std::string& dataDir);

// Whether the Qt WebEngine runtime (its helper process and resources) is installed.
bool webEngineRuntimePresent();

// A modal error box with caption "Velmo", no owner window; the text also goes to stderr.
void alert(const QString& caption, const QString& text);

// From here on a termination signal closes the open window or box, so the entry's clean-up
// runs and the process exits with status 0.
void closeOnTerminationSignals();

}  // namespace velmo::app
