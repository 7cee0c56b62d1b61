// serve's configuration file: the lines one collector polls, each a serial
// port or a gateway with its meters, in TOML (toml++ reads it):
//
//   listen = "127.0.0.1:10961"   interval = 1000   timeout = 1000   backoff_max = 60000
//   [[line]]        port, baud, parity, timeout, interval, backoff_max, modbus_tcp, read_only
//   [[line.meter]]  address, name, labels = { panel = "MCC-2" }
//
// A file-level interval, timeout or backoff_max is the default of every
// line. The whole file is read and checked before anything opens; a file
// with a fault gives nothing but the first fault, by its line and column.
#pragma once

#include "serial/comm.h"

#include <QString>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct MeterConfig {
    uint8_t address = 1;
    std::string name;   // the label meter="..." on its metrics; empty: none
    std::vector<std::pair<std::string, std::string>> labels;   // more labels, in the file's order
};

struct LineConfig {
    QString port;   // as --port takes it: a serial device, tcp:// or rtu+tcp://
    qint32 baud = 9600;
    TComm::TParity parity = TComm::None;
    int timeoutMs = 1000;   // per request; raised at slow rates unless given, as --timeout
    int intervalMs = 1000;
    int backoffMaxMs = 60000;   // a dead meter is asked at least this often
    QString modbusTcp;          // ADDR:PORT of a Modbus TCP front end; empty: none
    bool readOnly = false;      // that front end refuses writing functions
    std::vector<MeterConfig> meters;
    // Where the [[line]] table starts, for messages.
    int sourceLine = 0, sourceColumn = 0;
};

struct ServeConfig {
    QString listen = QStringLiteral("127.0.0.1:10961");
    std::vector<LineConfig> lines;
};

struct ConfigError {
    QString file;
    int line = 0, column = 0;   // 0: the file as a whole (it cannot be read)
    QString what;
    // "FILE:LINE:COLUMN: what", or "FILE: what" without a position.
    QString text() const;
};

// Reads and checks the whole file; nothing partial.
std::variant<ServeConfig, ConfigError> loadServeConfig(const QString &path);

// The labels acmeter sets on its own samples, which a file may not set.
std::span<const char *const> reservedLabels();
