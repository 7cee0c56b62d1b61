#include "app/trend_file.h"

#include "app/trend_texts.h"

#include <QFile>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

namespace {
// Long enough for a thread that looks at its cancel flag after every block
// to see it; short enough for SIGTERM's second.
constexpr auto GiveUpAfter = std::chrono::milliseconds(250);
}

QString refusalText(const acm::FileCheck &check)
{
    if (check.error != 0)
        return QString::fromLocal8Bit(check.reason().c_str());
    switch (check.type) {
    case acm::FileType::Directory:
        return NotAFileText.arg(DirectoryText);
    case acm::FileType::Fifo:
        return NotAFileText.arg(FifoText);
    case acm::FileType::CharacterDevice:
        return NotAFileText.arg(CharacterDeviceText);
    case acm::FileType::BlockDevice:
        return NotAFileText.arg(BlockDeviceText);
    case acm::FileType::Socket:
        return NotAFileText.arg(SocketText);
    case acm::FileType::Regular:
    case acm::FileType::Missing:
        break;
    }
    return QString::fromLocal8Bit(check.reason().c_str());
}

struct RecordingLoader::Shared {
    std::atomic<uint64_t> done{0}, total{0};
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool over = false;                  // guarded by mutex
    RecordingLoader *owner = nullptr;   // guarded by mutex; null once given up
    acm::Recording result;              // guarded by mutex
};

RecordingLoader::RecordingLoader(const QString &path, QObject *parent)
    : QObject(parent), shared(std::make_shared<Shared>()), path_(path)
{
    shared->owner = this;
    thread = std::thread([s = shared, file = QFile::encodeName(path).toStdString()] {
        pthread_setname_np(pthread_self(), "recording");
        acm::Recording r = acm::readRecording(
            file,
            [&s](uint64_t done, uint64_t total) {
                s->done.store(done, std::memory_order_relaxed);
                s->total.store(total, std::memory_order_relaxed);
            },
            &s->cancel);
        // Written in time order unless clocks stepped or files were joined.
        auto earlier = [](const acm::TrendPoint &a, const acm::TrendPoint &b) {
            return a.ms < b.ms;
        };
        if (!s->cancel && !std::is_sorted(r.points.begin(), r.points.end(), earlier))
            std::stable_sort(r.points.begin(), r.points.end(), earlier);
        const std::lock_guard<std::mutex> lock(s->mutex);
        s->result = std::move(r);
        s->over = true;
        s->ended.notify_all();
        // Posted under the lock that the owner's end takes: it reaches an
        // owner still there, or none (Qt drops what was posted to an object
        // deleted meanwhile).
        if (RecordingLoader *owner = s->owner)
            QMetaObject::invokeMethod(
                owner, [owner] { emit owner->finished(); }, Qt::QueuedConnection);
    });
}

RecordingLoader::~RecordingLoader()
{
    shared->cancel = true;
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->owner = nullptr;
    const bool over = shared->ended.wait_for(lock, GiveUpAfter, [this] { return shared->over; });
    lock.unlock();
    if (over)
        thread.join();
    else
        thread.detach();   // it holds its own share of what it reads into
}

int RecordingLoader::percent() const
{
    const uint64_t total = shared->total.load(std::memory_order_relaxed);
    const uint64_t done = shared->done.load(std::memory_order_relaxed);
    return total > 0 ? int(100.0 * double(std::min(done, total)) / double(total)) : 0;
}

acm::Recording RecordingLoader::takeResult()
{
    const std::lock_guard<std::mutex> lock(shared->mutex);
    return std::move(shared->result);
}
