// Scaling of the agent picture into a 32-bit BMP file, and the picture cache's writes.
#include "softphone/UPictureUtil.h"

#include "core/PluginFile.h"
#include "core/UHttpUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryFile>
#include <QtEndian>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void putLE16(QByteArray &out, quint16 v) {
    const quint16 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char *>(&le), 2);
}

void putLE32(QByteArray &out, quint32 v) {
    const quint32 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char *>(&le), 4);
}

// Writes a new file beside path and renames it to path. The new file is made by mkstemp (never through an
// existing name, so a link planted under that name is not followed), and the rename replaces whatever has
// the name, a link included, rather than what a link points at. Readers see the old file or the whole
// new one. The file stays private to the user, as mkstemp makes it.
bool writeThroughRename(const QString &path, const QByteArray &content) {
    const QFileInfo target(path);
    QByteArray temporary = QFile::encodeName(target.absolutePath() + "/." + target.fileName() + ".XXXXXX");
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = true;
    for (qsizetype done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(temporary.constData());
    return ok;
}

// Qt's own BMP writer stores 24 bits per pixel; the picture cache holds 32-bit bitmaps (BI_RGB, bottom-up).
bool write32BitBmp(const QImage &image, const QString &path) {
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    const quint32 rowBytes = quint32(pixels.width()) * 4;
    const quint32 dataBytes = rowBytes * quint32(pixels.height());
    QByteArray out;
    out.reserve(int(54 + dataBytes));
    out.append("BM", 2);
    putLE32(out, 54 + dataBytes);
    putLE32(out, 0);
    putLE32(out, 54);
    putLE32(out, 40);
    putLE32(out, quint32(pixels.width()));
    putLE32(out, quint32(pixels.height()));
    putLE16(out, 1);
    putLE16(out, 32);
    putLE32(out, 0); // BI_RGB
    putLE32(out, dataBytes);
    putLE32(out, 3780); // 96 dpi
    putLE32(out, 3780);
    putLE32(out, 0);
    putLE32(out, 0);
    for (int y = pixels.height() - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            const QRgb p = line[x];
            const char bgra[4] = {char(qBlue(p)), char(qGreen(p)), char(qRed(p)), char(qAlpha(p))};
            out.append(bgra, 4);
        }
    }
    return writeThroughRename(path, out);
}

} // namespace

bool PictureUtil::CompressToBmp(const QString &srcPath, const QString &desPath, int sw, int sh) {
    bool ok = false;
    {
        const QImage source(srcPath);
        if (!source.isNull() && sw > 0 && sh > 0) {
            const QImage scaled = source.convertToFormat(QImage::Format_ARGB32)
                                      .scaled(sw, sh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            ok = write32BitBmp(scaled, desPath);
        }
    }
    QFile::remove(srcPath);
    return ok;
}

bool PictureUtil::IsCached(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PictureUtil::FetchToBmp(const QString &url, const QString &desPath, int sw, int sh) {
    // Fetched into a private file of its own: any name in the cache folder could be a planted link. It stays
    // open, marked in use, until the download is done, so that another copy of the program starting
    // meanwhile does not take it for a killed run's leftover.
    QTemporaryFile download(QDir::tempPath() + '/' + PluginFile::kPictureDownloadPrefix + "XXXXXX");
    if (!download.open())
        return false;
    PluginFile::MarkInUse(download.handle());
    if (!HttpUtil::downloadFile(url, download.fileName()))
        return false;
    return CompressToBmp(download.fileName(), desPath, sw, sh);
}
