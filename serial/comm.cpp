#include "serial/comm.h"
#include "serial/tcp_transport.h"
#include "serial/wire_log.h"

#include "protocol/mbap.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Why a port would not open, and what became of it, for the journal.
Q_LOGGING_CATEGORY(lcSerial, "acmeter.serial", QtInfoMsg)
// Every frame sent and every chunk received; off unless asked for, because
// it writes five lines a second.
Q_LOGGING_CATEGORY(lcWire, "acmeter.wire", QtInfoMsg)

namespace {

char parityLetter(TComm::TParity p)
{
    return p == TComm::Odd ? 'O' : p == TComm::Even ? 'E' : 'N';
}

// The process named by a lock file of the device, as minicom and
// QSerialPort leave them: "LCK..<name>" with the holder's pid first. Each
// takes its lock under the name it opened, so a by-id link and the device
// it leads to are both looked up.
QString lockHolder(const QString &path)
{
    for (QString name : {path, QFileInfo(path).canonicalFilePath()}) {
        if (name.startsWith(QLatin1String("/dev/")))
            name.remove(0, 5);
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        for (const char *dir : {"/run/lock", "/var/lock"}) {
            QFile lock(QStringLiteral("%1/LCK..%2").arg(QLatin1String(dir), name));
            if (!lock.open(QIODevice::ReadOnly))
                continue;
            bool ok = false;
            const qint64 pid = lock.readLine(32).trimmed().toLongLong(&ok);
            if (!ok || pid <= 0)
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (!comm.open(QIODevice::ReadOnly))
                continue;   // a stale lock: QSerialPort ignores it too
            return QStringLiteral("pid %1, %2")
                .arg(pid)
                .arg(QString::fromLocal8Bit(comm.readAll().trimmed()));
        }
    }
    return {};
}

// Why this user may not open the device. Joining its group helps only where
// the group may read and write it, as udev sets up serial devices.
QString noAccess(const QString &path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("this user may not use it");
    const group *g = ::getgrgid(st.st_gid);
    const QString name = g ? QString::fromLocal8Bit(g->gr_name) : QString::number(st.st_gid);
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return QStringLiteral("the device (group \"%1\", mode %2) is not open to this user")
            .arg(name)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QStringLiteral("the device belongs to group \"%1\" and this user may not use it. "
                          "Fix: sudo usermod -aG %1 $USER, then log out and in again")
        .arg(name);
}

// The reason an open failed, in the operator's terms: QSerialPort reports a
// device that another program holds and a device this user may not open
// with the same error.
QString openFailure(const QSerialPort &port, const QString &path)
{
    const QString system = port.errorString();
    switch (port.error()) {
    case QSerialPort::PermissionError: {
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0) {
            const QString holder = lockHolder(path);
            return QStringLiteral("%1; the device is busy: another program has it open%2")
                .arg(system, holder.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(holder));
        }
        return QStringLiteral("%1; %2").arg(system, noAccess(path));
    }
    case QSerialPort::UnsupportedOperationError:
        return QStringLiteral("%1; this is no serial device").arg(system);
    default:
        return system;
    }
}

// The length of the answer a Modbus RTU request asks for, 0 when it is
// none this knows: only a hint for waking less, never what ends a chunk.
qsizetype answerLength(const QByteArray &request)
{
    if (request.size() != 8)
        return 0;
    const auto *r = reinterpret_cast<const uint8_t *>(request.constData());
    switch (r[1]) {
    case 3:
    case 4: {
        const int count = (r[4] << 8) | r[5];
        return count >= 1 && count <= 125 ? 5 + 2 * count : 0;
    }
    case 6:
        return 8;
    default:
        return 0;
    }
}

}   // namespace

static QSerialPort::Parity qtParity(TComm::TParity p)
{
    switch (p) {
    case TComm::Odd:
        return QSerialPort::OddParity;
    case TComm::Even:
        return QSerialPort::EvenParity;
    case TComm::None:
        break;
    }
    return QSerialPort::NoParity;
}

