#include "driver/provider.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include "support/num.hpp"
#include "support/text.hpp"

namespace vorn::provider {

namespace {

using ir::GateKind;

// A JSON string literal. Invalid UTF-8 becomes U+FFFD so that the job stays valid JSON.
void append_json_string(std::string &out, std::string_view s) {
  text::append_json_string(out, s, /*short_escapes=*/true);
}

void append_qubit_list(std::string &out, const ir::GateQubits &qubits) {
  out += '[';
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += std::to_string(qubits[i]);
  }
  out += ']';
}

// The entry of one gate (not the identity), or the refusal.
std::expected<std::string, std::string> gate_entry(const ir::Gate &g) {
  const auto tag = g.kind.tag;
  if (tag == GateKind::R1 || tag == GateKind::Unitary)
    return std::unexpected("IonQ has no `" + std::string(g.kind.name()) +
                           "` gate, compile with --gates first");
  std::string e = "{\"gate\": \"";
  e += ir::gate_info(tag).ionq;
  e += '"';
  if (tag == GateKind::Swap && g.targets.size() == 2) {
    e += ", \"targets\": ";
    append_qubit_list(e, g.targets);
  } else if (g.targets.size() != 1) {
    return std::unexpected("a gate needs one target, or two for swap");
  } else {
    e += ", \"target\": " + std::to_string(g.targets[0]);
  }
  if (!g.controls.empty()) {
    e += ", \"controls\": ";
    append_qubit_list(e, g.controls);
  }
  if (tag == GateKind::Rx || tag == GateKind::Ry || tag == GateKind::Rz) {
    const std::optional<double> c = ir::constant_angle(g);
    if (!c)
      return std::unexpected("IonQ needs every angle at compile time");
    const double angle = *c;
    // NaN and infinities have no JSON form.
    if (!std::isfinite(angle))
      return std::unexpected("IonQ needs every angle to be a finite number");
    e += ", \"rotation\": ";
    text::append_double(e, angle);
  }
  e += '}';
  return e;
}

bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (text::decode_utf8(s, pos) == 0xFFFD && pos - start != 3)
      return false;
  }
  return true;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The id goes into the URLs of later requests, so only a plain token is taken.
bool plain_job_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A histogram key: an unsigned decimal of up to 128 bits, with an optional leading "+".
std::optional<unsigned __int128> histogram_key(std::string_view key) {
  return text::parse_unsigned<unsigned __int128>(key, ~static_cast<unsigned __int128>(0));
}

// No request may last past what is left of the time-out, but each gets at least a second.
std::chrono::milliseconds time_left(std::chrono::milliseconds timeout,
                                    std::chrono::steady_clock::time_point start) {
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return std::max<std::chrono::milliseconds>(timeout - used, std::chrono::seconds(1));
}

} // namespace

std::expected<std::string, std::string> ionq(const ir::Program &program, std::string_view target,
                                             std::uint64_t shots) {
  if (program.blocks.size() != 1)
    return std::unexpected("IonQ runs straight line programs, without branches or loops");
  static constexpr std::string_view kAfterMeasure =
      "IonQ measures once at the end, so gates and resets cannot follow a measurement";
  std::string circuit;
  bool measured = false;
  for (const ir::Op &op : program.blocks[0].ops) {
    if (op.as<ir::Op::Measure>()) {
      measured = true;
    } else if (op.as<ir::Op::Reset>()) {
      return std::unexpected(std::string(kAfterMeasure));
    } else if (const ir::Gate *g = op.as_gate()) {
      if (measured)
        return std::unexpected(std::string(kAfterMeasure));
      if (g->kind.tag == GateKind::I)
        continue;
      auto entry = gate_entry(*g);
      if (!entry)
        return std::unexpected(std::move(entry.error()));
      if (!circuit.empty())
        circuit += ", ";
      circuit += *entry;
    }
  }
  std::string job = "{\"target\": ";
  append_json_string(job, target);
  job += ", \"shots\": " + std::to_string(shots);
  job += ", \"name\": \"vorn\", \"input\": {\"format\": \"ionq.circuit.v0\", \"gateset\": \"qis\", "
         "\"qubits\": ";
  job += std::to_string(program.num_qubits == 0 ? 1 : program.num_qubits);
  job += ", \"circuit\": [" + circuit + "]}}";
  return job;
}

