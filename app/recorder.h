// acmeter --record FILE.csv: a CSV row for every good answer the window
// gets, one each time the watchdog finds the link lost or an answer brings
// it back, and one for a split write cut short. It knows no window: the
// program's entry (app/main.cpp) hands it the window's answers. The window's thread only queues the answer's bytes with
// their time; a thread of the recorder's own decodes, formats and appends
// them, once a second and once more when recording ends, so the window
// never waits on the file.
#pragma once

#include "protocol/decoder.h"
#include "protocol/link_tracker.h"
#include "protocol/reading.h"
#include "protocol/record_file.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class Recorder {
public:
    // Opens path for appending, creating it, without waiting (a FIFO that
    // nobody reads is refused). An empty file gets the header first; the
    // file keeps only whole rows and follows rotation (acm::RecordFile).
    // nullptr, and why in *error, when it cannot.
    static std::unique_ptr<Recorder> open(const QString &path, QString *error);
    // Writes whatever is still queued.
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // From the window's thread. A good poll answer, decoded.
    void answer(const acm::Reading &reading);
    // The watchdog gave up on the link; a row only when answers had come.
    void linkLost();
    // A split write to the setting at register reg was cut short; held is
    // the value the meter now holds, when known.
    void writeCutShort(int reg, std::optional<int32_t> held);

    // Writes everything queued and ends recording; nothing is recorded
    // after it.
    void finish();

    // Stopped after a write failed (said once, on acmeter.record).
    bool failed() const { return failed_; }

private:
    Recorder(std::unique_ptr<acm::RecordFile> file, const QString &path);
    void run();

    struct Entry {
        std::chrono::system_clock::time_point time;
        acm::RecordEvent event;
        uint8_t address;
        acm::Reading reading;          // a reading
        int setting = -1;              // a write cut short: its setting
        std::optional<int32_t> held;   // and what the meter now holds
    };
    bool writeOut(const std::vector<Entry> &entries);
    void queue(const Entry &entry);

    std::unique_ptr<acm::RecordFile> file;   // the writer thread's
    const QString path;
    bool started = false;   // the header (where due) went out at the first flush
    std::atomic<bool> failed_{false};

    // The window's thread alone.
    // The window's one link, whichever meter it asks: the watchdog judges
    // the line, not an address.
    static constexpr int WindowLink = 0;
    acm::LinkTracker link;
    uint8_t lastAddress = 0;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Entry> pending;   // guarded by mutex
    bool stopping = false;        // guarded by mutex
    std::thread writer;
};