// The port, its end-of-chunk timer and its reopen timer, all on the
// adapter's own thread. Only TComm calls in, always through that thread's
// event loop.
class TCommPort : public QObject {
public:
    explicit TCommPort(TComm *owner)
        : owner(owner), port(this), gap(this), reopen(this), settle(this)
    {
        gap.setSingleShot(true);
        gap.setTimerType(Qt::PreciseTimer);   // the coarse timer ends chunks 5% early or late
        gap.setInterval(TComm::ReadIntervalTimeout);
        reopen.setInterval(TComm::ReopenInterval);
        settle.setSingleShot(true);
        connect(&gap, &QTimer::timeout, this, &TCommPort::deliver);
        connect(&reopen, &QTimer::timeout, this, &TCommPort::tryReopen);
        connect(&settle, &QTimer::timeout, this, &TCommPort::trySettling);
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        connect(&port, &QSerialPort::readyRead, this, &TCommPort::onReadyRead);
        connect(&port, &QSerialPort::errorOccurred, this, &TCommPort::onError);
    }

    struct Settings {
        QString name;   // as the operator typed it
        QString path;
        qint32 baud = 0;
        TComm::TParity parity = TComm::None;
    };

    bool start(const Settings &s, quint64 number)
    {
        settings = s;
        session = number;
        QString why;
        if (!openDevice(&why)) {
            const QString name = shownName();
            qCWarning(lcSerial).noquote()
                << (name.isEmpty() ? QStringLiteral("cannot open: %1").arg(why)
                                   : QStringLiteral("cannot open %1: %2").arg(name, why));
            return false;
        }
        qCInfo(lcSerial).noquote() << QStringLiteral("opened %1 at %2 baud, 8-%3-1")
                                          .arg(shownName())
                                          .arg(settings.baud)
                                          .arg(QLatin1Char(parityLetter(settings.parity)));
        // Open to the window only once said: who sees it open finds the line
        // in the journal.
        isOpen = true;
        started = true;
        return true;
    }

