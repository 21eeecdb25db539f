// Finding and opening the program's plugins (the SIP engine, the browser): shared objects beside the
// program, loaded once on a worker thread and never unloaded.
#pragma once

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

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

} // namespace PluginFile
