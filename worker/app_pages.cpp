// The three app set-up pages: the phone and the desktop configure pages and
// the iOS install page, each written over its request file.
#include "app_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include "iphcr.h"
#include "reply_file.h"

const char kAppStoreAddress[] = "https://apps.vanterra.example/halcyra/ios";

namespace {

const char kConfigurePlaceholder[] = "%Configure HCR App%";

// The text with its ampersands, its quotes and angle brackets, or both, as
// character references.
std::string Escape(const std::string &text, bool ampersands, bool quotesAndBrackets) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        const char *reference = nullptr;
        switch (c) {
            case '&':
                reference = ampersands ? "&amp;" : nullptr;
                break;
            case '"':
                reference = quotesAndBrackets ? "&quot;" : nullptr;
                break;
            case '\'':
                reference = quotesAndBrackets ? "&#39;" : nullptr;
                break;
            case '<':
                reference = quotesAndBrackets ? "&lt;" : nullptr;
                break;
            case '>':
                reference = quotesAndBrackets ? "&gt;" : nullptr;
                break;
        }
        if (reference != nullptr)
            escaped += reference;
        else
            escaped += c;
    }
    return escaped;
}

// The address that opens the app with the user's account and the server's
// settings, as it goes into the page: each value escaped, the link's own
// separators as they are.
std::string AppLink(const std::string &loginName, const std::string &loginServer,
                    const std::string &serverUrl, const std::string &appQuery) {
    return "halcyraapp://username=" + EscapeForAttribute(loginName) +
           "&server=" + EscapeForAttribute(serverUrl.empty() ? loginServer : serverUrl) +
           EscapeQueryForAttribute(appQuery);
}

std::string MobileConfigPage(const std::string &directory, const std::string &appLink) {
    std::string page;
    page +=
        R"P(<html><span style="font-size:52px;"><img style="wisth: 100px;height: 100px" src=")P";
    page += directory;
    page +=
        R"P(/HCR.nsf/hcricon.png">&nbsp<strong><span style="font-family: arial,helvetica,sans-serif;">Quorvane Halcyra<br />Program Version 2.3.1 Build 2051</span></strong></span></p>)P";
    page += R"P(<br><br><HR>)P";
    page +=
        R"P(<BR><BR><span style="font-size:40px;font-family: arial,helvetica,sans-serif;"><A href=")P";
    page += EscapeForAttribute(kAppStoreAddress);
    page += R"P(">Download iPhone HCR App</A></span>)P";
    page += R"P(<br><br>)P";
    page +=
        R"P(<BR><BR><span style="font-size:40px;font-family: arial,helvetica,sans-serif;"><A href=")P";
    page += directory;
    page += R"P(/HCR.nsf/HCR.apk">Download Android HCR App Installer</A></span>)P";
    page += R"P(<br><br><HR>)P";
    page +=
        R"P(<BR><span style="font-size:40px;font-family: arial,helvetica,sans-serif;"><A target="_blank" href=")P";
    page += appLink;
    page += R"P(">Configure HCR App</A></span>)P";
    page += R"P(<br>)P";
    page += R"P(</body></html>)P";
    return page;
}

std::string AppConfigPage(const std::string &directory, const std::string &appLink) {
    std::string page;
    page +=
        R"P(<html><head><span style="font-family: arial,helvetica,sans-serif;"><title>Quorvane Halcyra</title><link href=")P";
    page += directory;
    page +=
        R"P(/HCR.nsf/favicon.ico" rel="SHORTCUT ICON"><style type="text/css"> h3 {font-size:20px;} body {font-size:16px;}</style></span></head>)P";
    page += R"P(<body><span style="font-family: arial,helvetica,sans-serif;"><H3><img src=")P";
    page += directory;
    page +=
        R"P(/HCR.nsf/hcricon.png"> Quorvane Halcyra</H3><H3>Program Version 2.3.1 Build 2051</H3></span>)P";
    page += R"P(<br><br><HR>)P";
    page += R"P(<BR><span style="font-family: arial,helvetica,sans-serif;"><A href=")P";
    page += EscapeForAttribute(kAppStoreAddress);
    page += R"P(">Download iPhone HCR App</A></span>)P";
    page += R"P(<BR><BR><span style="font-family: arial,helvetica,sans-serif;"><A href=")P";
    page += directory;
    page += R"P(/HCR.nsf/HCR.apk">Download Android HCR App Installer</A></span>)P";
    page += R"P(<br><br><HR>)P";
    page +=
        R"P(<BR><span style="font-family: arial,helvetica,sans-serif;"><A target="_blank" href=")P";
    page += appLink;
    page += R"P(">Configure HCR App</A></span>)P";
    page += R"P(<br><br><HR>)P";
    page += R"P(<br>)P";
    page += R"P(</body></html>)P";
    return page;
}

