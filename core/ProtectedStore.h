// Protection of stored secrets (the remembered password): libsodium secretbox under a random per-user key.
#pragma once

#include <QString>

class ProtectedStore {
public:
    // The mark that starts every protected value; text without it is a legacy, unprotected value.
    static QString Prefix() { return QStringLiteral("sbx1:"); }

    // The protected form of text (empty text stays empty). Throws std::runtime_error when no key can be
    // had.
    static QString Protect(const QString &text);
    // The plain text of a protected value; an unprotected value comes back unchanged, and a protected one
    // that does not open with this user's key gives empty text.
    static QString Unprotect(const QString &stored);
    static bool IsProtected(const QString &stored) { return stored.startsWith(Prefix()); }

    // The key file: "remember.key" in $XDG_DATA_HOME/quor (the user's data folder), mode 0600. Anything else
    // under that name (a link, a file of another user or with other modes, a damaged key) is not used, and
    // is replaced when a value is next protected.
    static QString KeyFilePath();
};
