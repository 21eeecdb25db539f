// Folders and files of the agent's data that only the agent's account may read: made so, whatever the umask
// of the session that started the program, and narrowed when an earlier run or a hand left them wider.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {

// Takes the group's and others' permissions off an existing folder or file of this account's, keeping the
// owner's; anything of another account's is left as it is.
inline void Narrow(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(name.constData(), st.st_mode & 07700);
}

// Makes the folder (its missing parents as QDir::mkpath does) with mode 0700, or narrows it when it is
// there; false when it neither exists nor can be made.
inline bool MakeFolder(const QString &path) {
    const QString clean = QDir::cleanPath(path);
    const QByteArray name = QFile::encodeName(clean);
    if (::mkdir(name.constData(), 0700) != 0) {
        if (errno == ENOENT) {
            const qsizetype slash = clean.lastIndexOf('/');
            if (slash <= 0 || !QDir().mkpath(clean.left(slash)) ||
                (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST))
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    if (::stat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    Narrow(clean);
    return true;
}

} // namespace PrivateFiles
