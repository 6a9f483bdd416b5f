// The Stim writer: a program as a Stim circuit, one instruction per line. Clifford gates by
// their Stim names (a gate that only its matrix makes Clifford as the H, S, Pauli and
// controlled-Pauli steps of that matrix), measurements into the measurement record, resets, X,
// Y or Z conditioned on an earlier measurement through record lookback, and, given a
// calibration, its noise: idle Pauli channels before an op, depolarising noise after a gate,
// readout flips.
#pragma once

#include <expected>
#include <string>

#include "device/calibration.hpp"
#include "ir/ir.hpp"

namespace vorn::stim {

// The Stim text of `program`, with the noise of `noise` when it is given, or the first refusal
// met in step order; never part of a text.
[[nodiscard]] std::expected<std::string, std::string>
emit(const ir::Program &program, const calibration::Calibration *noise = nullptr);

} // namespace vorn::stim
