// The protection of remembered passwords: round trip, legacy values, the key file.
#include "core/ProtectedStore.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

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
    box[box.size() - 1] = char(box[box.size() - 1] ^ 0x01);
    EXPECT_EQ(ProtectedStore::Unprotect(ProtectedStore::Prefix() + QString::fromLatin1(box.toBase64())), "");
    EXPECT_EQ(ProtectedStore::Unprotect(ProtectedStore::Prefix() + "AAAA"), "");
}

TEST(ProtectedStore, KeyFileBelongsToTheUserAlone) {
    ProtectedStore::Protect("x");
    const QFileInfo info(ProtectedStore::KeyFilePath());
    ASSERT_TRUE(info.exists());
    EXPECT_TRUE(info.absoluteFilePath().endsWith("/quor/remember.key"));
    EXPECT_EQ(info.size(), 32);
    EXPECT_EQ(info.permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

} // namespace
