// The IonQ provider: the job writer for its "qis" gate set, and the client that submits a job
// through `curl`, polls it and turns its result histogram into counts.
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
  struct Member;
  using Object = std::vector<Member>;

  std::variant<Null, Bool, Number, String, Array, Object> v;

  // The deepest nesting of arrays and objects the reader accepts; deeper text is refused, so
  // neither reading nor destroying a value can exhaust the stack.
  static constexpr std::size_t kMaxDepth = 256;

  // One value from the start of `text`, with only white space after it.
  [[nodiscard]] static std::expected<Json, std::string> parse(std::string_view text);

  // The value as one of the kinds above, or nothing when it is another.
  template <class T> const T *as() const;
  // The value of the first member named `key`; nothing when this is not an object or lacks it.
  const Json *find(std::string_view key) const;

  // Defined where Json is complete: comparing members compares Json values.
  bool operator==(const Json &other) const;
};

// One member of an object. A struct rather than a pair, whose constructors would ask about Json
// while Json itself is still being defined.
struct Json::Member {
  std::string key;
  Json value;
  bool operator==(const Member &) const = default;
};

template <class T> const T *Json::as() const { return std::get_if<T>(&v); }

// One value (after white space) starting at byte `pos` of `text`; advances `pos` past it.
[[nodiscard]] std::expected<Json, std::string> value(std::string_view text, std::size_t &pos);
// One string (after white space) starting at byte `pos` of `text`; advances `pos` past it.
[[nodiscard]] std::expected<std::string, std::string> string(std::string_view text,
                                                             std::size_t &pos);

// One HTTP request through `curl`, configured entirely on its standard input: the method ("POST"
// or "GET"), the URL, the API key and an optional JSON body. `max_time` bounds the transfer;
// a `curl` that outlives it by more than a short grace is killed. The reply is parsed as JSON.
[[nodiscard]] std::expected<Json, std::string>
request(std::string_view method, std::string_view url, std::string_view key,
        std::optional<std::string_view> body,
        std::chrono::milliseconds max_time = std::chrono::seconds(600));

// The most characters of a text from the service that reach the user.
inline constexpr std::size_t kShownLength = 200;

// Text from the service as it may reach the user's terminal: control characters (C0, DEL, C1)
// and bytes that are not UTF-8 become U+FFFD, so that a reply can neither move the cursor nor
// forge a line, and the text is cut after kShownLength characters with "…".
std::string shown(std::string_view remote);

// Counts keyed by result bits, result 0 first: the shape of a simulation's counts.
using Counts = std::map<std::string, std::uint64_t>;

// The base address used when VORN_IONQ_URL is not set.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.ionq.co/v0.3";

// Submits the program as a job to `target` with `shots` shots (at least 1), polls it two seconds
// apart until it finishes or `timeout` has passed since the submission, and returns its counts.
// Reads IONQ_API_KEY, VORN_IONQ_URL and TMPDIR; `progress` receives one line per event.
[[nodiscard]] std::expected<Counts, std::string>
submit(const ir::Program &program, std::string_view target, std::uint64_t shots,
       std::chrono::milliseconds timeout, const std::function<void(const std::string &)> &progress);

} // namespace vorn::provider
