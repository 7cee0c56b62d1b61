// The peer: what a competent Qt developer would build for this job with Qt's
// own Modbus client. It shows acmeter's window, built from the same layout
// table so that the drawing work is the same, with the window's own port,
// poll and status tick left idle. QModbusRtuSerialClient reads the 26
// holding registers every 200 ms, and each answer is decoded by acmeter's
// decoder into the same fields (by the window's own table of them), lamps
// and bar.
//
// The client is used as Qt's documentation shows it: connection parameters,
// connectDevice(), sendReadRequest() and QModbusReply::finished. Its
// timeout, retries and inter-frame delay keep their defaults; only the
// port's name and line settings (9600 8N1, as acmeter opens its port) are
// set. The poll timer is a plain QTimer. The peer only reads: it has no
// parameter writing.
//
//   qt_modbus_peer [PORT] [--seconds N] [--stamps FILE] [--counts FILE] [--at X,Y]
//
// Without PORT it only shows the window, for the start-up measurement.
// --stamps writes one line per answer as acmeter_harness does (stamps.h);
// --counts writes how the replies ended.
#include "app/form1.h"
#include "app/read_back.h"
#include "protocol/decoder.h"
#include "stamps.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QModbusDataUnit>
#include <QModbusReply>
#include <QModbusRtuSerialClient>
#include <QProgressBar>
#include <QSerialPort>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

class Peer : public QObject {
public:
    Peer(TForm1 &window, const QString &port) : w(window)
    {
        client.setConnectionParameter(QModbusDevice::SerialPortNameParameter, port);
        client.setConnectionParameter(QModbusDevice::SerialBaudRateParameter,
                                      QSerialPort::Baud9600);
        client.setConnectionParameter(QModbusDevice::SerialParityParameter, QSerialPort::NoParity);
        client.setConnectionParameter(QModbusDevice::SerialDataBitsParameter, QSerialPort::Data8);
        client.setConnectionParameter(QModbusDevice::SerialStopBitsParameter, QSerialPort::OneStop);
        connect(&client, &QModbusClient::errorOccurred, this, &Peer::onError);
        connect(&client, &QModbusClient::stateChanged, this, &Peer::onStateChanged);
        connect(&poll, &QTimer::timeout, this, &Peer::readRegisters);
        connect(&tick, &QTimer::timeout, this, &Peer::statusTick);
        connect(&retry, &QTimer::timeout, this, &Peer::reconnect);
        retry.setInterval(1000);
        poll.start(200);
        tick.start(400);
        reconnect();
    }

    ~Peer() override
    {
        // Closing the client on its way out reports a state change; the
        // timers that slot would start are gone by then.
        disconnect(&client, nullptr, this, nullptr);
    }

    // Stamps each answer once the fields are set. The client finishes a
    // reply inside its own handler of the port's readyRead, before any slot
    // of ours could see that signal: the read time is taken as the reply
    // finishes, which includes the client's own parsing.
    void stampInto(std::vector<Stamp> &stamps)
    {
        watch = std::make_unique<PaintWatch>(w.Memo1, stamps);
    }

    QMap<QString, long> counts;

private:
    void reconnect()
    {
        if (client.state() == QModbusDevice::UnconnectedState && client.connectDevice())
            ++counts[QStringLiteral("connected")];
    }

    void onStateChanged(QModbusDevice::State state)
    {
        if (state == QModbusDevice::ConnectedState) {
            retry.stop();
            w.PortLamp.light();
        } else if (state == QModbusDevice::UnconnectedState) {
            w.PortLamp.darken();
            w.LinkLamp.darken();
            retry.start();
        }
    }

    void onError(QModbusDevice::Error error)
    {
        ++counts[QStringLiteral("device error %1").arg(int(error))];
        // The device went away: let go of it and look for it again once a
        // second.
        if ((error == QModbusDevice::ConnectionError || error == QModbusDevice::ReadError) &&
            client.state() == QModbusDevice::ConnectedState)
            client.disconnectDevice();
    }

