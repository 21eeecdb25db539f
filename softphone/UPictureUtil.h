// Scaling of the agent picture into the small bitmap the softphone shows.
#pragma once

#include <QString>

class PictureUtil {
public:
    // Scales srcPath to sw x sh (aspect not kept) and saves it as a 32-bit BMP at desPath; srcPath is
    // deleted.
    static bool CompressToBmp(const QString &srcPath, const QString &desPath, int sw, int sh);
};
