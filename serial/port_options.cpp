/*
 * Turns the text of each option into a checked value. Numbers go through acm::wholeNumber with
 * their bounds, port names through acm::parsePortName, and parity is matched by word. An output is
 * written only once the whole text has passed, so a refusal leaves the caller's value as it was.
 */
#include "serial/port_options.h"

#include "protocol/frame.h"
#include "protocol/mbap.h"

QString takePortOption(const QString &value)
{
    if (value.isEmpty())
        return QStringLiteral("--port wants a port name, e.g. /dev/ttyUSB0.");
    // Only the error of the parsed name is used here; the caller keeps the text it passed.
    if (const acm::PortName net = acm::parsePortName(value.toStdString()); !net.error.empty())
        return QStringLiteral("--port '%1': %2.").arg(value, QString::fromStdString(net.error));
    return {};
}

QString takeBaudOption(const QString &value, qint32 *baud)
{
    // The upper bound is the largest qint32, so the cast below loses nothing.
    const std::optional<int64_t> n = acm::wholeNumber(value.toStdString(), 1, 0x7FFFFFFF);
    if (!n)
        return QStringLiteral("--baud wants a whole number of bits per second, not '%1'.")
            .arg(value);
    *baud = qint32(*n);
    return {};
}

QString takeParityOption(const QString &value, Transport::Parity *parity)
{
    // Lower-cased first, so Even and EVEN match too.
    const QString p = value.toLower();
    if (p == QLatin1String("none"))
        *parity = Transport::None;
    else if (p == QLatin1String("odd"))
        *parity = Transport::Odd;
    else if (p == QLatin1String("even"))
        *parity = Transport::Even;
    else
        return QStringLiteral("--parity wants none, odd or even, not '%1'.").arg(value);
    return {};
}

QString takeAddressOption(const QString &value, uint8_t *address)
{
    const std::optional<int64_t> n = acm::wholeNumber(value.toStdString(), 1, 247);
    if (!n)
        return QStringLiteral("--address wants a meter address from 1 to 247, not '%1'.")
            .arg(value);
    *address = uint8_t(*n);
    return {};
}

QString takeAddressList(const QString &value, QList<uint8_t> *addresses)
{
    const QString bad = QStringLiteral("--address wants meter addresses from 1 to 247, separated "
                                       "by commas, or ranges such as 1-40, not '%1'.")
                            .arg(value);
    QList<uint8_t> list;
    for (const QString &item : value.split(QLatin1Char(','))) {
        const QStringList ends = item.trimmed().split(QLatin1Char('-'));
        if (ends.size() > 2)
            return bad;
        const std::optional<int64_t> first =
            acm::wholeNumber(ends.first().trimmed().toStdString(), 1, 247);
        // A single number is a range of one: 45 gives 45 for both first and last.
        const std::optional<int64_t> last = ends.size() == 2
            ? acm::wholeNumber(ends.last().trimmed().toStdString(), 1, 247)
            : first;
        // A range must not run backwards: 40-1 is refused, while 7-7 gives meter 7.
        if (!first || !last || *last < *first)
            return bad;
        for (int64_t n = *first; n <= *last; ++n) {
            // Catches overlapping ranges as well: 1-3,2 is refused at the second 2.
            if (list.contains(uint8_t(n)))
                return QStringLiteral("--address names meter %1 twice.").arg(n);
            list << uint8_t(n);
        }
    }
    *addresses = list;
    return {};
}
