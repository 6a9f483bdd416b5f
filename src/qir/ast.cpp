#include "qir/ast.hpp"

#include <functional>

namespace vorn::ast {

const std::string &Attribute::key() const {
  if (const auto *w = get_if<Word>())
    return w->key;
  return std::get<KeyValue>(v).key;
}

std::vector<const std::string *> Terminator::targets() const {
  std::vector<const std::string *> out;
  for_each_target([&](const std::string &label) { out.push_back(&label); });
  return out;
}

const Function *Module::function(std::string_view name) const {
  for (const Function &f : functions)
    if (f.sig.name == name)
      return &f;
  return nullptr;
}

std::vector<const Attribute *> Module::attributes_of(const Function &function) const {
  std::vector<const Attribute *> out;
  for (const Attribute &a : function.sig.attrs)
    out.push_back(&a);
  for (const std::string &id : function.sig.attr_groups) {
    for (const AttrGroup &group : attr_groups) {
      if (group.name != id)
        continue;
      for (const Attribute &a : group.attrs)
        out.push_back(&a);
      break;
    }
  }
  return out;
}

const Function *Module::entry_point() const {
  // Older generators wrote "EntryPoint"; a module that has both spellings means the current one.
  for (std::string_view key : {"entry_point", "EntryPoint"})
    for (const Function &f : functions)
      for (const Attribute *a : attributes_of(f))
        if (a->key() == key)
          return &f;
  return function("main");
}

void LabelTable::reserve(std::size_t labels) {
  // At most half the slots are taken, so that a probe ends soon.
  std::size_t slots = 16;
  while (slots < 2 * labels)
    slots *= 2;
  entries_.reserve(labels);
  if (slots <= slots_.size())
    return;
  slots_.assign(slots, 0);
  for (std::size_t e = 0; e < entries_.size(); ++e)
    slots_[slot_of(entries_[e].first)] = static_cast<std::uint32_t>(e + 1);
}

std::size_t LabelTable::slot_of(std::string_view label) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = std::hash<std::string_view>{}(label)&mask;; s = (s + 1) & mask)
    if (slots_[s] == 0 || entries_[slots_[s] - 1].first == label)
      return s;
}

bool LabelTable::insert_or_assign(std::string_view label, std::uint32_t index) {
  if (2 * (entries_.size() + 1) > slots_.size())
    reserve(2 * (entries_.size() + 1));
  std::uint32_t &slot = slots_[slot_of(label)];
  if (slot != 0) {
    entries_[slot - 1].second = index;
    return false;
  }
  entries_.emplace_back(label, index);
  slot = static_cast<std::uint32_t>(entries_.size());
  return true;
}

const LabelTable::value_type *LabelTable::find(std::string_view label) const {
  if (slots_.empty())
    return end();
  const std::uint32_t slot = slots_[slot_of(label)];
  return slot == 0 ? end() : &entries_[slot - 1];
}

} // namespace vorn::ast
