// Protected values: secretbox of the text under the per-user key, nonce first, Base64 after the prefix.
#include "core/ProtectedStore.h"

#include "core/PrivateFiles.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void ensureSodium() {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

bool writeAll(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

enum class KeyState { Usable, Missing, Refused };

// Reads the key file without following a link. Only a regular file of this user that no one else may read
// or write is used: a link could point at a key someone else knows, and a key others can read protects
// nothing. A file of the wrong size is damaged beyond use (nothing sealed with it opens).
KeyState readKey(const QByteArray &name, unsigned char (&key)[crypto_secretbox_KEYBYTES]) {
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KeyState::Missing : KeyState::Refused;
    struct stat st {};
    KeyState state = KeyState::Refused;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) == 0600 && st.st_size == off_t(sizeof key)) {
        size_t got = 0;
        while (got < sizeof key) {
            const ssize_t n = ::read(fd, key + got, sizeof key - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        if (got == sizeof key)
            state = KeyState::Usable;
    }
    ::close(fd);
    return state;
}

// Reads the user's key, creating it on first use. The key is written to a private temporary file and then
// linked to its name, so no program ever reads a half-written key and two programs cannot install two keys.
// A key file that is refused is replaced (the rename replaces a link, not what it points at), or no
// password could ever be remembered again.
QByteArray userKey(bool create) {
    const QString path = ProtectedStore::KeyFilePath();
    bool damaged = false;
    {
        unsigned char existing[crypto_secretbox_KEYBYTES];
        const KeyState state = readKey(QFile::encodeName(path), existing);
        if (state == KeyState::Usable) {
            const QByteArray key(reinterpret_cast<const char *>(existing), int(sizeof existing));
            sodium_memzero(existing, sizeof existing);
            return key;
        }
        sodium_memzero(existing, sizeof existing);
        if (!create)
            return {};
        damaged = state == KeyState::Refused;
    }

    const QString folder = QFileInfo(path).absolutePath();
    if (!PrivateFiles::MakeFolder(folder))
        throw std::runtime_error("the data folder cannot be created");
    QByteArray temporary = QFile::encodeName(path + ".XXXXXX");
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw std::runtime_error("the key file cannot be created");
    ::fchmod(fd, 0600);
    unsigned char key[crypto_secretbox_KEYBYTES];
    crypto_secretbox_keygen(key);
    const bool written = writeAll(fd, key, sizeof key) && ::fsync(fd) == 0;
    ::close(fd);
    const QByteArray name = QFile::encodeName(path);
    bool installed = false;
    int installError = 0;
    if (written && damaged) {
        installed = ::rename(temporary.constData(), name.constData()) == 0;
        installError = errno;
    } else if (written) {
        installed = ::link(temporary.constData(), name.constData()) == 0;
        installError = errno;
    }
    ::unlink(temporary.constData());
    const QByteArray result(reinterpret_cast<const char *>(key), int(sizeof key));
    sodium_memzero(key, sizeof key);
    if (installed)
        return result;
    if (written && !damaged && installError == EEXIST)
        return userKey(false);
    throw std::runtime_error("the key file cannot be written");
}

} // namespace

QString ProtectedStore::KeyFilePath() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base + QStringLiteral("/quor/remember.key");
}

QString ProtectedStore::Protect(const QString &text) {
    if (text.isEmpty())
        return QString();
    ensureSodium();
    QByteArray key = userKey(true);
    if (key.size() != int(crypto_secretbox_KEYBYTES))
        throw std::runtime_error("no key to protect with");
    const QByteArray plain = text.toUtf8();
    QByteArray box(int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plain.size(), '\0');
    auto *out = reinterpret_cast<unsigned char *>(box.data());
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char *>(plain.constData()), size_t(plain.size()),
                          out, reinterpret_cast<const unsigned char *>(key.constData()));
    sodium_memzero(key.data(), size_t(key.size()));
    return Prefix() + QString::fromLatin1(box.toBase64());
}

QString ProtectedStore::Unprotect(const QString &stored) {
    if (!IsProtected(stored))
        return stored;
    const QByteArray box = QByteArray::fromBase64(stored.mid(Prefix().size()).toLatin1());
    const int overhead = int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);
    if (box.size() < overhead)
        return QString();
    try {
        ensureSodium();
        QByteArray key = userKey(false);
        if (key.isEmpty())
            return QString();
        QByteArray plain(box.size() - overhead, '\0');
        const auto *in = reinterpret_cast<const unsigned char *>(box.constData());
        const int opened = crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char *>(plain.data()), in + crypto_secretbox_NONCEBYTES,
            size_t(box.size()) - crypto_secretbox_NONCEBYTES, in,
            reinterpret_cast<const unsigned char *>(key.constData()));
        sodium_memzero(key.data(), size_t(key.size()));
        return opened == 0 ? QString::fromUtf8(plain) : QString();
    } catch (const std::exception &) {
        return QString();
    }
}
