// Readout mitigation: undoes, on measured counts, the symmetric bit flips that the readout error
// rates predict, one result at a time over the dense distribution of outcomes.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "ir/ir.hpp"
#include "support/num.hpp"
#include "support/text.hpp"

namespace vorn::calibration {

std::optional<std::vector<Outcome>>
Calibration::mitigate(const ir::Program &program,
                      const std::map<std::string, std::uint64_t> &counts) const {
  const std::uint32_t n = program.num_results;
  if (n == 0 || n > kMaxMitigatedResults)
    return std::nullopt;

  // The flip rate of each result: that of the qubit last measured into it.
  std::vector<double> rate(n, 0.0);
  for (const ir::Block &block : program.blocks) {
    for (const ir::Op &op : block.ops) {
      if (const auto *m = op.as<ir::Op::Measure>(); m && m->result < n) {
        const double *e = readout_error.find(m->qubit);
        rate[m->result] = e ? *e : 0.0;
      }
    }
  }

  // Only the scale of the shares depends on the total; it saturates rather than wrapping to 0.
  std::uint64_t sum = 0;
  for (const auto &[outcome, count] : counts)
    sum = count > UINT64_MAX - sum ? UINT64_MAX : sum + count;
  const double total = static_cast<double>(sum == 0 ? 1 : sum);

  // Character j of an outcome text is result j; anything but "1" reads as 0.
  std::vector<double> p(std::size_t{1} << n, 0.0);
  for (const auto &[outcome, count] : counts) {
    std::size_t index = 0, pos = 0;
    for (std::uint32_t j = 0; j < n && pos < outcome.size(); ++j)
      if (text::decode_utf8(outcome, pos) == U'1')
        index |= std::size_t{1} << j;
    p[index] += static_cast<double>(count) / total;
  }

  // The inverse of each result's confusion matrix [[1 - e, e], [e, 1 - e]]; a rate of 0 needs
  // none and one of 0.5 or more has none that makes sense.
  for (std::uint32_t k = 0; k < n; ++k) {
    const double e = rate[k];
    if (!(e > 0.0 && e < 0.5))
      continue;
    const double t = 1.0 / (1.0 - 2.0 * e);
    const std::size_t bit = std::size_t{1} << k;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i & bit)
        continue;
      const double a = p[i], b = p[i | bit];
      p[i] = ((1.0 - e) * a - e * b) * t;
      p[i | bit] = ((1.0 - e) * b - e * a) * t;
    }
  }

  double norm = 0.0;
  for (double &x : p) {
    if (!(x > 0.0))
      x = 0.0;
    norm += x;
  }

  std::vector<Outcome> out;
  if (norm > 0.0) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double share = p[i] / norm;
      if (!(share > num::kTolerance)) // negligible outcomes are dropped
        continue;
      std::string outcome(n, '0');
      for (std::uint32_t k = 0; k < n; ++k)
        if (i >> k & 1)
          outcome[k] = '1';
      out.emplace_back(std::move(outcome), share);
    }
  }
  // Every text appears once, so the order is total and a plain sort is as stable as any. (Not
  // stable_sort: libstdc++ 12's uses the deprecated get_temporary_buffer.)
  std::sort(out.begin(), out.end(), [](const Outcome &x, const Outcome &y) {
    const std::strong_ordering by_share = std::strong_order(y.second, x.second);
    return by_share != 0 ? by_share < 0 : x.first < y.first;
  });
  return out;
}

} // namespace vorn::calibration
