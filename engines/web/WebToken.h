// The secret that lets a browser write: made long and random, kept in a file only its owner can
// read, compared in constant time, and guarded against guessing by a bounded table of the peers
// that guessed wrong, each kept waiting longer the more it misses.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>

namespace karvex {

// 32 random bytes from the system's generator, in base64url without padding (43 characters).
QByteArray newToken();

// Writes a new token to path, readable and writable by its owner only (replacing the file
// whole, never leaving a part written); empty and why in `error` when it could not.
QByteArray writeNewToken(const QString &path, QString *error);

// The first line of the file, or empty and why in `error`: the file missing, readable by others
// than its owner, longer than a token, or its line shorter than 16 characters. The file is named
// in the error, its content never.
QByteArray readTokenFile(const QString &path, QString *error);

// Whether the two are equal, in a time that does not depend on where they differ.
bool sameToken(const QByteArray &given, const QByteArray &expected);

// Which peers guessed wrong, and until when each waits. A peer is its address (an IPv6 peer
// its /64 network, which one host holds whole). The table holds at most kMaxPeers; past that the
// peer whose last miss is oldest is forgotten first.
class TokenGuard
{
public:
    static constexpr int kMaxPeers = 1024;
    static constexpr int kFreeMisses = 5; // misses before the first wait
    static constexpr qint64 kLongestWaitMs = 60000;
    static constexpr qint64 kForgetMs =
        10 * 60000; // a peer with no miss for this long is forgotten

    // How long the peer must still wait before a token of its is looked at; 0 when it may try.
    qint64 waitMs(const QHostAddress &peer) const;
    void missed(const QHostAddress &peer);
    void succeeded(const QHostAddress &peer);
    int size() const { return int(m_peers.size()); }

private:
    struct Peer
    {
        int misses = 0;
        qint64 lastMissMs = 0;
        qint64 waitUntilMs = 0;
    };
    static QByteArray key(const QHostAddress &peer);
    void forgetOld();

    QElapsedTimer m_clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    QHash<QByteArray, Peer> m_peers;
};

} // namespace karvex
