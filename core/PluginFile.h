// Finding and opening the program's plugins (the SIP engine, the browser): shared objects beside the
// program, loaded once on a worker thread and never unloaded; and the temporary files and folders the
// program and its engine keep while they run, cleared at the next start when a run was killed.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PluginFile {

// Where fileName is looked for: the file the environment variable envVar names (alone when onlyNamed), then
// beside the program, then one folder up (the test programs of a build tree).
inline QStringList Candidates(const char *envVar, const QString &fileName, bool onlyNamed) {
    QStringList paths;
    const QString named = qEnvironmentVariable(envVar);
    if (!named.isEmpty()) {
        if (onlyNamed)
            return {named};
        paths << named;
    }
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString(".");
    paths << dir + '/' + fileName << dir + "/../" + fileName;
    return paths;
}

// The entry point of the first of paths that exists and loads, or nullptr with the reasons logged.
inline QFunctionPointer Resolve(const QStringList &paths, const char *symbol, const QString &fileName,
                                const char *withoutIt) {
    QStringList errors;
    for (const QString &path : paths) {
        if (!QFileInfo::exists(path))
            continue;
        QLibrary library(path);
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (QFunctionPointer entry = library.resolve(symbol))
            return entry;
        errors << library.errorString();
    }
    qWarning("The %s could not be loaded: %s; %s", qPrintable(fileName),
             qPrintable(errors.isEmpty() ? QStringLiteral("not found") : errors.join("; ")), withoutIt);
    return nullptr;
}

// The beginnings of the names of what the program keeps in the temporary folder while it runs: the SIP
// engine's empty plugin folder, a picture being downloaded.
inline constexpr char kEnginePluginsPrefix[] = "quor-msplugins-";
inline constexpr char kPictureDownloadPrefix[] = "quor-picture-";

// Holds a shared lock on the open file or folder fd for as long as it stays open: the mark of an entry in
// use, which RemoveLeftovers leaves alone. A lock ends with the process, however it ends.
inline void MarkInUse(int fd) {
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
}

// An empty folder of this process alone (mode 0700) in the temporary folder, named prefix and random
// letters, marked in use while the process runs and removed when the object goes.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const QString &prefix) {
        QByteArray name = QFile::encodeName(QDir::tempPath() + '/' + prefix + "XXXXXX");
        if (!::mkdtemp(name.data()))
            return;
        m_fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0) {
            ::rmdir(name.constData());
            return;
        }
        MarkInUse(m_fd);
        m_path = QFile::decodeName(name);
    }
    ~TemporaryFolder() {
        if (!m_path.isEmpty())
            ::rmdir(QFile::encodeName(m_path).constData());
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    // Empty when the folder could not be made.
    QString Path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

// Removes what a run that was killed left in the temporary folder: the entries named with those prefixes that
// belong to this account and that no running program marks in use (another copy of the program, another
// agent's, keeps its own). A link is never followed, nor is anything of another account's touched; a
// folder loses the files and links in it, and stays when it holds a folder.
inline void RemoveLeftovers() {
    const QByteArray temp = QFile::encodeName(QDir::tempPath());
    DIR *folder = ::opendir(temp.constData());
    if (!folder)
        return;
    const int folderFd = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        const QString name = QFile::decodeName(entry->d_name);
        bool ours = false;
        for (const QLatin1String prefix :
             {QLatin1String(kEnginePluginsPrefix), QLatin1String(kPictureDownloadPrefix)})
            ours = ours || (name.startsWith(prefix) && name.size() > prefix.size());
        struct stat st {};
        if (!ours || ::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_uid != ::geteuid() || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            continue;
        const bool isFolder = S_ISDIR(st.st_mode);
        const int fd =
            ::openat(folderFd, entry->d_name,
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
        if (fd < 0)
            continue;
        struct stat opened {};
        // The entry must still be the one looked at, and no running program may hold it.
        if (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev ||
            ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (!isFolder) {
            ::unlinkat(folderFd, entry->d_name, 0);
        } else if (DIR *inside = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
            while (const dirent *item = ::readdir(inside)) {
                struct stat is {};
                if (::fstatat(::dirfd(inside), item->d_name, &is, AT_SYMLINK_NOFOLLOW) == 0 &&
                    !S_ISDIR(is.st_mode))
                    ::unlinkat(::dirfd(inside), item->d_name, 0);
            }
            ::closedir(inside);
            ::unlinkat(folderFd, entry->d_name, AT_REMOVEDIR);
        }
        ::close(fd);
    }
    ::closedir(folder);
}

} // namespace PluginFile
