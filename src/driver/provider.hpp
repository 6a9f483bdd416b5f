// The IonQ provider: the job writer for its "qis" gate set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::provider {

// The JSON description of a job: one line, no trailing line feed. Refuses programs that are not
// straight-line with their measurements last, gates IonQ lacks (r1, unitary), and angles that are
// not finite compile-time constants. The target is written as a JSON string.
[[nodiscard]] std::expected<std::string, std::string>
ionq(const ir::Program &program, std::string_view target, std::uint64_t shots);

} // namespace vorn::provider
