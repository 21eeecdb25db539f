// The protection of remembered passwords: round trip, legacy values, the key file.
#include "core/ProtectedStore.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises the store that seals remembered passwords, through its public calls and a real key
// file on disk. A stored value is the prefix followed by the base64 text of a box: nonce, then tag
// and ciphertext. A value without the prefix comes back as it is, and one that does not open gives
// an empty string. The last test seals and opens boxes with libsodium itself to tell which key was
// used, and first points the data folder at a temporary directory.
TEST(ProtectedStore, ProtectedValuesOpenAgainAndHideTheText) {
    for (const QString &plain : {QString("1001pass"), QString("密码 with spaces+=&"), QString(200, 'x')}) {
        const QString stored = ProtectedStore::Protect(plain);
        EXPECT_TRUE(stored.startsWith(ProtectedStore::Prefix()));
        EXPECT_FALSE(stored.contains(plain));
        EXPECT_EQ(ProtectedStore::Unprotect(stored), plain);
        // A fresh nonce each time: equal passwords do not give equal stored values.
        EXPECT_NE(ProtectedStore::Protect(plain), stored);
    }
    EXPECT_EQ(ProtectedStore::Protect(""), "");
}

TEST(ProtectedStore, LegacyAndDamagedValues) {
    EXPECT_EQ(ProtectedStore::Unprotect("plain-old"), "plain-old");
    EXPECT_EQ(ProtectedStore::Unprotect(""), "");
    // One changed byte of the sealed box: the value does not open.
    const QString stored = ProtectedStore::Protect("secret");
    QByteArray box = QByteArray::fromBase64(stored.mid(ProtectedStore::Prefix().size()).toLatin1());
    // The last byte is ciphertext covered by the authentication tag, so flipping one bit makes the
    // check fail.
    box[box.size() - 1] = char(box[box.size() - 1] ^ 0x01);
    EXPECT_EQ(ProtectedStore::Unprotect(ProtectedStore::Prefix() + QString::fromLatin1(box.toBase64())), "");
    // Four base64 characters hold 3 bytes, fewer than the nonce alone needs.
    EXPECT_EQ(ProtectedStore::Unprotect(ProtectedStore::Prefix() + "AAAA"), "");
}

TEST(ProtectedStore, KeyFileBelongsToTheUserAlone) {
    // Protecting a value makes sure the key file exists before it is inspected.
    ProtectedStore::Protect("x");
    const QFileInfo info(ProtectedStore::KeyFilePath());
    ASSERT_TRUE(info.exists());
    EXPECT_TRUE(info.absoluteFilePath().endsWith("/quor/remember.key"));
    EXPECT_EQ(info.size(), 32);
    EXPECT_EQ(info.permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

// A key file someone else could know is never used: a key readable by others, a link to a key elsewhere,
// another user's file, a pipe. Each is replaced by a key of the user's own, and what is protected afterwards
// does not open with the planted key.
TEST(ProtectedStore, KeyFileSomeoneElseCouldKnowIsRefusedAndReplaced) {
    quortest::TempWorkDir dir;
    // Puts the variable back on leaving the test, also after a failed assertion. Declared after
    // dir, it is destroyed before it.
    struct DataHome {
        QByteArray previous = qgetenv("XDG_DATA_HOME");
        ~DataHome() { qputenv("XDG_DATA_HOME", previous); }
    } restore;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + "/data"));
    const QByteArray planted(32, 'K');
    // Builds a box in the store's layout: 24 bytes of nonce, 16 of tag, then the ciphertext, so
    // the 7 bytes of "planted" make 47. The key must be 32 bytes long.
    const auto sealWith = [](const QByteArray &key, const QByteArray &plain) {
        QByteArray box(int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plain.size(), '\0');
        auto *out = reinterpret_cast<unsigned char *>(box.data());
        randombytes_buf(out, crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(
            out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(plain.constData()),
            size_t(plain.size()), out, reinterpret_cast<const unsigned char *>(key.constData()));
        return ProtectedStore::Prefix() + QString::fromLatin1(box.toBase64());
    };
    // True when the tag verifies under this key. The box must hold at least 40 bytes, or the plain
    // size would be negative; "secret" gives 46.
    const auto opensWith = [](const QByteArray &key, const QString &stored) {
        const QByteArray box = QByteArray::fromBase64(stored.mid(ProtectedStore::Prefix().size()).toLatin1());
        QByteArray plain(box.size() - int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES), '\0');
        const auto *in = reinterpret_cast<const unsigned char *>(box.constData());
        return crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
                                          in + crypto_secretbox_NONCEBYTES,
                                          size_t(box.size()) - crypto_secretbox_NONCEBYTES, in,
                                          reinterpret_cast<const unsigned char *>(key.constData())) == 0;
    };
    const QString elsewhere = dir.path() + "/elsewhere.key";
    const auto writeKey = [&](const QString &path, mode_t mode) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(planted) == planted.size());
        f.close();
        // Set explicitly, since the mode a file gets at creation depends on the umask.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    };
    // Each entry puts something unacceptable at the key path. Root can read another user's 0600
    // file, so in that case the refusal has to rest on the owner. Nothing writes to the pipe, so
    // an open that waits for a writer would hang the test.
    const struct {
        const char *what;
        std::function<void(const QString &)> plant;
        bool needsRoot = false; // only root can give a file away
    } cases[] = {
        {"readable by others (0644)", [&](const QString &path) { writeKey(path, 0644); }},
        {"writable by the group (0620)", [&](const QString &path) { writeKey(path, 0620); }},
        {"a link to a key elsewhere",
         [&](const QString &path) {
             writeKey(elsewhere, 0600);
             ASSERT_TRUE(QFile::link(elsewhere, path));
         }},
        {"another user's file",
         [&](const QString &path) {
             writeKey(path, 0600);
             ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
         },
         true},
        {"a pipe",
         [&](const QString &path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); }},
    };
    const QString keyPath = ProtectedStore::KeyFilePath();
    // The loop deletes the file at this path, so it must lie in the temporary folder and not be
    // the user's real key.
    ASSERT_TRUE(keyPath.startsWith(dir.path()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(keyPath).absolutePath()));
    for (const auto &c : cases) {
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(c.what);
        // The round before left a new key here, and neither a link nor a pipe can be made over an
        // existing file.
        QFile::remove(keyPath);
        QFile::remove(elsewhere);
        c.plant(keyPath);
        // A value sealed with the planted key is not opened with it.
        EXPECT_EQ(ProtectedStore::Unprotect(sealWith(planted, "planted")), "");

        const QString stored = ProtectedStore::Protect("secret");
        EXPECT_FALSE(opensWith(planted, stored));
        EXPECT_EQ(ProtectedStore::Unprotect(stored), "secret");
        struct stat key {};
        // lstat looks at the path itself; stat would follow a link left in place and report a
        // regular file.
        ASSERT_EQ(::lstat(QFile::encodeName(keyPath).constData(), &key), 0);
        EXPECT_TRUE(S_ISREG(key.st_mode));
        EXPECT_EQ(key.st_uid, ::geteuid());
        // The mask drops the file type and keeps the permission bits, including the special ones.
        EXPECT_EQ(key.st_mode & 07777, 0600u);
        // Present in the link case alone, as it is removed at the start of each round.
        if (QFileInfo::exists(elsewhere)) {
            QFile target(elsewhere);
            ASSERT_TRUE(target.open(QIODevice::ReadOnly));
            EXPECT_EQ(target.readAll(), planted); // what the link pointed at is left alone
        }
    }
}

} // namespace
