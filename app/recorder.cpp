#include "app/recorder.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A recording that had to stop, and why.
Q_LOGGING_CATEGORY(lcRecord, "acmeter.record")

namespace {
constexpr auto FlushInterval = std::chrono::seconds(1);
}

std::unique_ptr<Recorder> Recorder::open(const QString &path, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct stat st { };
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *error = QStringLiteral("cannot record to %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<Recorder>(new Recorder(fd, path, st.st_size == 0));
}

Recorder::Recorder(int fd, const QString &path, bool header) : fd(fd), path(path), headerDue(header)
{
    pending.reserve(64);
    writer = std::thread([this] { run(); });
}

Recorder::~Recorder()
{
    finish();
}

void Recorder::finish()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (writer.joinable())
        writer.join();
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void Recorder::queue(const Entry &entry)
{
    if (failed_)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!stopping)
        pending.push_back(entry);
}

void Recorder::answer(const uint8_t *bytes)
{
    Entry e{std::chrono::system_clock::now(), acm::RecordEvent::LinkBack, bytes[0], {}};
    if (link == Link::Lost)
        queue(e);
    link = Link::Up;
    lastAddress = bytes[0];
    e.event = acm::RecordEvent::Reading;
    std::memcpy(e.bytes.data(), bytes, e.bytes.size());
    queue(e);
}

void Recorder::linkLost()
{
    // A link that never carried an answer is not lost; one already lost is
    // not lost again.
    if (link != Link::Up)
        return;
    link = Link::Lost;
    queue({std::chrono::system_clock::now(), acm::RecordEvent::LinkLost, lastAddress, {}});
}

void Recorder::writeCutShort(int reg, std::optional<int32_t> held)
{
    Entry e{std::chrono::system_clock::now(), acm::RecordEvent::WriteCutShort, lastAddress, {}};
    for (int k = 0; k < acm::SettingCount; ++k)
        if (acm::settingRows()[k]->reg == reg)
            e.setting = k;
    e.held = held;
    queue(e);
}

void Recorder::run()
{
    std::vector<Entry> batch;
    batch.reserve(64);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait_for(lock, FlushInterval, [this] { return stopping; });
        const bool last = stopping;
        batch.swap(pending);
        lock.unlock();
        if (!failed_ && (!batch.empty() || headerDue) && !writeOut(batch))
            failed_ = true;
        batch.clear();
        if (last)
            return;
        lock.lock();
    }
}

bool Recorder::writeOut(const std::vector<Entry> &entries)
{
    std::string text;
    if (headerDue)
        text = acm::csvHeader();
    acm::Record record;
    for (const Entry &e : entries) {
        record.time = acm::utcTime(e.time);
        record.address = e.address;
        record.event = e.event;
        record.setting = e.setting;
        record.heldKnown = e.held.has_value();
        record.held = e.held.value_or(0);
        if (e.event == acm::RecordEvent::Reading)
            record.reading = acm::decodeAnswer(e.bytes.data(), separator_);
        text += acm::csvRow(record);
    }

    const char *why = nullptr;
    struct stat st { };
    // Writing on into a file that was deleted would lose every row unseen.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0)
        why = "the file was removed";
    for (size_t done = 0; !why && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            why = n < 0 ? std::strerror(errno) : "nothing was written";
        else
            done += size_t(n);
    }
    if (why) {
        qCWarning(lcRecord).noquote()
            << QStringLiteral("cannot write to %1: %2; recording stopped, polling goes on")
                   .arg(path, QString::fromLocal8Bit(why));
        return false;
    }
    headerDue = false;
    return true;
}
