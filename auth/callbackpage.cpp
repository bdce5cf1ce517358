/*
 * Builds the page that the browser shows after the login redirect, as one text that carries its
 * own icon, font and style. callbackPageBody() judges the redirect's parameters, picks icon and
 * wording and joins the fixed pieces. The pieces are cut in the middle of tags and data URIs, so
 * they fit together only in that order. Nothing from the parameters is written into the page.
 */
#include "auth/callbackpage.h"

#include <QCoreApplication>

namespace Instora::Auth {

const char scCallbackFaviconStart[] =
    "<link rel=\"icon\" type=\"image/x-icon\" href=\"data:image/x-icon;base64,";

// Begins by closing the favicon's link tag and ends inside the font's url(, where the Base64 text
// follows.
const char scCallbackFontStart[] =
    "\">\n<style>\n@font-face{font-family:\"Titillium Web\";font-style:normal;font-weight:600;"
    "font-display:block;src:url(data:font/woff2;base64,";

// Closes the font rule, then defines the colours for dark and, through the media query, light
// mode. The main element opened at the end is closed in callbackPageBody().
const char scCallbackPageStart[] =
    ") format(\"woff2\");}\n"
    ":root{color-scheme:light dark;--bg:#1f1f1f;--card:#262626;--border:#3f3f3f;"
    "--text:#f2f2f2;--text-2:#aeaeae;--success:#2cb67d;--error:#e34269;}\n"
    "@media (prefers-color-scheme: light){:root{--bg:#fcfcfc;--card:#ffffff;--border:#cdcdcd;"
    "--text:#2d2d2d;--text-2:#595959;--success:#157a49;--error:#b00f36;}}\n"
    "*{box-sizing:border-box;margin:0;padding:0;}\n"
    "html,body{height:100%;}\n"
    "body{display:flex;align-items:center;justify-content:center;padding:24px;"
    "background:var(--bg);color:var(--text);font-weight:400;font-size:14px;line-height:1.5;"
    "font-family:Inter,-apple-system,BlinkMacSystemFont,\"Segoe UI\",system-ui,sans-serif;}\n"
    "main{width:100%;max-width:560px;text-align:center;padding:48px 32px;"
    "background:var(--card);border:1px solid var(--border);border-radius:12px;"
    "box-shadow:0 8px 24px rgba(0,0,0,0.18);}\n"
    "svg{display:block;margin:0 auto 24px;width:56px;height:56px;}\n"
    "h1{font-weight:600;font-size:24px;line-height:1.2;"
    "font-family:\"Titillium Web\",Inter,system-ui,sans-serif;margin-bottom:8px;}\n"
    "p{color:var(--text-2);font-size:15px;}\n"
    "</style>\n<main role=\"status\">\n";

// Drawn in the --success variable of the style above, so it follows the light or dark colours.
const char scCallbackSuccessIcon[] =
    "<svg viewBox=\"0 0 48 48\" fill=\"none\" stroke=\"var(--success)\" stroke-width=\"2.5\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">"
    "<circle cx=\"24\" cy=\"24\" r=\"21\"/><path d=\"M14 25l7 7 13-15\"/></svg>\n";

const char scCallbackErrorIcon[] =
    "<svg viewBox=\"0 0 48 48\" fill=\"none\" stroke=\"var(--error)\" stroke-width=\"2.5\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">"
    "<circle cx=\"24\" cy=\"24\" r=\"21\"/><path d=\"M17 17l14 14M31 17L17 31\"/></svg>\n";

QString callbackPageBody(const QVariantMap &parameters, const QString *expectedState)
{
    // An "error" wins even if a code came along, and expectedState is tested before it is read.
    // Success here covers the redirect only: the code is exchanged for tokens afterwards, which
    // can still fail.
    const bool success = !parameters.contains(QStringLiteral("error"))
                         && parameters.contains(QStringLiteral("code")) && expectedState
                         && parameters.value(QStringLiteral("state")).toString() == *expectedState;

    const char *context = "Instora::Auth::CallbackPage";
    const QString title = success
        ? QCoreApplication::translate(context, "You're signed in")
        : QCoreApplication::translate(context, "Sign-in was not completed");
    const QString text = success
        ? QCoreApplication::translate(context,
                                      "You can close this window now and return to the application.")
        : QCoreApplication::translate(context,
                                      "You can close this window and return to the application for details.");

    QString page;
    // Sets room aside once instead of growing the text with each append; a longer page still fits.
    page.reserve(32768);
    page += QLatin1String(scCallbackFaviconStart);
    page += QLatin1String(scCallbackFaviconBase64);
    page += QLatin1String(scCallbackFontStart);
    page += QLatin1String(scCallbackHeadingFontBase64);
    page += QLatin1String(scCallbackPageStart);
    page += QLatin1String(success ? scCallbackSuccessIcon : scCallbackErrorIcon);
    page += QStringLiteral("<h1>") + title.toHtmlEscaped() + QStringLiteral("</h1>\n<p>");
    page += text.toHtmlEscaped() + QStringLiteral("</p>\n</main>");
    return page;
}

} // namespace Instora::Auth
