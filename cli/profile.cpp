/*
 * Converts a meter's poll answer into a one-line JSON settings document, and reads such documents
 * back as checked lists of raw register values. readProfiles cuts the text into documents and
 * passes each parsed object to takeProfile; the first fault ends the reading and leaves no
 * profiles. assignProfiles then pairs the accepted profiles with meter addresses. Writing and
 * reading share profileRows for the order of settings and profileKey for their names, so a change
 * to either alters both directions. Faults travel as text, and an empty string means success.
 */
#include "cli/profile.h"

#include "cli/command_line.h"
#include "protocol/decoder.h"
#include "protocol/reading.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// The index is the input code itself: takeProfile stores it as profile->input and as the raw value
// to write, so AC_A has to stay at 0 and AC_V at 1.
const char *const Inputs[] = {"AC_A", "AC_V"};

QString listText(const char *const *list, int count)
{
    QStringList items;
    for (int k = 0; k < count; ++k)
        items << QString::fromLatin1(list[k]);
    return items.join(QStringLiteral(", "));
}

// The index found is more than a lookup result: for the input and the range it becomes the raw
// register value. Case is ignored, so "ac_v" gives 1 just as "AC_V" does; -1 means the item is not
// on the list.
int position(const char *const *list, int count, const QString &item)
{
    for (int k = 0; k < count; ++k)
        if (item.compare(QLatin1String(list[k]), Qt::CaseInsensitive) == 0)
            return k;
    return -1;
}

// Built from profileRows, so messages follow the rows without a second list to maintain. "time",
// which takeProfile passes over, is not named.
QString keyList()
{
    QStringList keys{QStringLiteral("address")};
    for (const acm::RegisterRow *row : profileRows())
        keys << profileKey(*row);
    return keys.join(QStringLiteral(", "));
}

// A JSON value as the file wrote it, for messages.
QString shown(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        // The 'f' format keeps large numbers free of an exponent, and the shortest form avoids
        // digits the file never had.
        return QString::number(v.toDouble(), 'f', QLocale::FloatingPointShortest);
    case QJsonValue::String:
        // The quotes let a message tell the string "80" from the number 80, which matters where
        // the fault is the type.
        return QLatin1Char('"') + v.toString() + QLatin1Char('"');
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("nothing");
}

// Keys of the records that are not settings: what the meter measures or
// reports, which no profile can write.
bool isMeasurement(const QString &key)
{
    for (const char *k : {"shown", "value", "unit", "alarm", "bar", "condition"})
        if (key == QLatin1String(k))
            return true;
    return false;
}

