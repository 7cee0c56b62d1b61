// A recording read for the trend on a thread of its own ("recording"), so
// that the window never waits on the file, with its points in time order.
// Given up when destroyed: the thread is told to stop, which it looks at
// after every block it reads, and is waited for a moment only; one that a
// read holds longer (a network file system that hangs) is let go, so that
// closing the window, or SIGTERM, never waits on the file.
#pragma once

#include "protocol/recording_csv.h"

#include <QObject>
#include <QString>

#include <memory>
#include <thread>

// Why a recording cannot be opened, in the window's words where it has
// them: what the path is instead of a file, or the system's own text.
QString refusalText(const acm::FileCheck &check);

class RecordingLoader : public QObject {
    Q_OBJECT
public:
    explicit RecordingLoader(const QString &path, QObject *parent = nullptr);
    ~RecordingLoader() override;

    QString path() const { return path_; }
    int percent() const;   // of the file read so far
    // What was read, once finished.
    acm::Recording takeResult();

signals:
    void finished();

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    QString path_;
    std::thread thread;
};
