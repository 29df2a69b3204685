// tclink-sim: a serial line with simulated temperature controllers.
//
// Prints the path of the line's device on the first line of standard
// output, then serves requests until interrupted. Commands on standard
// input change the simulation while it runs (type "help").
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_config.h"
#include "simulator.h"

namespace {

using tclink::sim::Simulator;

// Printed to standard error for any word Command does not know.
const char *kConsoleHelp =
    "commands:\n"
    "  dump                    print the state in configuration form\n"
    "  set UNIT:ITEM=VALUE     change an item, e.g. set 1:P12=250\n"
    "  get UNIT:ITEM           print an item's value field\n"
    "  fault RULE              add a fault rule, e.g. fault cut=5,count=2\n"
    "  clear                   remove every fault rule\n"
    "  disconnect | reconnect  lose the line, bring it back\n"
    "  quit\n";

// One console command; false to quit.
bool Command(Simulator &sim, const std::string &line) {
    // "set 1:P12=250" splits into word "set" and rest "1:P12=250"; getline keeps the space after
    // the word, which the next line removes.
    std::istringstream in(line);
    std::string word, rest;
    in >> word;
    std::getline(in, rest);
    // On a rest of only spaces, find_first_not_of gives npos and erase(0, npos) empties it.
    rest.erase(0, rest.find_first_not_of(' '));
    // A blank line is no command and does not end the console.
    if (word.empty()) return true;
    // A malformed argument (std::stoi on "x:P12", a refused setting or fault rule) is reported by
    // the catch below and the console keeps reading.
    try {
        if (word == "quit" || word == "exit") return false;
        if (word == "dump") {
            std::cout << sim.Dump() << std::flush;
        } else if (word == "set") {
            tclink::sim::ApplySetting(sim, rest);
        } else if (word == "get") {
            // "1:P12" gives unit 1 and item "P12".
            std::size_t colon = rest.find(':');
            if (colon == std::string::npos) throw std::invalid_argument("get UNIT:ITEM");
            std::cout << sim.GetRaw(std::stoi(rest.substr(0, colon)), rest.substr(colon + 1))
                      << std::endl;
        } else if (word == "fault") {
            sim.AddFault(rest);
        } else if (word == "clear") {
            sim.ClearFaults();
        } else if (word == "disconnect") {
            sim.DisconnectLine();
        } else if (word == "reconnect") {
            std::cout << sim.ReconnectLine() << std::endl;
        } else {
            std::cerr << kConsoleHelp;
        }
    } catch (const std::exception &e) {
        std::cerr << "tclink-sim: " << e.what() << std::endl;
    }
    return true;
}

}  // namespace

// The usage-error exit status named in the footer.
constexpr int kExitUsage = 64;

// A number option's check with a sentence of what is allowed.
CLI::Validator NumberFrom(double least, const std::string &sentence) {
    // Returns the empty string for a valid value and the sentence otherwise; "NUMBER" is the type
    // name shown for the option.
    return CLI::Validator(
        [least, sentence](std::string &text) -> std::string {
            char *end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // Refuses empty text, trailing characters ("9600x" stops strtod at the x) and values
            // under the least; !(value >= least) also refuses NaN.
            if (text.empty() || *end != '\0' || !(value >= least))
                return "'" + text + "': " + sentence;
            return "";
        },
        "NUMBER");
}