// Why a key is no key of a profile, in a sentence.
QString unknownKey(const QString &key)
{
    // The tests run from the most specific explanation to the general one. The status word needs
    // its own, as profileRows leaves it out and the loop below could not recognise it.
    if (key.compare(QLatin1String("ON/OF"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("ON/OF is the meter's status word, not a setting");
    if (isMeasurement(key))
        return QStringLiteral("'%1' is a measurement, not a setting").arg(key);
    // The window's selector names, or the mnemonics in another case.
    for (const acm::RegisterRow *row : profileRows()) {
        const QString k = profileKey(*row);
        // Keys are matched exactly when a profile is taken, so "hi.off" ends up here and is
        // answered with 'HI.off'. A row may have no selector, hence the null test before the
        // comparison.
        if (key.compare(k, Qt::CaseInsensitive) == 0 ||
            (row->selector && key.compare(QLatin1String(row->selector), Qt::CaseInsensitive) == 0))
            return QStringLiteral("unknown name '%1': a profile names it '%2', as the records do")
                .arg(key, k);
    }
    return QStringLiteral("unknown name '%1'; a profile holds %2").arg(key, keyList());
}

// One document's object into a profile, or the fault.
QString takeProfile(const QJsonObject &object, bool strict, Profile *profile)
{
    // Tested before the keys are checked; otherwise a record from another command would be
    // reported merely as having an unknown name 'event'.
    if (object.contains(QLatin1String("event"))) {
        const QJsonValue event = object.value(QLatin1String("event"));
        if (event.toString() == QLatin1String("no-answer"))
            return QStringLiteral("a no-answer record (meter %1 did not answer its backup), not a "
                                  "profile")
                .arg(object.value(QLatin1String("address")).toInt());
        return QStringLiteral("a record of event %1, not a profile: backup writes profiles")
            .arg(shown(event));
    }
    // All keys are checked before a value is used, so a misspelt setting is refused instead of
    // being silently left out of what gets written.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString &key = it.key();
        if (key == QLatin1String("time"))
            continue;   // when the backup was taken: for the reader
        if (key == QLatin1String("address"))
            continue;
        bool known = false;
        for (const acm::RegisterRow *row : profileRows())
            known = known || key == profileKey(*row);
        if (!known)
            return unknownKey(key);
    }
    if (object.contains(QLatin1String("address"))) {
        const QJsonValue v = object.value(QLatin1String("address"));
        const double d = v.toDouble(-1);
        // The range is tested on the double, before the conversion to int, so the conversion is
        // exact: 1.5 and 248 are refused, 247 passes. Without an address key the profile keeps 0,
        // which later code reads as "names none".
        if (!v.isDouble() || d != std::floor(d) || d < 1 || d > 247)
            return QStringLiteral("address wants a meter address from 1 to 247, not %1")
                .arg(shown(v));
        profile->address = int(d);
    }
    // The input type first: the range is read on its list.
    const QJsonValue input = object.value(QLatin1String("input"));
    // Undefined means the key is absent, which is allowed. An explicit null is a value, fails the
    // string test and is refused.
    if (!input.isUndefined()) {
        const int k = input.isString() ? position(Inputs, 2, input.toString()) : -1;
        if (k < 0)
            return QStringLiteral("input wants AC_A or AC_V, not %1").arg(shown(input));
        profile->input = k;
        profile->values.push_back(
            {acm::rowForCode(acm::CodeInputType), QStringLiteral("input"), k, {}});
    }
    const QJsonValue range = object.value(QLatin1String("range"));
    if (!range.isUndefined()) {
        if (!range.isString())
            return QStringLiteral("range wants a CT ratio or a voltage range, not %1")
                .arg(shown(range));
        // The same position means a different range on each list, so without the input type the
        // text could not be turned into one register value.
        if (profile->input < 0)
            return QStringLiteral("range %1 wants the input type beside it (\"input\":\"AC_A\" or "
                                  "\"AC_V\"): a CT ratio and a voltage range are positions on "
                                  "two lists")
                .arg(shown(range));
        const bool ct = profile->input == 0;
        const char *const *list = ct ? acm::CtList : acm::VoltList;
        const int count = ct ? acm::CtCount : acm::VoltCount;
        const int k = position(list, count, range.toString());
        if (k < 0) {
            // The other list is searched only to explain the refusal better; a match there still
            // ends in a fault.
            const bool other = position(ct ? acm::VoltList : acm::CtList,
                                        ct ? acm::VoltCount : acm::CtCount, range.toString()) >= 0;
            if (other)
                return QStringLiteral("range %1 is a %2, and a profile of input %3 takes a %4: %5")
                    .arg(shown(range),
                         ct ? QStringLiteral("voltage range") : QStringLiteral("CT ratio"),
                         QLatin1String(Inputs[profile->input]),
                         ct ? QStringLiteral("CT ratio") : QStringLiteral("voltage range"),
                         listText(list, count));
            return QStringLiteral("range %1 is not on the list of input %2: %3")
                .arg(shown(range), QLatin1String(Inputs[profile->input]), listText(list, count));
        }
        profile->values.push_back(
            {acm::rowForCode(acm::CodeRange), QStringLiteral("range"), k, {}});
    }
    // Walks the rows rather than the JSON keys, so values come out in the order of profileRows
    // however the file arranged them. Input and range were appended above and must not be added
    // twice.
    for (const acm::RegisterRow *row : profileRows()) {
        if (row->code == acm::CodeInputType || row->code == acm::CodeRange)
            continue;
        const QString key = profileKey(*row);
        const QJsonValue v = object.value(key);
        if (v.isUndefined())
            continue;
        if (!v.isDouble())
            return QStringLiteral("%1 wants a number, not %2").arg(key, shown(v));
        // The shortest text that reads back as the same double is the
        // decimal the file wrote ("85.55", not 85.5499999...), so the entry
        // rule rounds it as set would round it typed.
        const QString text = QString::number(v.toDouble(), 'f', QLocale::FloatingPointShortest);
        const EntryAdjustment adjusted = entryAdjustment(*row, text, key);
        // A value beyond the limits is refused with or without strict. One that is only too fine
        // is refused under strict; otherwise its text goes into the stored value, so that
        // loadProfiles can report the rounding.
        if (adjusted.kind == EntryAdjustment::Clamped)
            return adjusted.text;
        if (adjusted.kind == EntryAdjustment::Rounded && strict)
            return adjusted.text + QStringLiteral("; with --strict nothing is written");
        // The separator is fixed as '.' because QString::number formats in the C locale, whatever
        // the user's settings are.
        const std::optional<int32_t> raw = acm::entryValue(*row, text.toStdString(), '.');
        if (!raw)
            return QStringLiteral("%1 wants a number, not %2").arg(key, shown(v));
        profile->values.push_back({row, key, *raw, adjusted.text});
    }
    // A document with only a time and an address passes every check above, yet holds nothing to
    // compare or write.
    if (profile->values.empty())
        return QStringLiteral("no settings in the profile; it may hold %1").arg(keyList());
    return {};
}

struct Document {
    int line;
    QByteArray text;
};

}   // namespace

const std::vector<const acm::RegisterRow *> &profileRows()
{
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const std::vector<const acm::RegisterRow *> rows = [] {
        // The input type leads because runApply writes in this order and the range is a position
        // on that input's list.
        std::vector<const acm::RegisterRow *> r{acm::rowForCode(acm::CodeInputType),
                                                acm::rowForCode(acm::CodeRange)};
        for (const acm::RegisterRow *row : acm::settingRows())
            if (row->write != acm::WriteRule::None)
                r.push_back(row);
        return r;
    }();
    return rows;
}

QString profileKey(const acm::RegisterRow &row)
{
    // These two rows go by fixed names instead of their mnemonics. The names are file format:
    // changing one makes existing profiles fail as having an unknown key.
    if (row.code == acm::CodeInputType)
        return QStringLiteral("input");
    if (row.code == acm::CodeRange)
        return QStringLiteral("range");
    return QString::fromLatin1(row.mnemonic);
}

int32_t meterValue(const acm::RegisterRow &row, const uint8_t *answer)
{
    // No length is passed along, so the caller must already hold a complete poll answer.
    return acm::readRegister(answer, row.reg, row.read);
}

int meterInput(const uint8_t *answer)
{
    return acm::readRegister(answer, acm::RegInputType, acm::ReadRule::U8Low);
}

std::string profileValueJson(const acm::RegisterRow &row, int32_t raw, int inputCode)
{
    // Here raw is itself the input code, so inputCode is not used. It matters only for a range,
    // and must come from the same side as raw: the profile's input for a profile's value, the
    // meter's for a meter's.
    if (row.code == acm::CodeInputType)
        return acm::jsonString(acm::inputText(raw));
    if (row.code == acm::CodeRange) {
        const char *text = acm::rangeText(inputCode, raw);
        return text ? acm::jsonString(text) : std::string("null");
    }
    // Left unquoted so that it is a JSON number; takeProfile refuses a setting given as a string.
    return acm::decimalText(raw, row.scale);
}

QString profileValueText(const acm::RegisterRow &row, int32_t raw, int inputCode)
{
    if (row.code == acm::CodeInputType)
        return QString::fromLatin1(acm::inputText(raw));
    if (row.code == acm::CodeRange) {
        const char *text = acm::rangeText(inputCode, raw);
        return text ? QString::fromLatin1(text) : QStringLiteral("position %1").arg(raw);
    }
    return QString::fromStdString(acm::decimalText(raw, row.scale));
}

std::string profileDocument(const std::string &time, int address, const uint8_t *answer)
{
    // Read from the same answer as the settings, so the range is named on the list that was in
    // force when it was polled.
    const int input = meterInput(answer);
    std::string out =
        "{\"time\":" + acm::jsonString(time) + ",\"address\":" + std::to_string(address);
    for (const acm::RegisterRow *row : profileRows())
        out += ',' + acm::jsonString(profileKey(*row).toStdString()) + ':' +
            profileValueJson(*row, meterValue(*row, answer), input);
    return out + '}';
}

ProfileFile readProfiles(const QString &name, const QByteArray &text, bool strict)
{
    ProfileFile file;
    // Clears the profiles already accepted, so a caller never gets an error together with part of
    // a file.
    const auto fault = [&](int line, const QString &what) {
        file.profiles.clear();
        file.error = QStringLiteral("%1:%2: %3").arg(name).arg(line).arg(what);
        return file;
    };
    // One object a line; or, when its first line is no document by itself,
    // the whole file is one (a profile laid out over several lines).
    std::vector<Document> documents;
    // Empty lines stay in the list, which keeps index k equal to file line k + 1. Empty text
    // yields one empty item, so the blank-file test below covers it too.
    const QList<QByteArray> lines = text.split('\n');
    int first = 0;
    while (first < lines.size() && lines[first].trimmed().isEmpty())
        ++first;
    if (first == lines.size())
        return fault(1, QStringLiteral("no profile in the file"));
    QJsonParseError e;
    // A trial parse: only the error code is used. A line holding just "{" fails it, which marks
    // the file as one document; a complete object passes, and then each non-blank line is parsed
    // by itself.
    QJsonDocument::fromJson(lines[first], &e);
    if (e.error == QJsonParseError::NoError) {
        for (int k = first; k < lines.size(); ++k)
            if (!lines[k].trimmed().isEmpty())
                documents.push_back({k + 1, lines[k]});
    } else {
        documents.push_back({first + 1, text});
    }
    for (const Document &d : documents) {
        const QJsonDocument json = QJsonDocument::fromJson(d.text, &e);
        if (e.error != QJsonParseError::NoError) {
            // The line and column of the fault within the document.
            int line = d.line;
            qsizetype lineStart = 0;
            for (qsizetype k = 0; k < e.offset && k < d.text.size(); ++k)
                if (d.text[k] == '\n') {
                    ++line;
                    lineStart = k + 1;
                }
            // Qt's offset is just past the character it could not take.
            const qsizetype column = std::max<qsizetype>(e.offset - lineStart, 1);
            file.profiles.clear();
            file.error = QStringLiteral("%1:%2:%3: not JSON: %4")
                             .arg(name)
                             .arg(line)
                             .arg(column)
                             .arg(e.errorString());
            return file;
        }
        if (!json.isObject())
            return fault(
                d.line,
                QStringLiteral("a profile is a JSON object {...}, not %1")
                    .arg(json.isArray() ? QStringLiteral("an array") : QStringLiteral("a value")));
        Profile profile;
        profile.line = d.line;
        if (const QString why = takeProfile(json.object(), strict, &profile); !why.isEmpty())
            return fault(d.line, why);
        // Runs before the new profile is appended, so it cannot match itself. Address 0 is
        // skipped, since two profiles that name no address are not duplicates but are caught by
        // the check after the loop.
        for (const Profile &other : file.profiles)
            if (profile.address && other.address == profile.address)
                return fault(d.line,
                             QStringLiteral("a second profile of meter %1 (the first is "
                                            "on line %2)")
                                 .arg(profile.address)
                                 .arg(other.line));
        file.profiles.push_back(std::move(profile));
    }
    // Has to wait until all documents are read: a missing address is a fault only once there is
    // more than one profile.
    if (file.profiles.size() > 1)
        for (const Profile &p : file.profiles)
            if (!p.address)
                return fault(p.line,
                             QStringLiteral("the profile names no address; in a file of "
                                            "several each names its meter"));
    return file;
}

QString assignProfiles(const ProfileFile &file, const QString &name,
                       const QList<uint8_t> &addresses, bool addressGiven,
                       std::vector<MeterProfile> *out)
{
    // The pairs point into file.profiles, so the file must outlive them and its vector must stay
    // unchanged. After a fault the list may hold the pairs made before it and is not to be used.
    out->clear();
    if (!addressGiven) {
        for (const Profile &p : file.profiles) {
            if (!p.address)
                return QStringLiteral("%1:%2: the profile names no address: give the meters it is "
                                      "for with --address")
                    .arg(name)
                    .arg(p.line);
            // The narrowing loses nothing, as takeProfile admits only 1 to 247 and 0 was refused
            // just above.
            out->push_back({uint8_t(p.address), &p});
        }
        return {};
    }
    // The profile's own address is ignored here, so a backup of meter 1 can be applied to meters 2
    // and 3.
    if (file.profiles.size() == 1) {
        for (const uint8_t a : addresses)
            out->push_back({a, &file.profiles.front()});
        return {};
    }
    // The result follows the order of the addresses given, not of the file. Profiles for meters
    // not asked for are passed over without a message.
    for (const uint8_t a : addresses) {
        const auto it = std::find_if(file.profiles.begin(), file.profiles.end(),
                                     [a](const Profile &p) { return p.address == a; });
        if (it == file.profiles.end()) {
            QStringList held;
            for (const Profile &p : file.profiles)
                held << QString::number(p.address);
            return QStringLiteral("%1 has no profile of meter %2 (it has meters %3); a file of "
                                  "one profile applies to every meter --address names")
                .arg(name)
                .arg(a)
                .arg(held.join(QStringLiteral(", ")));
        }
        out->push_back({a, &*it});
    }
    return {};
}
