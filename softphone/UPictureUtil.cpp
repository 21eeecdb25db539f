// Scaling of the agent picture into a 32-bit BMP file.
#include "softphone/UPictureUtil.h"

#include <QFile>
#include <QImage>
#include <QSaveFile>
#include <QtEndian>

namespace {

void putLE16(QByteArray &out, quint16 v) {
    const quint16 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char *>(&le), 2);
}

void putLE32(QByteArray &out, quint32 v) {
    const quint32 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char *>(&le), 4);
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
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size() && file.commit();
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
