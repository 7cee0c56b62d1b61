#include "app/recorder.h"

#include <QFile>
#include <QLoggingCategory>

#include <string>

// A recording that had to stop, and why.
Q_LOGGING_CATEGORY(lcRecord, "acmeter.record")

namespace {
constexpr auto FlushInterval = std::chrono::seconds(1);
}

std::unique_ptr<Recorder> Recorder::open(const QString &path, QString *error)
{
    std::string why;
    std::unique_ptr<acm::RecordFile> file =
        acm::RecordFile::open(QFile::encodeName(path).toStdString(), acm::csvHeader(), &why);
    if (!file) {
        *error = QStringLiteral("cannot record to %1: %2").arg(path, QString::fromLocal8Bit(why));
        return nullptr;
    }
    return std::unique_ptr<Recorder>(new Recorder(std::move(file), path));
}

Recorder::Recorder(std::unique_ptr<acm::RecordFile> file, const QString &path)
    : file(std::move(file)), path(path)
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
    file.reset();
}

void Recorder::queue(const Entry &entry)
{
    if (failed_)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!stopping)
        pending.push_back(entry);
}

void Recorder::answer(const acm::Reading &reading)
{
    const auto address = static_cast<uint8_t>(reading.address);
    Entry e{std::chrono::system_clock::now(), acm::RecordEvent::LinkBack, address, {}};
    if (link.answered(WindowLink) == acm::LinkTracker::Change::Back)
        queue(e);
    lastAddress = address;
    e.event = acm::RecordEvent::Reading;
    e.reading = reading;
    queue(e);
}

void Recorder::linkLost()
{
    // A link that never carried an answer is not lost; one already lost is
    // not lost again.
    if (link.missed(WindowLink) != acm::LinkTracker::Change::Lost)
        return;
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
        if (!failed_ && (!batch.empty() || !started) && !writeOut(batch))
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
    acm::Record record;
    for (const Entry &e : entries) {
        record.time = acm::utcTime(e.time);
        record.address = e.address;
        record.event = e.event;
        record.setting = e.setting;
        record.heldKnown = e.held.has_value();
        record.held = e.held.value_or(0);
        if (e.event == acm::RecordEvent::Reading)
            record.reading = e.reading;
        text += acm::csvRow(record);
    }
    // The header where the file is empty (new, or emptied by copytruncate),
    // a new file at the path after a rotation, and no half row left when
    // the write fails.
    std::string why;
    if (!file->append(text, &why)) {
        qCWarning(lcRecord).noquote()
            << QStringLiteral("cannot write to %1: %2; recording stopped, polling goes on")
                   .arg(path, QString::fromLocal8Bit(why));
        return false;
    }
    started = true;
    return true;
}
