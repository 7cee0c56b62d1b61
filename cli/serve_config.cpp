#include "cli/serve_config.h"

QString ConfigError::text() const
{
    return QStringLiteral("%1:%2:%3: %4").arg(file).arg(line).arg(column).arg(what);
}

std::variant<ServeConfig, ConfigError> loadServeConfig(const QString &path)
{
    return ConfigError{path, 0, 0, QStringLiteral("configuration files are not read yet")};
}