    void readRegisters()
    {
        // One read at a time: a meter that does not answer must not pile up
        // requests in the client's queue.
        if (client.state() != QModbusDevice::ConnectedState || reply)
            return;
        reply = client.sendReadRequest(
            QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, acm::RegisterCount), 1);
        if (!reply) {
            ++counts[QStringLiteral("not sent")];
            w.LinkLamp.darken();
            return;
        }
        if (reply->isFinished()) {   // only a broadcast finishes at once
            delete reply;
            reply = nullptr;
            return;
        }
        connect(reply, &QModbusReply::finished, this, &Peer::onReadReady);
    }

    void onReadReady()
    {
        const long long finished = monotonicUs();
        QModbusReply *r = reply;
        reply = nullptr;
        if (!r)
            return;
        if (!r->intermediateErrors().isEmpty())
            counts[QStringLiteral("intermediate errors")] += r->intermediateErrors().size();
        if (r->error() == QModbusDevice::NoError) {
            ++counts[QStringLiteral("answers")];
            show(r->result());
            if (watch)
                watch->stamp(finished);
        } else {
            ++counts[QStringLiteral("reply error %1").arg(int(r->error()))];
            w.LinkLamp.darken();
        }
        r->deleteLater();
    }

    static void put(QLineEdit *field, const QString &text)
    {
        if (field->text() != text)
            field->setText(text);
    }

    // The answer into the fields, by the same register table as acmeter.
    void show(const QModbusDataUnit &unit)
    {
        if (unit.valueCount() < uint(acm::RegisterCount))
            return;
        uint8_t answer[3 + 2 * acm::RegisterCount] = {1, 3, 2 * acm::RegisterCount};
        for (int i = 0; i < acm::RegisterCount; ++i) {
            answer[3 + 2 * i] = uint8_t(unit.value(i) >> 8);
            answer[4 + 2 * i] = uint8_t(unit.value(i) & 0xFF);
        }
        w.LinkLamp.light();
        const char sep = TForm1::decimalSeparator().toLatin1();
        const acm::Reading r = acm::decodeAnswer(answer, sep);
        for (int k = 0; k < acm::SettingCount; ++k)
            put(field(acm::settingRows()[k]->mnemonic),
                QString::fromStdString(acm::settingText(k, r.settings[k], sep)));
        range = r.rangeCode;
        inputType = r.inputCode;
        alarm = r.alarmCode;
        put(field("INPUT"), QLatin1String(r.input));
        if (const QLatin1String unitText(r.unit); w.Label27->text() != unitText)
            w.Label27->setText(unitText);
        put(field("value"), QString::fromStdString(r.shown));
        if (w.ProgressBar1->value() != r.bar)
            w.ProgressBar1->setValue(r.bar);
    }

    // The window's field for a register, by acmeter's own table.
    QLineEdit *field(const char *mnemonic) const
    {
        return static_cast<QLineEdit *>(w.control(QLatin1String(readBackControl(mnemonic))));
    }

    // Range text and lamps, on the same 400 ms as acmeter's status tick: the
    // link lamp blinks with the answers, the alarm lamps follow the meter.
    void statusTick()
    {
        if (const char *text = acm::rangeText(inputType, range))
            put(inputType == 0 ? w.Memo13 : w.Memo14, QString::fromUtf8(text));
        put(inputType == 0 ? w.Memo14 : w.Memo13, QString());
        w.LinkLamp.darken();
        const bool connected = client.state() == QModbusDevice::ConnectedState;
        if (connected && alarm == 1)
            w.LowAlarmLamp.light();
        else
            w.LowAlarmLamp.darken();
        if (connected && alarm == 2)
            w.HighAlarmLamp.light();
        else
            w.HighAlarmLamp.darken();
    }

    TForm1 &w;
    QModbusRtuSerialClient client;
    QModbusReply *reply = nullptr;
    QTimer poll, tick, retry;
    int range = 0, inputType = 0, alarm = 0;
    std::unique_ptr<PaintWatch> watch;
};

QStringList arguments(int argc, char **argv)
{
    QStringList a;
    for (int i = 0; i < argc; ++i)
        a << QString::fromLocal8Bit(argv[i]);
    return a;
}

}   // namespace

int main(int argc, char **argv)
{
    // Options first: --help needs no display.
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("acmeter's window driven by QModbusRtuSerialClient, for the benchmark."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("port"),
                                 QStringLiteral("Serial port to poll; none: the window only."));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Quit after N seconds (default: never)."),
                                     QStringLiteral("N"));
    const QCommandLineOption stampFile(QStringLiteral("stamps"),
                                       QStringLiteral("Write per-answer times to FILE."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption countFile(QStringLiteral("counts"),
                                       QStringLiteral("Write how the replies ended to FILE."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption at(QStringLiteral("at"), QStringLiteral("Window position."),
                                QStringLiteral("X,Y"));
    parser.addOptions({seconds, stampFile, countFile, at});
    if (!parser.parse(arguments(argc, argv))) {
        std::fprintf(stderr, "qt_modbus_peer: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    const QStringList ports = parser.positionalArguments();
    if (ports.size() > 1) {
        std::fprintf(stderr, "qt_modbus_peer: one port at most\n");
        return 2;
    }

    preferQtEventDispatcher();   // as acmeter itself
    QApplication app(argc, argv);
    TForm1 w;
    // The window's own poll and watchdog stay out of it; its port is never
    // opened.
    w.Timer1->stop();
    w.Timer2->stop();
    if (parser.isSet(at)) {
        const QStringList xy = parser.value(at).split(QLatin1Char(','));
        if (xy.size() == 2)
            w.move(xy[0].toInt(), xy[1].toInt());
    }
    w.show();
    if (ports.isEmpty())
        return app.exec();

    std::vector<Stamp> stamps;   // outlives the peer's paint watch
    Peer peer(w, ports.front());
    if (parser.isSet(stampFile)) {
        reserveStamps(stamps, parser.value(seconds).toInt());
        peer.stampInto(stamps);
    }
    if (parser.isSet(seconds))
        QTimer::singleShot(parser.value(seconds).toInt() * 1000, &app, &QCoreApplication::quit);
    app.exec();

    if (parser.isSet(countFile) && !writeCounts(qPrintable(parser.value(countFile)), peer.counts))
        return 1;
    if (parser.isSet(stampFile) && !writeStamps(qPrintable(parser.value(stampFile)), stamps))
        return 1;
    return 0;
}
