#include "softphone/UPictureUtil.h"

#include <QFile>
#include <QImage>

bool PictureUtil::CompressToBmp(const QString &srcPath, const QString &desPath, int sw, int sh) {
    bool ok = false;
    {
        QImage source(srcPath);
        if (!source.isNull() && sw > 0 && sh > 0) {
            const QImage scaled = source.convertToFormat(QImage::Format_ARGB32)
                                      .scaled(sw, sh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            ok = scaled.save(desPath, "BMP");
        }
    }
    QFile::remove(srcPath);
    return ok;
}
