// serve's configuration: the lines to poll and their meters, from the
// command line or from a TOML file.
#pragma once

#include "serial/transport.h"

#include <QString>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct MeterConfig {
    uint8_t address = 1;
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;
};

struct LineConfig {
    QString port;
    qint32 baud = 9600;
    Transport::Parity parity = Transport::None;
    int timeoutMs = 1000;
    int intervalMs = 1000;
    int backoffMaxMs = 60000;
    QString modbusTcp;   // empty: none
    bool readOnly = false;
    std::vector<MeterConfig> meters;
    int sourceLine = 0, sourceColumn = 0;
};

struct ServeConfig {
    QString listen = QStringLiteral("127.0.0.1:10961");
    std::vector<LineConfig> lines;
};

struct ConfigError {
    QString file;
    int line = 0, column = 0;
    QString what;
    QString text() const;
};

std::variant<ServeConfig, ConfigError> loadServeConfig(const QString &path);
