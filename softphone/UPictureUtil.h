// Scaling of the agent picture into the small bitmap the softphone shows, and the cache it is kept in.
#pragma once

#include <QString>

class PictureUtil {
public:
    // Scales srcPath to sw x sh (aspect not kept) and saves it as a 32-bit BMP at desPath; srcPath is
    // deleted. desPath is written through a new file and a rename: a link at desPath is replaced, never
    // followed.
    static bool CompressToBmp(const QString &srcPath, const QString &desPath, int sw, int sh);
    // Downloads url into a private temporary file and stores it as CompressToBmp does.
    static bool FetchToBmp(const QString &url, const QString &desPath, int sw, int sh);
    // A cached picture is a regular file; a link planted under its name does not count.
    static bool IsCached(const QString &path);
};