    ~TCommPort() override
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
        unwatch();
    }

    void stop()
    {
        started = false;
        reopen.stop();
        settle.stop();
        unwatch();
        gap.stop();
        chunk.clear();
        if (port.isOpen())
            port.close();
        port.clearError();
        isOpen = false;
    }

    void write(const QByteArray &bytes)
    {
        --queuedWrites;
        if (!port.isOpen())
            return;
        // Bytes already coming in are no answer to this request.
        expected = chunk.isEmpty() ? answerLength(bytes) : 0;
        port.write(bytes);
        // To the driver now, not at the next turn of this thread's loop.
        port.flush();
        qCDebug(lcWire).noquote() << monotonicMicroseconds() << "tx" << hexBytes(bytes);
        if (expected > 0 && !frameEnd)
            awaitAnswer();
    }

    // Only while started: StartComm hands over the rate of the next open.
    void setBaudRate(qint32 rate)
    {
        // The reopen after an unplug uses the last rate the port took: a rate
        // it refused would make every reopen fail while the lamp stays lit.
        bool taken = rate > 0;
        if (taken && port.isOpen()) {
            taken = port.setBaudRate(rate);
            port.clearError();
        }
        if (taken) {
            settings.baud = rate;
            return;
        }
        qCWarning(lcSerial).noquote()
            << QStringLiteral("%1 rejected baud rate %2; it keeps %3, also when it is reopened")
                   .arg(shownName())
                   .arg(rate)
                   .arg(settings.baud);
    }

    // Ends a wait for the rest of an answer: TComm is about to need the
    // thread (close, exit, a new rate).
    void wakeUp() const
    {
        if (wakeFd >= 0)
            ::eventfd_write(wakeFd, 1);
    }

    // As wakeUp, and ends the blocking read of an answer too: bytes that keep
    // coming less than a gap apart would hold it until the answer's length
    // is in. The signal lands either in the read, which then returns, or
    // just before it, where nothing notices it: hence again until the read
    // is over. Stays in force until done() is called.
    void interrupt()
    {
        wanted = true;
        wakeUp();
        for (int tries = 0; reading && tries < 2000; ++tries) {
            ::pthread_kill(reader, SIGURG);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    void done() { wanted = false; }

    TComm *const owner;
    QSerialPort port;
    TComm::FrameEnd frameEnd;
    std::atomic<bool> isOpen{false};
    std::atomic<TComm::TParity> opened{TComm::None};   // read from the window's thread
    std::atomic<int> queuedWrites{0};                  // handed over by TComm, not yet written
    std::atomic<bool> awaiting{false};                 // in the wait for an answer's first byte
    std::atomic<qint64> lastRead{-1};                  // see TComm::lastBytesRead
    std::atomic<bool> wanted{false};                   // TComm needs the thread: read no more
    std::atomic<bool> reading{false};                  // in readTimed, on thread `reader`
    pthread_t reader{};

private:
    // "COM3 (/dev/ttyS2)" when the typed name is not the path itself.
    QString shownName() const
    {
        if (settings.name.isEmpty() || settings.name == settings.path)
            return settings.path;
        return QStringLiteral("%1 (%2)").arg(settings.name, settings.path);
    }

    bool openDevice(QString *why)
    {
        if (settings.path.isEmpty()) {
            *why = QStringLiteral("no port name given");
            return false;
        }
        if (settings.baud <= 0) {
            *why = QStringLiteral("%1 is not a baud rate").arg(settings.baud);
            return false;
        }
        port.setPortName(settings.path);
        port.setBaudRate(settings.baud);
        port.setDataBits(QSerialPort::Data8);
        port.setParity(QSerialPort::NoParity);
        port.setStopBits(QSerialPort::OneStop);
        port.setFlowControl(QSerialPort::NoFlowControl);
        if (!port.open(QIODevice::ReadWrite)) {
            *why = openFailure(port, settings.path);
            port.clearError();
            return false;
        }
        // A pseudo-terminal refuses parity and the modem lines while the line
        // itself works: these must not fail the open.
        opened = settings.parity;
        port.setParity(qtParity(settings.parity));
        port.setDataTerminalReady(true);
        port.setRequestToSend(true);
        port.clear();
        port.clearError();
        return true;
    }

    void onReadyRead()
    {
        if (chunk.isEmpty() && lcWire().isDebugEnabled())
            chunkStart = monotonicMicroseconds();
        chunk.append(port.readAll());
        lastRead = monotonicMicroseconds();
        if (!frameEnd && takeRest())
            return;
        for (qsizetype n; frameEnd && (n = frameEnd(chunk)) > 0 && n <= chunk.size();) {
            hand(chunk.left(n));
            chunk.remove(0, n);
        }
        while (chunk.size() >= TComm::MaxChunk) {
            hand(chunk.left(TComm::MaxChunk));
            chunk.remove(0, TComm::MaxChunk);
        }
        if (chunk.isEmpty())
            gap.stop();
        else
            gap.start(TComm::ReadIntervalTimeout);
    }

    using Clock = std::chrono::steady_clock;
    enum class Wait { Byte, Silence, Elsewhere };

    // Waits until `until` for a byte on the line, leaving it unread.
    // Elsewhere when TComm needs the thread (wakeUp) or the line failed.
    Wait waitForByte(int fd, Clock::time_point until)
    {
        for (;;) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero())
                return Wait::Silence;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{time_t(ns / 1000000000), long(ns % 1000000000)};
            pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::ppoll(watched, 2, &wait, nullptr);
            if (ready < 0 && errno == EINTR)
                continue;
            if (watched[1].revents) {
                eventfd_t ignored;
                ::eventfd_read(wakeFd, &ignored);
            }
            if (ready == 0)
                return Wait::Silence;
            if (ready < 0 || watched[1].revents || watched[0].revents != POLLIN)
                return Wait::Elsewhere;
            return Wait::Byte;
        }
    }

    // The answer to the request just written, when its length is known,
    // without a turn of the event loop for each byte: wait here for its first
    // byte, leaving it unread, so that one blocking read can then take the
    // whole answer. A meter that has not begun to answer within a gap's
    // length is left to the event loop, as are bytes that come later.
    void awaitAnswer()
    {
        const int fd = port.handle();
        if (fd < 0 || wakeFd < 0)
            return;
        // A request queued meanwhile goes out first: TComm wakes this wait
        // for it, and it is not begun while one is queued.
        awaiting = true;
        const bool answering = queuedWrites == 0 &&
            waitForByte(fd, Clock::now() + std::chrono::milliseconds(TComm::ReadIntervalTimeout)) ==
                Wait::Byte;
        awaiting = false;
        if (!answering)
            return;   // no answer yet, wanted elsewhere, or the line failed
        if (lcWire().isDebugEnabled())
            chunkStart = monotonicMicroseconds();
        takeRest(true);
    }

    // The rest of an answer whose length its request told, without waking
    // for each byte: this thread waits for the line itself, and the kernel
    // wakes it when the last byte the answer should have is in (a blocking
    // read with VMIN = the bytes still due, only once a byte is there, so it
    // never waits for one that may not come). The gap is then timed as
    // always, from that byte, by the precise timer; anything more (junk, a
    // longer answer) wakes the thread byte by byte as before. An answer that
    // stops short ends by the kernel's inter-byte timer (VTIME, 0.1 s at the
    // kernel's tick), and a wait with no byte yet by what is left of the
    // gap, or at once when TComm needs the thread (wakeUp). False leaves
    // the chunk to the usual way.
    bool takeRest(bool byteWaiting = false)
    {
        const int fd = port.handle();
        if (expected <= chunk.size() || fd < 0 || wakeFd < 0)
            return false;
        const auto gapLength = std::chrono::milliseconds(TComm::ReadIntervalTimeout);
        auto lastByte = Clock::now();
        while (chunk.size() < expected) {
            if (!byteWaiting) {
                const Wait w = waitForByte(fd, lastByte + gapLength);
                if (w == Wait::Silence) {
                    deliver();   // the whole gap without a byte
                    return true;
                }
                if (w == Wait::Elsewhere)
                    break;   // the gap timer goes on
            }
            byteWaiting = false;
            char bytes[256];
            const int want = int(std::min<qsizetype>(expected - chunk.size(), 255));
            const qsizetype n = readTimed(fd, bytes, want);
            if (n > 0) {
                chunk.append(bytes, n);
                lastByte = Clock::now();
                lastRead = monotonicMicroseconds();
            }
            if (n <= 0 || wanted)
                break;   // the line failed, or TComm needs the thread
            if (n < want) {
                // Ended by the kernel's inter-byte timer, which counts in
                // ticks and may end the read up to a tick (4 ms at 250 Hz)
                // before 0.1 s of silence: a byte within 10 ms more still
                // belongs to this chunk.
                if (waitForByte(fd, lastByte + std::chrono::milliseconds(10)) == Wait::Byte) {
                    byteWaiting = true;
                    continue;
                }
                deliver();
                return true;
            }
        }
        // What is left of the gap, counted from the last byte.
        const auto since =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - lastByte);
        gap.start(std::max<int>(0, TComm::ReadIntervalTimeout - int(since.count() / 1000)));
        return true;
    }

    // One blocking read that returns when `least` bytes are in, or 0.1 s
    // after the last byte, or when interrupt() cuts it short (with what it
    // had, or -1); only called with a byte waiting.
    qsizetype readTimed(int fd, char *bytes, int least)
    {
        termios tio{};
        if (::tcgetattr(fd, &tio) != 0)
            return -1;
        if (tio.c_cc[VMIN] != least || tio.c_cc[VTIME] != 1) {
            // QSerialPort reads without blocking, where these do not count;
            // its setters write back its own copy, so they are set each time.
            tio.c_cc[VMIN] = cc_t(least);
            tio.c_cc[VTIME] = 1;
            if (::tcsetattr(fd, TCSANOW, &tio) != 0)
                return -1;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            return -1;
        reader = ::pthread_self();
        reading = true;
        ssize_t n = -1;
        while (!wanted) {
            n = ::read(fd, bytes, size_t(least));
            if (n >= 0 || errno != EINTR)
                break;
        }
        reading = false;
        ::fcntl(fd, F_SETFL, flags);
        return n;
    }

    void deliver()
    {
        gap.stop();
        expected = 0;   // answered, or the answer was lost in this chunk
        if (chunk.isEmpty())
            return;
        hand(chunk);
        chunk.clear();
    }

    void hand(const QByteArray &bytes)
    {
        // Stamped with the arrival of the chunk's first byte: its distance
        // from the request is the meter's answer time.
        qCDebug(lcWire).noquote() << chunkStart << "rx" << hexBytes(bytes);
        QMetaObject::invokeMethod(
            owner, [o = owner, bytes, s = session] { o->deliver(bytes, s); }, Qt::QueuedConnection);
    }

    void onError(QSerialPort::SerialPortError error)
    {
        if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError &&
            error != QSerialPort::WriteError)
            return;
        if (!port.isOpen())
            return;
        // The device went away (adapter unplugged, far end hung up). QSerialPort
        // would report it on every turn of the event loop; let go of it at once
        // so the kernel can give a replugged adapter the same name, and watch
        // for its return while the operator keeps the port open.
        // errorString() may still hold an older failure (a refused ioctl at
        // open): name what was seen now.
        const QString seen = error == QSerialPort::ReadError ? QStringLiteral("reading failed")
            : error == QSerialPort::WriteError               ? QStringLiteral("writing failed")
                                                             : QStringLiteral("the device is gone");
        qCWarning(lcSerial).noquote()
            << QStringLiteral("lost %1: the device went away (%2); watching for its return")
                   .arg(shownName(), seen);
        port.close();
        port.clearError();
        isOpen = false;
        reopenFailure.clear();
        if (started)
            lookAfter();
    }

    // While the path is missing, the system says when it appears (inotify on
    // the nearest directory that exists), and only a slow look stands in for
    // a filesystem that says nothing. A path that is there but will not open
    // (another program holds it) is tried once a second: no event tells when
    // it is let go.
    void lookAfter()
    {
        const bool there = QFileInfo::exists(settings.path);
        if (!there)
            watch();
        const bool told = watchFd >= 0 && !there;
        reopen.setInterval(told ? TComm::ReopenFallbackInterval : TComm::ReopenInterval);
        if (!reopen.isActive())
            reopen.start();
    }

    // Watches the device's directory, or the nearest of its parents that
    // exists: a by-id directory vanishes with the last adapter in it.
    void watch()
    {
        if (inotifyFd < 0) {
            inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (inotifyFd < 0) {
                qCDebug(lcSerial) << "no inotify, looking once a second";
                return;
            }
            notifier = new QSocketNotifier(inotifyFd, QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, &TCommPort::onDirectoryEvent);
        }
        QString dir = QFileInfo(settings.path).absolutePath();
        while (!QFileInfo(dir).isDir() && dir != QLatin1String("/"))
            dir = QFileInfo(dir).absolutePath();
        if (watchFd >= 0 && dir == watchedDir)
            return;
        if (watchFd >= 0)
            ::inotify_rm_watch(inotifyFd, watchFd);
        watchFd = -1;
        watchedDir.clear();
        // A link or node made, moved in, or given its owner and mode by udev.
        const uint32_t mask =
            IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        watchFd = ::inotify_add_watch(inotifyFd, QFile::encodeName(dir).constData(), mask);
        if (watchFd >= 0) {
            watchedDir = dir;
        } else {
            qCDebug(lcSerial).noquote() << "cannot watch" << dir << "looking once a second";
        }
    }

    // The inotify descriptor lives only while the device is gone.
    void unwatch()
    {
        if (notifier) {
            // Possibly from within its own signal.
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        inotifyFd = -1;
        watchFd = -1;
        watchedDir.clear();
    }

    void onDirectoryEvent()
    {
        // Only whether something changed matters: drain it all.
        alignas(inotify_event) char buffer[4096];
        bool gone = false;
        for (ssize_t n; (n = ::read(inotifyFd, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(at);
                if (e->wd == watchFd && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)))
                    gone = true;
                at += sizeof(inotify_event) + e->len;
            }
        }
        if (!started || port.isOpen())
            return;
        if (gone)
            watchFd = -1;   // the kernel dropped it with its directory
        if (!QFileInfo::exists(settings.path)) {
            // A directory on the way may have come back: watch deeper.
            watch();
            return;
        }
        settleAttempts = 0;
        trySettling();
    }

    // A node udev has just made may refuse the open for a few milliseconds
    // (its owner and mode come a moment later): try again shortly, a few
    // times, before leaving it to the look once a second. These attempts
    // say nothing; the looks say why it will not open.
    void trySettling()
    {
        if (!started || port.isOpen())
            return;
        QString why;
        if (openDevice(&why)) {
            back();
            return;
        }
        static constexpr int delays[] = {10, 20, 40, 80, 160};
        if (settleAttempts < int(std::size(delays))) {
            settle.start(delays[settleAttempts++]);
            return;
        }
        lookAfter();
    }

    void back()
    {
        reopen.stop();
        settle.stop();
        unwatch();
        qCInfo(lcSerial).noquote() << QStringLiteral("%1 is back, reopened").arg(shownName());
        isOpen = true;
    }

    void tryReopen()
    {
        if (!started) {
            reopen.stop();
            return;
        }
        // Nothing to open yet: spare the lock file and the open attempt.
        if (!QFileInfo::exists(settings.path)) {
            lookAfter();
            return;
        }
        QString why;
        if (openDevice(&why)) {
            back();
            return;
        }
        lookAfter();
        // Once a second for as long as it lasts: say it once, and again only
        // when the reason changes.
        if (why != reopenFailure)
            qCWarning(lcSerial).noquote()
                << QStringLiteral("cannot reopen %1: %2").arg(shownName(), why);
        reopenFailure = why;
    }

    Settings settings;
    quint64 session = 0;
    QTimer gap;
    QTimer reopen;
    QTimer settle;
    int settleAttempts = 0;
    int inotifyFd = -1;
    int watchFd = -1;
    QString watchedDir;
    QSocketNotifier *notifier = nullptr;
    int wakeFd = -1;
    qsizetype expected = 0;   // bytes of the answer the last request asked for, 0 unknown
    QByteArray chunk;
    qint64 chunkStart = 0;
    QString reopenFailure;
    bool started = false;
};