std::expected<Counts, std::string>
submit(const ir::Program &program, std::string_view target, std::uint64_t shots,
       std::chrono::milliseconds timeout,
       const std::function<void(const std::string &)> &progress) {
  const char *key_env = std::getenv("IONQ_API_KEY");
  if (key_env == nullptr || !valid_utf8(key_env))
    return std::unexpected("set IONQ_API_KEY to your IonQ API key to submit jobs");
  const std::string key = key_env;
  if (has_control(key))
    return std::unexpected("IONQ_API_KEY must not contain control characters");
  const char *url_env = std::getenv("VORN_IONQ_URL");
  const std::string base =
      url_env != nullptr && valid_utf8(url_env) ? url_env : std::string(kDefaultBaseUrl);
  if (has_control(base))
    return std::unexpected("VORN_IONQ_URL must not contain control characters");

  auto job = ionq(program, target, shots);
  if (!job)
    return std::unexpected(std::move(job.error()));
  // Result keys carry 128 bits, so a higher qubit would read a lower one's bit.
  std::vector<std::pair<ir::QubitId, ir::ResultId>> pairs;
  for (const ir::Op *op : program.ops())
    if (const auto *m = op->as<ir::Op::Measure>()) {
      if (m->qubit >= 128)
        return std::unexpected("IonQ results name qubits 0 to 127 only, and this program "
                               "measures qubit " +
                               std::to_string(m->qubit));
      pairs.emplace_back(m->qubit, m->result);
    }

  const auto submitted =
      request("POST", base + "/jobs", key, *job,
              std::max(timeout, std::chrono::milliseconds(std::chrono::seconds(1))));
  if (!submitted)
    return std::unexpected(std::move(submitted.error()));
  const Json *id_value = submitted->find("id");
  const auto *id_text = id_value != nullptr ? id_value->as<Json::String>() : nullptr;
  if (id_text == nullptr || !plain_job_id(*id_text))
    return std::unexpected("the provider did not return a job id");
  const std::string id = *id_text;
  progress("submitted job " + id + " to IonQ target " + std::string(target));
  const auto start = std::chrono::steady_clock::now();

  const std::string job_url = base + "/jobs/" + id;
  for (;;) {
    const auto reply = request("GET", job_url, key, std::nullopt, time_left(timeout, start));
    if (!reply)
      return std::unexpected(std::move(reply.error()));
    const Json *status_value = reply->find("status");
    const auto *status = status_value != nullptr ? status_value->as<Json::String>() : nullptr;
    if (status == nullptr)
      return std::unexpected("the provider sent a job without a status");
    if (*status == "completed")
      break;
    if (*status == "failed" || *status == "canceled")
      return std::unexpected("job " + id + " " + *status);
    progress("job " + id + " is " + shown(*status));
    if (std::chrono::steady_clock::now() - start > timeout)
      return std::unexpected(
          "job " + id + " did not finish within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
          " seconds");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  const auto results =
      request("GET", job_url + "/results", key, std::nullopt, time_left(timeout, start));
  if (!results)
    return std::unexpected(std::move(results.error()));
  const auto *histogram = results->as<Json::Object>();
  if (histogram == nullptr)
    return std::unexpected("the provider sent results that are not a histogram");

  Counts counts;
  std::uint64_t total = 0;
  for (const auto &[text_key, v] : *histogram) {
    const auto bits = histogram_key(text_key);
    const auto *probability = v.as<Json::Number>();
    if (!bits || probability == nullptr)
      continue;
    std::string results_text(program.num_results, '0');
    for (const auto &[qubit, result] : pairs)
      if (((*bits >> qubit) & 1) != 0 && result < results_text.size())
        results_text[result] = '1';
    const auto count =
        num::round_saturate<std::uint64_t>(*probability * static_cast<double>(shots));
    auto &slot = counts[results_text];
    slot = num::add_saturating(slot, count);
    total = num::add_saturating(total, count);
  }
  if (total == 0)
    return std::unexpected("the provider returned no results");
  return counts;
}

} // namespace vorn::provider
