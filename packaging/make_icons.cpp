// Scales the logo into the icon theme's sizes for the package:
//   quor_make_icons <logo.png> <theme folder> <size>...
// writes <theme folder>/<size>x<size>/apps/quor.png for each size.
#include <QDir>
#include <QImage>
#include <QString>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <logo.png> <theme folder> <size>...\n", argv[0]);
        return 2;
    }
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QImage logo(source);
    if (logo.isNull()) {
        std::fprintf(stderr, "%s: cannot read the picture %s\n", argv[0], argv[1]);
        return 1;
    }
    // Icon themes hold square pictures; a logo of another shape would come out stretched.
    if (logo.width() != logo.height()) {
        std::fprintf(stderr, "%s: the logo %s is %dx%d, not square\n", argv[0], argv[1], logo.width(),
                     logo.height());
        return 1;
    }
    const QString theme = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size < 8 || size > 1024) {
            std::fprintf(stderr, "%s: %s is not an icon size\n", argv[0], argv[i]);
            return 2;
        }
        const QString folder = theme + QStringLiteral("/%1x%1/apps").arg(size);
        const QString target = folder + QStringLiteral("/quor.png");
        const QImage icon = logo.convertToFormat(QImage::Format_ARGB32)
                                .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!QDir().mkpath(folder) || !icon.save(target, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(target));
            return 1;
        }
    }
    return 0;
}
