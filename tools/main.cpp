// tclink: reach temperature controllers through the TCLINK32 driver from a
// command line. The driver is loaded with dlopen and called through DrvMain,
// exactly as an HMI runtime calls it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "scan.h"
#include "serve.h"

namespace {

using namespace tclink::tool;

// Heads the help output; the footer below follows the option list.
constexpr char kDescription[] =
    "tclink: read and write temperature controllers through the TCLINK32 driver";

// The exit statuses listed here are the ExitStatus values that main and the Run functions return.
constexpr char kFooter[] =
    "Addresses: UUPP parameter PP of unit UU (0105); UUSvPP special command v (0-2), parameter PP\n"
    "(01S114); UUXcc[0d] two-letter command cc with data code d (01XRS, 01XR%02). Suffixes in "
    "this\n"
    "order: s status, H hexadecimal, Bn bit n (0105B3, 01XRLsHB31).\n"
    "Times: 500ms, 2s, 1.5 (seconds), 10m, 1h.\n"
    "Exit status: 0 done; 1 address or value refused, or an end code; 2 port cannot be opened, or "
    "a\n"
    "controller did not answer; 3 driver cannot be loaded; 64 usage error. poll: 0 when every "
    "gate\n"
    "was read at least once, else 1 or 2 by the last failure of a gate never read. scan: 0 when a\n"
    "unit answered, 2 when none did, 130 when stopped.\n"
    "TCLINK_PORTS names a directory of port names (default /etc/tclink/ports); TCLINK_DRIVER the\n"
    "driver library; TCLINK_PORT the default port. More: man tclink.";

// The line options, on the subcommands that use a line and on tclink itself,
// so that they may stand before or after the subcommand.
void AddLineOptions(CLI::App &command, LineOptions &line, const char *group = "Line") {
    // The group is set before the options are added so each of them lands in it. It is set back to
    // "Options" at the end so options added to this command later stay out of the line group.
    command.option_defaults()->group(group);
    // The same LineOptions fields are bound on tclink itself and on each line subcommand.
    // Whichever position the user writes an option in, it fills the one shared struct.
    command.add_option(
        "-p,--port", line.port,
        "Serial port: /dev/ttyUSB0, a /dev/serial/by-id/ path, ttyUSB0, COM1, NUL, a name in "
        "TCLINK_PORTS (default: TCLINK_PORT)");
    command.add_option("-b,--baud", line.baud, "Baud rate (driver default 9600)");
    command.add_option("--data-bits", line.dataBits, "Data bits (driver default 7)");
    command
        .add_option("--parity", line.parity, "none, odd, even, mark or space (driver default even)")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}));
    // The choices are checked while parsing, so a wrong value is a CLI11 parse error and ends with
    // kExitUsage.
    command.add_option("--stop-bits", line.stopBits, "1, 1.5 or 2 (driver default 2)")
        ->check(CLI::IsMember({"1", "1.5", "2"}));
    command.add_option("-t,--timeout", line.timeoutMs,
                       "Reply time-out in ms, rounded up to 10 ms (default 40)");
    command.add_option("-i,--instance", line.instance,
                       "Instance number: selects the file TCLINK<n>.INT");
    // These are the codes IsResetCode accepts: 01S011 is unit 01, variant 0, parameter 11, that is
    // code 139.
    command.add_flag(
        "--allow-reset", line.allowReset,
        "Allow the reset command (special-command parameter 11: 01S011, 01S111, 01S211)");
    command.add_flag(
        "--trace", line.trace,
        "Show every request and reply frame on the line, with its time, on standard error");
    command.option_defaults()->group("Options");
}

}  // namespace

