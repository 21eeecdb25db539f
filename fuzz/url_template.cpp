// Fuzzes the hub's page-address template rule with outside host settings, templates and caller numbers.
//
// Input: the host setting ("host" or "host:port"), "\n", the caller number, "\n", then the template.
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "fuzz/FuzzCheck.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <cstdint>
#include <memory>

using fuzzcheck::require;

namespace {

std::unique_ptr<QTemporaryDir> folder;
TCtrlForm *hub = nullptr;

bool unreservedOrEscape(QChar c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '%';
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_url_template";
    static char *argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    // The hub reads ./quor.ini and creates ./db: give it a folder of its own.
    folder = std::make_unique<QTemporaryDir>();
    require(folder->isValid() && QDir::setCurrent(folder->path()), "no working folder");
    Dialogs::SetHandler([](const Dialogs::Box &) { return true; });
    hub = new TCtrlForm;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QString input =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QStringList parts = input.split('\n');
    const QString host = parts.value(0);
    const QString phone = parts.value(1);
    const QString tmpl = parts.mid(2).join('\n');

    // A caller number goes in percent-encoded: only unreserved characters and escapes, decoding back whole.
    const QString encoded = hub->ApplyUrlTemplate("{phone}", true, phone);
    for (QChar c : encoded)
        require(unreservedOrEscape(c), "the number left a reserved character unencoded", encoded);
    require(QUrl::fromPercentEncoding(encoded.toLatin1()) == phone, "the number does not decode back", phone);

    // Whatever the number, the screen-pop page keeps its host, path and parameters.
    hub->SetDefaultHost("h:1");
    const QUrl page(hub->GetBombScreenUrl(phone));
    require(page.isValid() && page.host() == "h" && page.port() == 1 &&
                page.path() == "/crm/customer/customer/bomb_screen.html",
            "the number changed the page address", page.toString());
    const QUrlQuery query(page);
    QStringList names;
    for (const auto &item : query.queryItems())
        names << item.first;
    require(names == QStringList({"phone", "token"}), "the number changed the parameters", page.toString());
    require(query.queryItemValue("phone", QUrl::FullyDecoded) == phone, "the number arrived changed",
            page.toString());

    // Any host setting and any template: text without placeholders comes back as it is.
    hub->SetDefaultHost(host);
    const QString url = hub->ApplyUrlTemplate(tmpl, true, phone);
    if (!tmpl.contains('{'))
        require(url == tmpl, "text without placeholders was changed", tmpl);
    (void)hub->GetBombScreenUrl(phone);
    return 0;
}
