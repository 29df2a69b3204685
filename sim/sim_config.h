// Configuration text of the simulator: the line's settings, faults and the
// initial state of each unit. Simulator::Dump writes the same form.
//
//   # comment
//   baud = 9600             line speed
//   format = 7E2            data bits, parity N/E/O, stop bits
//   pace = on               hold each reply byte for its time on the line
//   turnaround = 5          ms before each reply
//   restart = 1000          ms a unit stays silent after a reset
//   seed = 1                faults and noise
//   fault = drop,unit=2     a fault rule (Fault::Parse); repeatable
//   transcript = -          transcript file, "-" standard error
//
//   [unit 1]                a unit; "[unit 1-4]" several alike
//   P12 = 250               an item (Item::Parse names) and its value(s)
//   RX = 1234 5678          groups of four characters in turn
//   RU = "01234"            raw characters
//   S14 = 0x00FA            hex value field
//   readonly = P0 S14       replaces the set of read-only items
//   absent = P50-P99 RU     items the unit answers with "IC"
//   process = P0 P1 1.5     process value, its set point, units per second
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "simulator.h"

namespace tclink::sim {

// Applies the configuration; throws std::invalid_argument naming the line.
void LoadConfig(Simulator &sim, std::istream &in);
void LoadConfigFile(Simulator &sim, const std::string &path);

// "UNIT:ITEM=VALUE", e.g. "1:P12=250" or "2:RX=1234 5678"; adds the unit
// if it is not there yet.
void ApplySetting(Simulator &sim, std::string_view text);

}  // namespace tclink::sim
