// The agent picture: downloaded once into the "./hsp" cache as a 70 x 70 bitmap, keyed by its file name.
#include "core/FCtrl.h"
#include "softphone/FMain.h"
#include "softphone/UPictureUtil.h"
#include "tests/support/AppFixture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

size_t pictureRequests(devserver::DevServer &server) {
    size_t n = 0;
    for (const auto &r : server.requests())
        if (r.method == "GET")
            ++n;
    return n;
}

QImage pictureOf(const QLabel *label) {
    return label->pixmap().toImage();
}

class HeaderPicture : public quortest::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        BaseUrl = QString::fromStdString(server->baseUrl());
    }
    // A bitmap of one colour in the cache, as an earlier run would have left it.
    void fillCache(const QString &name, QColor colour) {
        QDir().mkpath("./hsp");
        QImage image(70, 70, QImage::Format_RGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save("./hsp/" + name, "BMP"));
    }
};

TEST_F(HeaderPicture, DownloadsOnceAndConvertsToA70x70Bitmap) {
    const QImage before = pictureOf(mainForm->HeaderImage);
    mainForm->LoadUserHeaderImage("images/head/agent1001.png");
    EXPECT_EQ(pictureRequests(*server), 1u);
    EXPECT_TRUE(QFile::exists("./hsp/agent1001.bmp"));
    EXPECT_FALSE(QFile::exists("./hsp/agent1001.png"));
    const QImage cached("./hsp/agent1001.bmp");
    EXPECT_EQ(cached.size(), QSize(70, 70));
    EXPECT_NE(pictureOf(mainForm->HeaderImage), before);

    mainForm->LoadUserHeaderImage("images/head/agent1001.png");
    EXPECT_EQ(pictureRequests(*server), 1u);
}

TEST_F(HeaderPicture, CacheIsKeyedByTheFileNameAlone) {
    fillCache("agent1001.bmp", Qt::red);
    // Another folder, same file name: the cached picture is used, nothing is fetched.
    mainForm->LoadUserHeaderImage("other/place/agent1001.png");
    EXPECT_EQ(pictureRequests(*server), 0u);
    EXPECT_EQ(pictureOf(mainForm->HeaderImage).pixelColor(35, 35), QColor(Qt::red));

    // Without "/" the whole path is the name; without "." the cache is the bare name "bmp".
    fillCache("plain.bmp", Qt::green);
    mainForm->LoadUserHeaderImage("plain.jpg");
    EXPECT_EQ(pictureOf(mainForm->HeaderImage).pixelColor(35, 35), QColor(Qt::green));
    fillCache("bmp", Qt::blue);
    mainForm->LoadUserHeaderImage("images/noextension");
    EXPECT_EQ(pictureOf(mainForm->HeaderImage).pixelColor(35, 35), QColor(Qt::blue));
    EXPECT_EQ(pictureRequests(*server), 0u);
}

TEST_F(HeaderPicture, EmptyPathOrFailuresKeepThePictureShown) {
    const QImage before = pictureOf(mainForm->HeaderImage);
    mainForm->LoadUserHeaderImage("");
    EXPECT_FALSE(QDir("./hsp").exists());
    mainForm->LoadUserHeaderImage("images/head/missing.png");
    EXPECT_EQ(pictureOf(mainForm->HeaderImage), before);
    EXPECT_FALSE(QFile::exists("./hsp/missing.bmp"));
    // The server's address is not a picture: the conversion fails and the download is removed.
    mainForm->LoadUserHeaderImage("client/api/login.json");
    EXPECT_EQ(pictureOf(mainForm->HeaderImage), before);

    // A file where the cache folder should be.
    QDir("./hsp").removeRecursively();
    workDir->writeFile("hsp", "x");
    mainForm->LoadUserHeaderImage("images/head/agent1001.png");
    EXPECT_EQ(pictureOf(mainForm->HeaderImage), before);
}

class BitmapPicture : public HeaderPicture {
protected:
    BitmapPicture() {
        // The server's web folder holds a picture that is itself a BMP.
        QImage face(100, 100, QImage::Format_RGB32);
        face.fill(Qt::red);
        QDir().mkpath(www.path() + "/pic");
        face.save(www.path() + "/pic/face.bmp", "BMP");
        serverOptions.wwwRoot = www.path().toStdString();
    }
    QTemporaryDir www;
};

TEST_F(BitmapPicture, DownloadDoesNotTakeTheCacheFileName) {
    mainForm->LoadUserHeaderImage("pic/face.bmp");
    EXPECT_EQ(pictureRequests(*server), 1u);
    const QImage cached("./hsp/face.bmp");
    EXPECT_EQ(cached.size(), QSize(70, 70));
    EXPECT_EQ(pictureOf(mainForm->HeaderImage).pixelColor(35, 35), QColor(Qt::red));
    mainForm->LoadUserHeaderImage("pic/face.bmp");
    EXPECT_EQ(pictureRequests(*server), 1u);
}

TEST(PictureUtil, ScalesIntoA32BitBmpAndDeletesTheSource) {
    quortest::TempWorkDir dir;
    QImage wide(200, 50, QImage::Format_RGB32);
    wide.fill(QColor(10, 120, 200));
    ASSERT_TRUE(wide.save("src.png"));
    ASSERT_TRUE(PictureUtil::CompressToBmp("src.png", "out.bmp", 70, 70));
    EXPECT_FALSE(QFile::exists("src.png"));
    QFile out("out.bmp");
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray bytes = out.readAll();
    ASSERT_GE(bytes.size(), 54);
    EXPECT_EQ(bytes.left(2), "BM");
    EXPECT_EQ(qFromLittleEndian<quint16>(bytes.constData() + 28), 32);
    const QImage read("out.bmp");
    EXPECT_EQ(read.size(), QSize(70, 70));
    EXPECT_EQ(read.pixelColor(35, 35), QColor(10, 120, 200));

    dir.writeFile("bad.png", "not a picture");
    EXPECT_FALSE(PictureUtil::CompressToBmp("bad.png", "bad.bmp", 70, 70));
    EXPECT_FALSE(QFile::exists("bad.png"));
    EXPECT_FALSE(QFile::exists("bad.bmp"));
}

} // namespace
