// The IonQ provider: the job writer for its "qis" gate set and the JSON reader of its client.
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

// A parsed JSON value. Objects keep their members in document order, duplicates included;
// `find` takes the first member with a key.
struct Json {
  struct Null {
    bool operator==(const Null &) const = default;
  };
  using Bool = bool;
  using Number = double;
  using String = std::string;
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  std::variant<Null, Bool, Number, String, Array, Object> v;

  // The deepest nesting of arrays and objects the reader accepts; deeper text is refused, so
  // neither reading nor destroying a value can exhaust the stack.
  static constexpr std::size_t kMaxDepth = 256;

  // One value from the start of `text`, with only white space after it.
  [[nodiscard]] static std::expected<Json, std::string> parse(std::string_view text);

  template <class T> const T *as() const { return std::get_if<T>(&v); }
  // The value of the first member named `key`; nothing when this is not an object or lacks it.
  const Json *find(std::string_view key) const;

  bool operator==(const Json &) const = default;
};

// One value (after white space) starting at byte `pos` of `text`; advances `pos` past it.
[[nodiscard]] std::expected<Json, std::string> value(std::string_view text, std::size_t &pos);
// One string (after white space) starting at byte `pos` of `text`; advances `pos` past it.
[[nodiscard]] std::expected<std::string, std::string> string(std::string_view text,
                                                             std::size_t &pos);

} // namespace vorn::provider
