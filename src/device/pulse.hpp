// Pulse-level output for a calibrated device: OpenQASM 3 with an openpulse calibration block
// (ports, frames, the calibrations of x, sx, rz and cx, the statements with explicit delays), and
// the table of the statements' start and end times. Both lower a copy of a straight-line
// program into rz, sx, x and cx first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "ir/ir.hpp"

namespace vorn::pulse {

// A copy of `program` translated into the gate set "rz-sx-cx", after checking that it is one
// block, that every gate has a pulse (cx only on the calibration's cx edges) and that every
// qubit it uses has a frequency. The message names the first failure.
[[nodiscard]] std::expected<ir::Program, std::string>
lowered(const ir::Program &program, const calibration::Calibration &calibration);

// The program as OpenQASM 3 with pulse calibrations; fails with the message of `lowered`.
[[nodiscard]] std::expected<std::string, std::string>
emit(const ir::Program &program, const calibration::Calibration &calibration);

// The table of start and end times (ns) of the program's statements and its total duration;
// fails with the message of `lowered`.
[[nodiscard]] std::expected<std::string, std::string>
schedule(const ir::Program &program, const calibration::Calibration &calibration);

// The OpenQASM 3 statement of an x, cx, sx, rz with a constant angle, measurement or reset;
// nothing for any other op.
std::optional<std::string> statement(const ir::Op &op);

// The qubits any op of the program names, ascending, each once.
std::vector<std::uint64_t> used(const ir::Program &program);

// The (control, target) pairs of the gates with exactly one control and one target, ascending,
// each once.
std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const ir::Program &program);

} // namespace vorn::pulse
