/*
 * Routes QDesktopServices::openUrl for the listed schemes to the slot Open, which Qt looks up by
 * name, from construction until the destructor unregisters them.
 */
#include "client/tests/UrlRecorder.h"

#include <QDesktopServices>

namespace ClientTesting {

namespace {
const char* const kSchemes[] = {"https", "http", "file"};
}

UrlRecorder::UrlRecorder() {
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, this, "Open");
}

UrlRecorder::~UrlRecorder() {
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
}

void UrlRecorder::Open(const QUrl& url) { opened.append(url); }

}  // namespace ClientTesting
