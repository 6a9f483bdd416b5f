#include "opt/transpile.hpp"

#include <algorithm>
#include <array>

#include "support/text.hpp"

namespace vorn::transpile {

namespace {

using Entry = std::pair<ir::GateKind, std::uint64_t>;
using K = ir::GateKind;

// A kind by its IR name, or by the OpenQASM spellings "id" and "p"; a unitary has no name here.
std::optional<ir::GateKind::Tag> base_kind(std::string_view text) {
  if (text == "id")
    return K::I;
  if (text == "p")
    return K::R1;
  const std::optional<ir::GateKind::Tag> t = ir::gate_named(text, &ir::GateInfo::name);
  if (t == K::Unitary)
    return std::nullopt;
  return t;
}

std::uint64_t qubit_count(const Entry &e) { return e.second + e.first.num_targets(); }

// Calls `each` with every piece of `text` between commas, empty pieces included; stops at the
// first failure and returns it.
template <class Each>
std::expected<void, std::string> for_each_piece(std::string_view text, Each &&each) {
  while (true) {
    const std::size_t comma = text.find(',');
    auto r = each(text.substr(0, comma));
    if (!r)
      return std::unexpected(std::move(r.error()));
    if (comma == std::string_view::npos)
      return {};
    text.remove_prefix(comma + 1);
  }
}

} // namespace

std::expected<Entry, std::string> named(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  const std::size_t controls = std::min(trimmed.find_first_not_of('c'), trimmed.size());
  const std::string_view base = trimmed.substr(controls);
  if (const std::optional<ir::GateKind::Tag> kind = base_kind(base))
    return Entry{*kind, controls};
  return std::unexpected("unknown gate `" + std::string(trimmed) + "`");
}

bool GateSet::contains(const ir::GateKind &kind, std::uint64_t controls) const {
  return std::any_of(gates.begin(), gates.end(),
                     [&](const Entry &e) { return e.second == controls && e.first == kind; });
}

std::expected<GateSet, std::string> GateSet::parse(std::string_view text) {
  GateSet set;
  set.name = std::string(text);
  if (text == "ibm" || text == "rz-sx-cx") {
    set.gates = {{K::Rz, 0}, {K::Sx, 0}, {K::X, 0}, {K::X, 1}};
    return set;
  }
  if (text == "cz" || text == "rz-ry-cz") {
    set.gates = {{K::Rz, 0}, {K::Ry, 0}, {K::Z, 1}};
    return set;
  }
  auto read = for_each_piece(text, [&](std::string_view piece) -> std::expected<void, std::string> {
    auto entry = named(piece);
    if (!entry)
      return std::unexpected(std::move(entry.error()));
    set.gates.push_back(*entry);
    return {};
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return set;
}

GateSet GateSet::native() {
  GateSet set;
  set.name = "native";
  // The shapes QIR has an intrinsic for: every kind alone but a unitary, those with a controlled
  // intrinsic under one control, and the two doubly controlled ones.
  for (const ir::GateInfo &info : ir::kGates)
    if (!info.qir.empty())
      set.gates.emplace_back(info.tag, 0);
  for (const ir::GateInfo &info : ir::kGates)
    if (!info.qir_controlled.empty())
      set.gates.emplace_back(info.tag, 1);
  set.gates.emplace_back(K::X, 2);
  set.gates.emplace_back(K::Z, 2);
  return set;
}

GateSet GateSet::local(GateSet set) {
  std::erase_if(set.gates, [](const Entry &e) { return qubit_count(e) > 2; });
  set.name += " on one and two qubits";
  return set;
}

std::expected<GateSet, std::string> GateSet::without(GateSet set, std::string_view exclusions) {
  auto read =
      for_each_piece(exclusions, [&](std::string_view piece) -> std::expected<void, std::string> {
        auto entry = named(piece);
        if (!entry)
          return std::unexpected(std::move(entry.error()));
        std::erase_if(set.gates, [&](const Entry &e) { return e == *entry; });
        return {};
      });
  if (!read)
    return std::unexpected(std::move(read.error()));
  set.name += " without ";
  set.name += exclusions;
  return set;
}

} // namespace vorn::transpile
