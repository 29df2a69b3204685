// /metrics. No C++ client library for Prometheus is packaged by Debian; the
// text format is small, so it is written here, with its label escaping.
#include "metrics.h"

#include <fmt/format.h>

namespace tclink::tool::serve {
namespace {

// Prometheus label values need backslash, double quote and newline escaped; every other byte
// passes through, so a"b becomes a\"b.
std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Number(double value) { return fmt::format("{}", value); }

void Header(std::string &out, const char *name, const char *type, const char *help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Every per-gate series carries these same four labels, so the series can be joined on them.
std::string GateLabels(const GateState &g) {
    return fmt::format("line=\"{}\",unit=\"{}\",gate=\"{}\",label=\"{}\"", Escape(g.line),
                       g.gate.address.unit, Escape(g.gate.text), Escape(g.label));
}

}  // namespace

// Lines and gates are two separate copies, each taken under its own lock, so line and gate figures
// may come from slightly different moments. Each HELP and TYPE pair is written even when no series
// follows.
std::string RenderMetrics(const Gateway &gateway) {
    const auto lines = gateway.Lines();
    const auto gates = gateway.Gates(false);
    std::string out;

    Header(out, "tclink_gate_value", "gauge", "Last good value read from the gate.");
    for (const auto &g : gates) {
        // Gates without a good read have no value and are left out rather than shown as zero.
        if (g.value) out += fmt::format("tclink_gate_value{{{}}} {}\n", GateLabels(g), *g.value);
    }
    Header(out, "tclink_gate_ok", "gauge", "1 when the gate's last read succeeded, else 0.");
    for (const auto &g : gates) {
        // Skips gates never read (status -1), so 0 here means the last read failed.
        if (g.status >= 0)
            out += fmt::format("tclink_gate_ok{{{}}} {}\n", GateLabels(g), g.status == 0 ? 1 : 0);
    }
    Header(out, "tclink_gate_last_good_timestamp_seconds", "gauge",
           "Unix time of the gate's last good read.");
    for (const auto &g : gates) {
        if (g.lastGood) {
            out += fmt::format("tclink_gate_last_good_timestamp_seconds{{{}}} {}\n", GateLabels(g),
                               Number(static_cast<double>(UnixMs(*g.lastGood)) / 1000.0));
        }
    }
    Header(out, "tclink_reads_total", "counter", "Reads of the gate, good or failed.");
    for (const auto &g : gates)
        out += fmt::format("tclink_reads_total{{{}}} {}\n", GateLabels(g), g.reads);
    Header(out, "tclink_read_failures_total", "counter", "Failed reads of the gate by reason.");
    for (const auto &g : gates) {
        // One series per stored reason; reasons past the sixteenth appear under "other".
        for (const auto &[reason, count] : g.failuresByReason) {
            out += fmt::format("tclink_read_failures_total{{{},reason=\"{}\"}} {}\n", GateLabels(g),
                               Escape(reason), count);
        }
    }
    Header(out, "tclink_transaction_seconds", "histogram",
           "Time a read took on the line, answer included.");
    // Buckets are cumulative: counts 2 and 1 in the first two slots, 0 in the rest and 3 in the
    // overflow slot give le 0.005 at 2, every later bound at 3, and +Inf at 6, which equals the
    // _count series.
    for (const auto &l : lines) {
        uint64_t cumulative = 0;
        for (size_t b = 0; b < kTransactionBuckets.size(); ++b) {
            cumulative += l.transactionCounts[b];
            out += fmt::format("tclink_transaction_seconds_bucket{{line=\"{}\",le=\"{}\"}} {}\n",
                               Escape(l.name), Number(kTransactionBuckets[b]), cumulative);
        }
        // back() is the slot for reads over the last bound, so it counts only toward +Inf.
        cumulative += l.transactionCounts.back();
        out += fmt::format("tclink_transaction_seconds_bucket{{line=\"{}\",le=\"+Inf\"}} {}\n",
                           Escape(l.name), cumulative);
        out += fmt::format("tclink_transaction_seconds_sum{{line=\"{}\"}} {}\n", Escape(l.name),
                           Number(l.transactionSum));
        out += fmt::format("tclink_transaction_seconds_count{{line=\"{}\"}} {}\n", Escape(l.name),
                           l.transactionCount);
    }
    Header(out, "tclink_writes_total", "counter",
           "Writes asked for through the API or the broker.");
    for (const auto &l : lines)
        out += fmt::format("tclink_writes_total{{line=\"{}\"}} {}\n", Escape(l.name), l.writes);
    Header(out, "tclink_write_failures_total", "counter", "Writes the controller did not take.");
    for (const auto &l : lines) {
        out += fmt::format("tclink_write_failures_total{{line=\"{}\"}} {}\n", Escape(l.name),
                           l.writeFailures);
    }
    Header(out, "tclink_port_open", "gauge", "1 while the line's serial port is open, else 0.");
    for (const auto &l : lines) {
        out += fmt::format("tclink_port_open{{line=\"{}\",port=\"{}\"}} {}\n", Escape(l.name),
                           Escape(l.port), l.portOpen ? 1 : 0);
    }
    return out;
}

}  // namespace tclink::tool::serve
