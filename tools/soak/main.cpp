// acmeter-soak's entry: the options, the simulator, the window, and one of
// the two modes (see soak.h).
#include "app/form1.h"
#include "tests/support/sim_process.h"
#include "tools/soak/sim_control.h"
#include "tools/soak/soak.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <optional>

namespace {

// The options, or nothing after a line on stderr (or the help on stdout).
std::optional<Options> parse(const QStringList &args, bool &help)
{
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "The window and its serial adapter against acmeter-sim, for a long time: faults "
        "and writes, or (--unplug) the meter's pty pulled away and brought back."));
    const QCommandLineOption helpOption = p.addHelpOption();
    const QCommandLineOption unplug(QStringLiteral("unplug"),
                                    QStringLiteral("Unplug and replug instead of faults."));
    const QCommandLineOption minutes(QStringLiteral("minutes"),
                                     QStringLiteral("Length of the fault soak (default 2)."),
                                     QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption cycles(QStringLiteral("cycles"),
                                    QStringLiteral("Unplug cycles (default 100)."),
                                    QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("Seed of every random choice (default 1)."),
                                  QStringLiteral("S"), QStringLiteral("1"));
    const QCommandLineOption sim(QStringLiteral("sim"),
                                 QStringLiteral("The acmeter-sim to run (default: this build's)."),
                                 QStringLiteral("PATH"), SimProcess::defaultProgram());
    const QCommandLineOption recovery(
        QStringLiteral("recovery-limit"),
        QStringLiteral("Seconds from plug to a good answer (default 1.5)."), QStringLiteral("S"),
        QStringLiteral("1.5"));
    const QCommandLineOption cpu(QStringLiteral("cpu-limit"),
                                 QStringLiteral("Percent of a core allowed while unplugged "
                                                "(default 20)."),
                                 QStringLiteral("PERCENT"), QStringLiteral("20"));
    p.addOptions({unplug, minutes, cycles, seed, sim, recovery, cpu});
    auto fail = [](const QString &line) {
        std::fprintf(stderr, "acmeter-soak: %s\n", qPrintable(line));
        return std::nullopt;
    };
    if (!p.parse(args))
        return fail(p.errorText());
    if (!p.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments()[0]));
    if (p.isSet(helpOption)) {
        help = true;
        std::printf("%s", qPrintable(p.helpText()));
        return std::nullopt;
    }
    Options o;
    bool ok[5];
    o.unplug = p.isSet(unplug);
    o.minutes = p.value(minutes).toDouble(&ok[0]);
    o.cycles = p.value(cycles).toInt(&ok[1]);
    o.seed = p.value(seed).toULongLong(&ok[2]);
    o.recoveryLimit = p.value(recovery).toDouble(&ok[3]);
    o.cpuLimit = p.value(cpu).toDouble(&ok[4]);
    o.sim = p.value(sim);
    if (!ok[0] || o.minutes <= 0)
        return fail(QStringLiteral("--minutes wants a positive number"));
    if (!ok[1] || o.cycles < 1)
        return fail(QStringLiteral("--cycles wants a whole number from 1"));
    if (!ok[2])
        return fail(QStringLiteral("--seed wants a whole number from 0"));
    if (!ok[3] || o.recoveryLimit <= 0 || !ok[4] || o.cpuLimit <= 0)
        return fail(QStringLiteral("--recovery-limit and --cpu-limit want positive numbers"));
    return o;
}

}   // namespace

int main(int argc, char **argv)
{
    bool help = false;
    std::optional<Options> o;
    {
        // Parsed before any window system is touched: --help needs no display.
        QCoreApplication parsing(argc, argv);
        o = parse(parsing.arguments(), help);
    }
    if (!o)
        return help ? 0 : 2;

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    SimControl sim;
    if (!sim.start(o->sim)) {
        std::printf("FAIL: cannot start %s\n", qPrintable(o->sim));
        return 1;
    }
    int rc;
    {
        TForm1 f;
        rc = o->unplug ? unplugCycles(*o, sim, f) : faultSoak(*o, sim, f);
        f.S.PollingOn = 0;
    }
    sim.quit();
    return rc;
}