std::string IosInstallPage(const std::string &directory, const std::string &body) {
    std::string page;
    page +=
        R"P(<html><head><meta name = "viewport" content = "width = device-width"><title>Installation and Setup Instructions for iOS devices</title></head><body>)P";
    page += R"P(<img src=")P";
    page += directory;
    page +=
        R"P(/HCR.nsf/hcricon.png">&nbsp<strong><span style="font-family: arial,helvetica,sans-serif;"><span style="font-size:20px;">Quorvane Halcyra</span><br /><span style="font-size:18px;">Program Version 2.3.1 Build 2051</span></span></strong></span></p><hr><br>)P";
    page += body;
    page += R"P(<br>)P";
    page += R"P(</body></html>)P";
    return page;
}

// Every placeholder replaced by the link; the search goes on after the
// inserted link, so that a placeholder the link brings in stays as it is.
std::string ReplacePlaceholders(std::string text, const std::string &link) {
    const size_t length = sizeof kConfigurePlaceholder - 1;
    for (size_t at = text.find(kConfigurePlaceholder); at != std::string::npos;
         at = text.find(kConfigurePlaceholder, at)) {
        text.replace(at, length, link);
        at += link.size();
    }
    return text;
}

// The page as text mode writes it: each line feed as a carriage return and
// a line feed, the form the pages have always had on disk.
std::string InTextMode(const std::string &page) {
    std::string text;
    text.reserve(page.size());
    for (char c : page) {
        if (c == '\n')
            text += '\r';
        text += c;
    }
    return text;
}

// Replaces the request file by the page; the reply text. The page is a new
// file in the request's place, readable by its owner alone.
std::string ReplaceRequestFile(const std::string &path, const std::string &page) {
    const int file = ReplaceByNewFile(path, S_IRUSR | S_IWUSR);
    if (file < 0)
        return "Fail Open xml file (" + path + ")";
    const std::string text = InTextMode(page);
    const bool written = WriteAll(file, text.data(), text.size());
    // A close that fails may have lost what was written.
    const bool closed = close(file) == 0;
    if (!written || !closed)
        return "Fail Write xml file (" + path + ")";
    return "OK";
}

}  // namespace

std::string EscapeForAttribute(const std::string &text) {
    return Escape(text, true, true);
}

std::string EscapeQueryValue(const std::string &value) {
    return Escape(value, true, false);
}

std::string EscapeQueryForAttribute(const std::string &query) {
    return Escape(query, false, true);
}

const std::string &IPHCR::WriteMobileConfigPage(const std::string &requestFilePath,
                                                const std::string &productDirectory,
                                                const std::string &serverUrl,
                                                const std::string &appQuery) {
    const std::string link = AppLink(loginName, loginServer, serverUrl, appQuery);
    resultText = ReplaceRequestFile(requestFilePath,
                                    MobileConfigPage(EscapeForAttribute(productDirectory), link));
    return resultText;
}

const std::string &IPHCR::WriteAppConfigPage(const std::string &requestFilePath,
                                             const std::string &productDirectory,
                                             const std::string &serverUrl,
                                             const std::string &appQuery) {
    const std::string link = AppLink(loginName, loginServer, serverUrl, appQuery);
    resultText = ReplaceRequestFile(requestFilePath,
                                    AppConfigPage(EscapeForAttribute(productDirectory), link));
    return resultText;
}

const std::string &IPHCR::WriteIosInstallPage(const std::string &requestFilePath,
                                              const std::string &productDirectory,
                                              const std::string &serverUrl,
                                              const std::string &iosInstallPage) {
    // The query string is in the page already, behind each placeholder.
    const std::string link = AppLink(loginName, loginServer, serverUrl, "");
    resultText = ReplaceRequestFile(requestFilePath,
                                    IosInstallPage(EscapeForAttribute(productDirectory),
                                                   ReplacePlaceholders(iosInstallPage, link)));
    return resultText;
}