// Parses the command line, fills the port from TCLINK_PORT when none was given, runs the one
// chosen subcommand, and turns every failure into its exit status.
int main(int argc, char **argv) {
    CLI::App app{kDescription, "tclink"};
    app.footer(kFooter);
    app.set_version_flag("--version", "tclink " TCLINK_VERSION);
    // Exactly one subcommand must be given, so the dispatch below takes exactly one branch.
    app.require_subcommand(1);
    // Options the subcommand does not know are matched against tclink's own, so --json, --driver
    // or -v may follow the subcommand.
    app.fallthrough();

    GlobalOptions global;
    app.add_option("--driver", global.driverPath,
                   "Path of libtclink32.so (else TCLINK_DRIVER, else next to tclink)");
    app.add_flag("-v,--verbose", global.verbosity,
                 "Show the driver's trace lines too (warnings are shown by default)");
    app.add_flag("-q,--quiet", global.quiet, "Show none of the driver's log lines");
    app.add_flag("--json", global.json, "Machine-readable output");

    // All line subcommands and tclink itself share this one struct.
    LineOptions line;
    AddLineOptions(app, line, "Line (before or after the subcommand)");
    // All subcommands share `words`; this works because only one subcommand is parsed and run.
    std::vector<std::string> words;
    PollOptions poll;
    // Duration texts are kept raw and parsed after the command line, only for the subcommand that
    // uses them, so a bad value fails with that subcommand's message and status.
    std::string interval = "1s";
    std::string duration;
    bool check = false;
    double demoSeconds = 10.0;

    CLI::App *info = app.add_subcommand("info", "The driver information and line defaults");
    CLI::App *parse = app.add_subcommand(
        "parse", "Show what gate addresses mean, or why the driver refuses them");
    parse->add_option("ADDRESS", words, "Gate addresses")->required();
    CLI::App *read = app.add_subcommand("read", "Read gates once");
    read->add_option("ADDRESS", words, "Gate addresses")->required();
    AddLineOptions(*read, line);
    CLI::App *write = app.add_subcommand(
        "write", "Write gates: ADDRESS=VALUE (decimal, hex for H gates, 0/1 for bits)");
    write->add_option("ADDRESS=VALUE", words, "Gates and values")->required();
    AddLineOptions(*write, line);
    CLI::App *pollCommand = app.add_subcommand("poll",
                                               "Read gates cyclically: a live table on a terminal, "
                                               "else CSV (or JSON lines) with timestamps");
    pollCommand
        ->add_option("ADDRESS=LABEL", words,
                     "Gate addresses, each with a label if wanted: 0100=process value")
        ->required();
    pollCommand->add_option("--interval", interval,
                            "Time between cycles: 500ms, 2s, 1.5, 1m (default 1s)");
    pollCommand->add_option("-n,--count", poll.count,
                            "Stop after this many cycles (default 0: until stopped)");
    pollCommand->add_option("--duration", duration, "Stop after this time: 90s, 10m, 1h");
    pollCommand->add_flag(
        "--wide", poll.wide,
        "CSV with a row per cycle and a column per gate, for a spreadsheet or a plot");
    pollCommand
        ->add_option("--format", poll.format,
                     "table, csv or json (default: table on a terminal, else csv)")
        ->check(CLI::IsMember({"table", "csv", "json"}));
    AddLineOptions(*pollCommand, line);
    ScanOptions scanOptions;
    std::string scanTimeout = "50ms";
    CLI::App *scan = app.add_subcommand(
        "scan",
        "Find the units that answer on a line: a read of each one's process value (parameter 0)");
    scan->add_option("--units", scanOptions.units, "Units to try: 0-99 (default), 1-10, 1,3,5-7");
    scan->add_option(
        "--settings", scanOptions.settings,
        "auto: try the usual line settings (38400 to 1200 baud; 7E2, 7E1, 8N1, 8N2, 7O2, ...), "
        "fastest first, and stop at the first a unit answers on");
    scan->add_option(
        "--probe-timeout", scanTimeout,
        "Reply time-out of each probe (default 50ms; -t sets it too); a silent unit costs one");
    AddLineOptions(*scan, line);
    CLI::App *ports =
        app.add_subcommand("ports", "The serial devices found and the TCLINK_PORTS names");
    ports->add_flag("--check", check, "Open each device briefly to tell whether it is free");
    CLI::App *demo =
        app.add_subcommand("demo", "Simulated controllers, a live poll, a write and its read-back");
    demo->add_option("--seconds", demoSeconds, "Length of the demo's polling (default 10)")
        ->check(CLI::Range(2.0, 600.0));

    // Holds only what the command line gave. It is merged over the config file further down, where
    // `given` decides which fields count.
    serve::ServeOptions serveOptions;
    serve::LineConfig serveLine;
    std::string serveWindow;
    std::string broker;
    std::string configFile;
    std::vector<std::string> allowWrite;
    CLI::App *serveCommand = app.add_subcommand(
        "serve",
        "Poll gates and serve them: a live trend page, a JSON API, Prometheus metrics, MQTT");
    serveCommand->add_option("ADDRESS", words,
                             "Gate addresses, each with an optional label: 0100=\"unit 1 PV\"");
    serveCommand->add_option("--config", configFile, "A TOML file with one [[line]] table per line")
        ->check(CLI::ExistingFile);
    serveCommand->add_option("--interval", interval,
                             "Time between cycles: 500ms, 2s, 1.5 (default 1s)");
    serveCommand->add_option("--name", serveLine.name,
                             "The line's name in the API, metrics and topics (default: the port)");
    // Each occurrence takes exactly one gate, and repeats accumulate. Refusing extra arguments
    // keeps the positional addresses that follow from being swallowed as further gates.
    serveCommand
        ->add_option("--allow-write", allowWrite,
                     "A gate that may be written through the page, API or broker (repeat for more)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1)
        ->allow_extra_args(false);
    serveCommand->add_option("--window", serveWindow,
                             "History kept per gate: 1h, 10m, 600s (default 1 hour)");
    serveCommand->add_option("--listen", serveOptions.listen,
                             "Address to listen on (default 127.0.0.1)");
    // Checked while parsing; 0 asks for any free port, as the help says.
    serveCommand
        ->add_option("--http-port", serveOptions.port, "HTTP port (default 8080; 0 any free one)")
        ->check(CLI::Range(0, 65535));
    // When --token is absent, CLI11 takes the value from TCLINK_SERVE_TOKEN; the MQTT password
    // below works the same way with its own variable.
    serveCommand
        ->add_option("--token", serveOptions.token,
                     "Token that writes must carry (Authorization: Bearer)")
        ->envname("TCLINK_SERVE_TOKEN");
    serveCommand->add_option("--mqtt", broker, "Publish to the MQTT broker at HOST:PORT");
    serveCommand->add_option("--mqtt-prefix", serveOptions.mqtt.prefix,
                             "Topic prefix (default tclink)");
    serveCommand->add_option("--mqtt-user", serveOptions.mqtt.user, "Broker user name");
    serveCommand->add_option("--mqtt-password", serveOptions.mqtt.password, "Broker password")
        ->envname("TCLINK_MQTT_PASSWORD");
    serveCommand
        ->add_option("--mqtt-cafile", serveOptions.mqtt.caFile, "CA certificate: connect with TLS")
        ->check(CLI::ExistingFile);
    serveCommand->add_option("--mqtt-client-id", serveOptions.mqtt.clientId,
                             "Client id (default tclink-serve-HOST)");
    AddLineOptions(*serveCommand, line);

    // --json is looked for in the raw arguments because global.json is set only by a successful
    // parse. A parse error still gets its JSON error object. Any argument spelled "--json" counts,
    // even a value.
    bool json = false;
    for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help, the version or the error. It returns 0 for --help and
        // --version, which become kExitDone; every other parse error becomes kExitUsage (64).
        const int code = app.exit(e);
        if (code != 0 && json) PrintJson({{"error", e.what()}, {"status", kExitUsage}});
        return code == 0 ? kExitDone : kExitUsage;
    }

    // The environment is consulted only when no -p was given anywhere on the command line.
    if (line.port.empty()) {
        const char *port = std::getenv("TCLINK_PORT");
        if (port != nullptr) line.port = port;
    }

    try {
        if (*info) return RunInfo(global);
        if (*parse) return RunParse(global, words);
        if (*read) return RunRead(global, line, words);
        if (*write) return RunWrite(global, line, words);
        if (*pollCommand) {
            // Durations are parsed inside the try so that a bad text becomes a Failure with its
            // own status and JSON output.
            poll.interval = ParseDuration(interval, "the interval");
            if (!duration.empty()) poll.duration = ParseDuration(duration, "the duration");
            return RunPollCommand(global, line, words, poll);
        }
        if (*serveCommand) {
            // The file first, the options given on the command line over it.
            serve::ServeOptions options;
            if (!configFile.empty()) serve::LoadConfigFile(configFile, options);
            auto given = [&](const char *name) { return serveCommand->count(name) > 0; };
            if (given("--listen")) options.listen = serveOptions.listen;
            if (given("--http-port")) options.port = serveOptions.port;
            if (given("--token")) options.token = serveOptions.token;
            // The HOST:PORT text is split straight into options.mqtt, after any broker the file
            // set.
            if (given("--mqtt")) serve::ParseBrokerAddress(broker, options.mqtt);
            if (given("--mqtt-prefix")) options.mqtt.prefix = serveOptions.mqtt.prefix;
            if (given("--mqtt-user")) options.mqtt.user = serveOptions.mqtt.user;
            if (given("--mqtt-password")) options.mqtt.password = serveOptions.mqtt.password;
            if (given("--mqtt-cafile")) options.mqtt.caFile = serveOptions.mqtt.caFile;
            if (given("--mqtt-client-id")) options.mqtt.clientId = serveOptions.mqtt.clientId;
            if (given("--window")) options.window = serve::ParseSpan(serveWindow, "the window");
            // Addresses on the command line become one more line, added after the file's lines and
            // built from the shared line options. Without addresses, only the file's lines are
            // served.
            if (!words.empty()) {
                serveLine.line = line;
                serveLine.interval = ParseDuration(interval, "the interval");
                serveLine.gates = words;
                serveLine.allowWrite.insert(allowWrite.begin(), allowWrite.end());
                options.lines.push_back(serveLine);
            }
            return serve::RunServe(global, options);
        }
        if (*scan) {
            scanOptions.timeout = ParseDuration(scanTimeout, "the probe time-out");
            return RunScan(global, line, scanOptions);
        }
        if (*ports) return RunPorts(global, check);
        if (*demo) return RunDemo(global, demoSeconds);
    } catch (const Failure &failure) {
        // A told failure was already printed as it happened, and an empty sentence prints nothing.
        // The JSON object still carries the sentence either way.
        if (*failure.what() != '\0' && !failure.told()) Complain(failure.what());
        if (global.json) PrintJson({{"error", failure.what()}, {"status", failure.status()}});
        return failure.status();
    } catch (const std::exception &e) {
        Complain(e.what());
        if (global.json) PrintJson({{"error", e.what()}, {"status", kExitLine}});
        return kExitLine;
    }
    // Reached only when no subcommand branch ran.
    return kExitUsage;
}
