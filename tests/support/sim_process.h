// acmeter-sim as a child process: a meter on a pseudo-terminal, reached
// through a link in a directory of its own, every request it receives
// logged there with its time, steered through its control lines. The one
// way tests, tools and benches run the simulator.
//
// Needs a QCoreApplication: the simulator's output is read while the event
// loop runs, also while a command waits for its reply.
#pragma once

#include "protocol/frame.h"
#include "tests/support/meter_registers.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <vector>

// One line of the simulator's request log.
struct LoggedRequest {
    int64_t us;   // CLOCK_MONOTONIC, as monotonicUs()
    acm::Frame bytes;
};

// Reads a request log as it grows: each call returns the lines completed
// since the last one.
class RequestLog {
public:
    explicit RequestLog(const QString &path);
    std::vector<LoggedRequest> readNew();

private:
    QFile file;
    QByteArray partial;
};

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // The acmeter-sim of this build.
    static QString defaultProgram();

    // Starts the simulator with args, plus --log and a --link of its own
    // unless args name one or serve TCP (--tcp PORT, --rtu-tcp PORT; port 0
    // takes a free one), and waits for the port it announces. The child ends with this process, even when
    // this one crashes.
    bool start(const QStringList &args = {}, const QString &program = defaultProgram());

    // The port the meter answers on, as acmeter takes it: the
    // pseudo-terminal, which changes with each plug, or tcp://HOST:PORT,
    // rtu+tcp://HOST:PORT.
    QString port() const { return port_; }
    // The TCP port number of a TCP meter, else 0.
    quint16 tcpPort() const;
    size_t portsAnnounced() const { return announced; }
    // A fixed name for the pty, as an operator would type it; empty over TCP.
    QString link() const { return link_; }
    QString logPath() const { return logPath_; }

    // Sends a control line without waiting; returns its number. Replies
    // come in the order of the lines.
    size_t post(const QByteArray &line);
    // Sends a control line and waits for its reply: "OK", "ERR ...", or
    // empty when none came within ms.
    QByteArray command(const QByteArray &line, int ms = 3000);
    size_t replyCount() const { return replies; }
    // Stores every register of regs in the meter at address (21..25 then
    // stay as stored); false when a control line is refused.
    bool holdRegisters(const RegisterValues &regs, int address = 1);
    // Called with every reply, in order, as it arrives.
    std::function<void(const QByteArray &reply)> onReply;

    // Every request logged so far.
    std::vector<LoggedRequest> requests() const;

    bool isRunning() const { return proc.state() == QProcess::Running; }
    // Ends the control input; the meter keeps running.
    void closeInput();
    void signal(int sig);
    bool waitForExit(int ms);
    QProcess::ExitStatus exitStatus() const { return proc.exitStatus(); }
    int exitCode() const { return proc.exitCode(); }
    // Asks the simulator to quit, and kills it if it does not.
    void stop();

private:
    void onOutput();

    QTemporaryDir dir;
    QProcess proc;
    QString port_, link_, logPath_;
    QByteArray out;
    size_t announced = 0, posted = 0, replies = 0;
    size_t awaited = SIZE_MAX;
    QByteArray awaitedReply;
    bool inputClosed = false;
};