// Whether the simulator reads commands from standard input: when it is no
// terminal (a pipe, a file), or a terminal whose foreground it holds. A
// simulator started with '&' from a shell leaves the terminal to the shell;
// reading it would stop the simulator.
bool ConsoleWanted(const std::string &mode) {
    if (mode == "on") return true;
    if (mode == "off") return false;
    // Standard input that is no terminal (a pipe, a file) is always read.
    if (!isatty(STDIN_FILENO)) return true;
    // The terminal's foreground process group equals ours only when we run in the foreground.
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

int main(int argc, char **argv) {
    CLI::App app{"Simulated temperature controllers on a serial line"};
    app.footer(
        "Exit status: 0 stopped by a signal or 'quit', 1 the line cannot be set up, 64 usage "
        "error.\n"
        "Run it in the background with '&' as it is: the console then stays off.");
    std::string config, device, link, port, format, transcript;
    std::vector<int> units;
    std::vector<std::string> sets, faults;
    int baud = 0;
    // -1 here and for restart marks "not given", so the simulator's own values stay unless the
    // option sets them.
    double turnaround = -1;
    long restart = -1;
    std::uint64_t seed = 0;
    bool pace = false, dumpOnExit = false, checkLine = false;
    app.add_option("-c,--config", config, "Configuration file")->check(CLI::ExistingFile);
    app.add_option("-u,--unit", units,
                   "Units on the line (default: 1, unless the configuration has units)")
        ->check(CLI::Range(0, 99));
    app.add_option("-s,--set", sets, "Item value, UNIT:ITEM=VALUE (e.g. 1:P12=250)");
    app.add_option("-d,--device", device, "Serve this serial device instead of a pseudo-terminal");
    app.add_option("-l,--link", link, "Create a symbolic link at this path to the line");
    app.add_option("-p,--port", port,
                   "Create the link NAME in the directory named by TCLINK_PORTS");
    app.add_option("-b,--baud", baud, "Line speed in baud, such as 9600")
        ->check(NumberFrom(1, "the line speed is a whole number of baud from 1 up, such as 9600"));
    app.add_option("-f,--format", format, "Character format, e.g. 7E2 or 8N1");
    app.add_flag("--pace", pace, "Hold each reply byte for its time on the line");
    app.add_flag("--check-line", checkLine,
                 "On a pseudo-terminal, ignore requests while the host's speed or stop bits differ "
                 "from -b and -f");
    app.add_option("-t,--turnaround", turnaround, "Milliseconds before each reply")
        ->check(NumberFrom(0, "the turnaround is a number of milliseconds from 0 up"));
    app.add_option("-r,--restart", restart, "Milliseconds a unit stays silent after a reset")
        ->check(NumberFrom(0, "the restart time is a number of milliseconds from 0 up"));
    std::string consoleMode = "auto";
    app.add_option(
           "--console", consoleMode,
           "Commands on standard input: auto (unless it is a terminal in the background), on, off")
        ->check(CLI::IsMember({"auto", "on", "off"}));
    // Kept so that Seed is called only when --seed was given, even with 0 as its value.
    auto *seedOption = app.add_option("--seed", seed, "Seed for random faults and noise");
    app.add_option(
        "-F,--fault", faults,
        "Fault rule KIND[=ARG][,unit=N][,cmd=C][,skip=N][,count=N|,always][,rate=P]; KIND is "
        "fcs, endcode=HH, ic, drop, cut=K, flood[=N], delay=MS, noise[=N], wrong-unit, "
        "wrong-class, wrong-param");
    app.add_option("-T,--transcript", transcript, "Transcript file, '-' for standard error");
    app.add_flag("--dump-on-exit", dumpOnExit, "Print the state when leaving");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help or the error; --help returns 0, any parse error becomes 64.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    // Signals arrive through a descriptor, so that one poll waits for them
    // and for console input; the serving thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    // Blocked before any thread starts, so that these signals are only read from sigfd and none of
    // them runs its default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);

    Simulator sim;
    try {
        if (!config.empty()) tclink::sim::LoadConfigFile(sim, config);
        bool configured = false;
        // The configuration file may already have added units; only when it added none and no -u
        // was given does unit 1 stand in.
        sim.Edit([&](tclink::sim::Model &m) { configured = !m.Units().empty(); });
        if (units.empty() && !configured) units.push_back(1);
        for (int u : units) sim.AddUnit(u);
        // Settings come after the units exist, since each names a unit.
        for (const std::string &s : sets) tclink::sim::ApplySetting(sim, s);
        tclink::sim::LineTiming t = sim.Timing();
        // Only options that were given override the configured timing: baud 0 and an empty format
        // leave them.
        if (baud) t.baud = baud;
        if (!format.empty()) t.SetFormat(format);
        if (pace) t.pace = true;
        // Milliseconds to microseconds: 2.5 becomes 2500.
        if (turnaround >= 0)
            t.turnaround = std::chrono::microseconds(static_cast<long>(turnaround * 1000.0));
        sim.SetTiming(t);
        if (restart >= 0) sim.SetRestartTime(std::chrono::milliseconds(restart));
        if (*seedOption) sim.Seed(seed);
        sim.SetCheckHostLine(checkLine);
        if (!transcript.empty()) sim.SetTranscriptFile(transcript);
    } catch (const std::exception &e) {
        std::cerr << "tclink-sim: " << e.what() << "\nRun with --help for more information."
                  << std::endl;
        return kExitUsage;
    }
    // Each rule is added on its own, so the message can name the rule refused.
    for (const std::string &f : faults) {
        try {
            sim.AddFault(f);
        } catch (const std::exception &e) {
            std::cerr
                << "tclink-sim: fault rule '" << f << "' refused: " << e.what()
                << "\nA rule is KIND[=ARG][,unit=N][,cmd=C][,skip=N][,count=N|,always][,rate=P]; "
                   "see --help."
                << std::endl;
            return kExitUsage;
        }
    }
    try {
        // With --device the comma operator attaches the device first and then takes its name as
        // the path.
        std::string path = device.empty() ? sim.OpenPty() : (sim.AttachDevice(device), device);
        if (!port.empty()) {
            const char *dir = std::getenv("TCLINK_PORTS");
            if (!dir || !*dir)
                throw std::invalid_argument("--port needs TCLINK_PORTS set to a directory");
            // --port overrides --link: TCLINK_PORTS=/tmp/ports with port a gives /tmp/ports/a.
            link = std::string(dir) + "/" + port;
        }
        if (!link.empty()) sim.CreateLink(link);
        sim.Start();
        // The path goes to standard output only after Start succeeded, as the first line a caller
        // reads.
        std::cout << path << std::endl;
        if (!link.empty()) std::cerr << "tclink-sim: link " << link << " -> " << path << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "tclink-sim: " << e.what() << std::endl;
        // Exit 1 is the status for a line that cannot be set up.
        return 1;
    }

    bool console = ConsoleWanted(consoleMode), running = true;
    // Were the terminal taken away later, a read gives an error, not a stop.
    signal(SIGTTIN, SIG_IGN);
    std::string input;
    while (running) {
        // poll ignores a negative descriptor, so with the console off only signals are waited for.
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {console ? STDIN_FILENO : -1, POLLIN, 0}};
        // An error such as an interrupted poll simply waits again.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                // SIGUSR1 prints the state and keeps serving; SIGINT, SIGTERM and SIGHUP end the
                // loop.
                if (info.ssi_signo == SIGUSR1) {
                    std::cout << sim.Dump() << std::flush;
                } else {
                    running = false;
                }
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[512];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            // End of input or a read error turns the console off for good.
            if (n <= 0) {
                console = false;  // no more commands (or no terminal): serve until a signal
                continue;
            }
            // Input may arrive in pieces; only whole lines are run and the partial tail waits for
            // the rest.
            input.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            // Checking running stops at a quit, leaving any later lines in the buffer unrun.
            while (running && (nl = input.find('\n')) != std::string::npos) {
                running = Command(sim, input.substr(0, nl));
                input.erase(0, nl + 1);
            }
        }
    }
    // The serving thread is stopped before the final dump, so the dump shows the state at the end.
    sim.Stop();
    if (dumpOnExit) std::cout << sim.Dump() << std::flush;
    return 0;
}