namespace {
// Runs f on the port's thread and waits for it: the operations that report
// or change the port's state are done when they return.
template <typename F>
void onPortThread(TCommPort *port, F f)
{
    port->interrupt();
    // Done once on the thread: no read is under way there, and f may
    // delete the port.
    QMetaObject::invokeMethod(
        port,
        [port, &f] {
            port->done();
            f();
        },
        Qt::BlockingQueuedConnection);
}

// What interrupt() sends the adapter's thread. No SA_RESTART, so that a
// blocking read returns; the handler itself does nothing. SIGURG is ignored
// by default, comes from nothing this program does, and debuggers pass it.
void installInterrupt()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa { };
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGURG, &sa, nullptr);
    });
}
}   // namespace

TComm::TComm(QObject *parent) : QObject(parent)
{
    installInterrupt();
    thread.setObjectName(QStringLiteral("Comm1"));
    port = new TCommPort(this);
    port->moveToThread(&thread);
    tcp = new TcpTransport(this);
    tcp->moveToThread(&thread);
    thread.start();
}

TComm::~TComm()
{
    // The port and its timers are torn down on their own thread.
    onPortThread(port, [p = port, t = tcp] {
        p->stop();
        delete p;
        t->stop();
        delete t;
    });
    thread.quit();
    thread.wait();
}

