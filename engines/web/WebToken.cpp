/*
 * Makes the write token, keeps it in a file, reads it back, compares it, and tracks the peers that
 * guessed it wrong. writeNewToken takes a fresh value from newToken; readTokenFile refuses any
 * file that others can reach or whose length is wrong. sameToken compares SHA-256 digests, so the
 * inputs may differ in length. TokenGuard keys each peer by its IPv4 address or its IPv6 /64:
 * missed lengthens the peer's wait, succeeded clears it, and waitMs reports what is left.
 */
#include "WebToken.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>

namespace karvex {

namespace {

// Reading one byte more than this tells a file that is too long from one of exactly this size.
constexpr qint64 kTokenFileMax = 4096;
constexpr int kShortestToken = 16;

} // namespace

QByteArray newToken()
{
    // 32 bytes are 256 bits, which become 43 base64url characters once the padding is left off.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray writeNewToken(const QString &path, QString *error)
{
    QSaveFile file(path);
    // Private before the first byte goes in: the file is never readable by others with the
    // token in it, not even for a moment.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *error =
            QStringLiteral("cannot write the token file '%1': %2").arg(path, file.errorString());
        return {};
    }
    const QByteArray token = newToken();
    // The write must report every token byte plus the newline. Only commit replaces the file at
    // path, so a failed write leaves the old file as it was.
    if (file.write(token + '\n') != token.size() + 1 || !file.commit()) {
        *error =
            QStringLiteral("cannot write the token file '%1': %2").arg(path, file.errorString());
        return {};
    }
    return token;
}

QByteArray readTokenFile(const QString &path, QString *error)
{
    const QFileInfo info(path);
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the token file '%1': %2")
                     .arg(path, info.exists() && !info.isFile() ? QStringLiteral("not a file")
                                                                : file.errorString());
        return {};
    }
    if (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                              QFileDevice::WriteGroup | QFileDevice::WriteOther)) {
        *error = QStringLiteral("the token file '%1' can be read or changed by others than its "
                                "owner: chmod 600 it")
                     .arg(path);
        return {};
    }
    // At most kTokenFileMax + 1 bytes are read, so a file of 4097 bytes or more fails the size
    // check below.
    const QByteArray content = file.read(kTokenFileMax + 1);
    if (content.size() > kTokenFileMax) {
        *error = QStringLiteral("the token file '%1' is longer than a token").arg(path);
        return {};
    }
    const qsizetype end = content.indexOf('\n');
    // Only the first line counts. A trailing '\r' is dropped so that a file with CRLF line ends
    // gives the same token.
    QByteArray token = end < 0 ? content : content.left(end);
    if (token.endsWith('\r'))
        token.chop(1);
    if (token.size() < kShortestToken) {
        *error = QStringLiteral("the token in '%1' is shorter than %2 characters: make a long "
                                "random one with --new-token")
                     .arg(path)
                     .arg(kShortestToken);
        return {};
    }
    return token;
}

bool sameToken(const QByteArray &given, const QByteArray &expected)
{
    // Digests of equal length, compared whole: neither the length nor the first difference of
    // what was given shows in the time taken.
    const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
    unsigned char differs = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        differs |= static_cast<unsigned char>(a[i] ^ b[i]);
    // An empty expected token matches nothing. It is checked after the loop, so the loop always
    // runs over the whole digest.
    return differs == 0 && !expected.isEmpty();
}

QByteArray TokenGuard::key(const QHostAddress &peer)
{
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4)
        return QByteArray::number(v4);
    const Q_IPV6ADDR v6 = peer.toIPv6Address();
    // The first 8 bytes of an IPv6 address are its /64 prefix, so every address in that network
    // shares one record.
    return QByteArray(reinterpret_cast<const char *>(v6.c), 8);
}

qint64 TokenGuard::waitMs(const QHostAddress &peer) const
{
    const auto found = m_peers.constFind(key(peer));
    if (found == m_peers.cend())
        return 0;
    // The time left is clamped at 0 once waitUntilMs has passed.
    return std::max<qint64>(0, found->waitUntilMs - m_clock.elapsed());
}

void TokenGuard::missed(const QHostAddress &peer)
{
    const QByteArray k = key(peer);
    // Only a new peer arriving at a full table makes room. Stale records go first; if the table is
    // still full, the record with the oldest last miss is dropped.
    if (!m_peers.contains(k) && m_peers.size() >= kMaxPeers) {
        forgetOld();
        if (m_peers.size() >= kMaxPeers) {
            const auto oldest =
                std::min_element(m_peers.begin(), m_peers.end(), [](const Peer &a, const Peer &b) {
                    return a.lastMissMs < b.lastMissMs;
                });
            m_peers.erase(oldest);
        }
    }
    Peer &p = m_peers[k];
    const qint64 now = m_clock.elapsed();
    ++p.misses;
    p.lastMissMs = now;
    if (p.misses > kFreeMisses) {
        // One second after the free misses, doubling with every miss after, up to a minute.
        const int doublings = std::min(p.misses - kFreeMisses - 1, 16);
        p.waitUntilMs = now + std::min<qint64>(kLongestWaitMs, qint64(1000) << doublings);
    }
}

void TokenGuard::succeeded(const QHostAddress &peer)
{
    // A success drops the whole record, so the misses count from zero again.
    m_peers.remove(key(peer));
}

void TokenGuard::forgetOld()
{
    const qint64 now = m_clock.elapsed();
    m_peers.removeIf([now](const QHash<QByteArray, Peer>::iterator &it) {
        // A record goes only after 10 minutes without a miss, and only once its wait has run out.
        return now - it->lastMissMs > kForgetMs && now >= it->waitUntilMs;
    });
}

} // namespace karvex
