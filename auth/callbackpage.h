#pragma once

#include <QString>
#include <QVariantMap>

namespace Instora::Auth {

// Pieces of the page the loopback listener answers the browser's redirect with, in
// the order they are joined. Icon and font travel inside the page as data URIs.
extern const char scCallbackFaviconStart[];
extern const char scCallbackFaviconBase64[];
extern const char scCallbackFontStart[];
extern const char scCallbackHeadingFontBase64[];
extern const char scCallbackPageStart[];
extern const char scCallbackSuccessIcon[];
extern const char scCallbackErrorIcon[];

// The page body for one redirect: success only when the parameters hold no "error",
// hold a "code", and their "state" equals *expectedState (null: no sign-in is running).
QString callbackPageBody(const QVariantMap &parameters, const QString *expectedState);

} // namespace Instora::Auth