QString TComm::devicePath(const QString &name)
{
    static const QRegularExpression com(QStringLiteral("^COM([0-9]+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(name);
    if (m.hasMatch()) {
        bool ok = false;
        const uint n = m.captured(1).toUInt(&ok);
        if (ok && n >= 1)
            return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    }
    if (name.startsWith(QLatin1Char('/')))
        return name;
    return QStringLiteral("/dev/") + name;
}

bool TComm::StartComm()
{
    if (started)
        return false;
    const acm::PortName net = acm::parsePortName(CommName.toStdString());
    if (net.isNetwork()) {
        if (!net.error.empty()) {
            qCWarning(lcSerial).noquote() << QStringLiteral("cannot open %1: %2")
                                                 .arg(CommName, QString::fromStdString(net.error));
            return false;
        }
        const quint64 number = ++session;
        network = true;
        started = true;
        onPortThread(port, [t = tcp, net, name = CommName, ms = ConnectTimeout, number] {
            t->start(net, name, ms, number);
        });
        return true;
    }
    network = false;
    const TCommPort::Settings s{CommName, CommName.isEmpty() ? QString() : devicePath(CommName),
                                BaudRate, Parity};
    const quint64 number = ++session;
    bool ok = false;
    onPortThread(port, [&] { ok = port->start(s, number); });
    started = ok;
    return ok;
}

void TComm::StopComm()
{
    started = false;
    ++session;
    onPortThread(port, [p = port, t = tcp] {
        p->stop();
        t->stop();
    });
}

bool TComm::WriteCommData(const char *data, quint16 size)
{
    if (network) {
        if (!started || !tcp->isOpen)
            return false;
        QMetaObject::invokeMethod(
            tcp, [t = tcp, bytes = QByteArray(data, size)] { t->write(bytes); },
            Qt::QueuedConnection);
        return true;
    }
    if (!port->isOpen)
        return false;
    ++port->queuedWrites;
    if (port->awaiting)
        port->wakeUp();
    QMetaObject::invokeMethod(
        port, [p = port, bytes = QByteArray(data, size)] { p->write(bytes); },
        Qt::QueuedConnection);
    return true;
}

void TComm::SetBaudRate(qint32 rate)
{
    BaudRate = rate;
    // A closed port takes the rate at StartComm: no trip to its thread for
    // each keystroke in the baud box.
    if (started && !network)
        onPortThread(port, [p = port, rate] { p->setBaudRate(rate); });
}

void TComm::SetFrameEnd(FrameEnd end)
{
    onPortThread(port, [p = port, t = tcp, end = std::move(end)] {
        p->frameEnd = end;
        t->frameEnd = end;
    });
}

bool TComm::deviceOpen() const
{
    if (network)
        return started && tcp->isOpen;
    return port->isOpen;
}

const QSerialPort &TComm::serialPort() const
{
    return port->port;
}

TComm::TParity TComm::openedParity() const
{
    return port->opened;
}

qint64 TComm::lastBytesRead() const
{
    return port->lastRead;
}

void TComm::deliver(const QByteArray &chunk, quint64 number)
{
    if (!started || number != session)
        return;
    emit ReceiveData(this, reinterpret_cast<const uint8_t *>(chunk.constData()),
                     static_cast<quint16>(chunk.size()));
}

void TComm::openResult(bool ok, const QString &reason, quint64 number)
{
    if (!started || number != session)
        return;
    if (ok) {
        emit opened();
        return;
    }
    started = false;
    emit openFailed(reason);
}
