#include "qir/ast.hpp"

namespace vorn::ast {

const std::string &Attribute::key() const {
  if (const auto *w = get_if<Word>())
    return w->key;
  return std::get<KeyValue>(v).key;
}

std::vector<const std::string *> Terminator::targets() const {
  std::vector<const std::string *> out;
  if (const auto *br = get_if<Br>()) {
    out.push_back(&br->target);
  } else if (const auto *cb = get_if<CondBr>()) {
    out.push_back(&cb->if_true);
    out.push_back(&cb->if_false);
  } else if (const auto *sw = get_if<Switch>()) {
    out.push_back(&sw->default_);
    for (const auto &c : sw->cases)
      out.push_back(&c.second);
  }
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

} // namespace vorn::ast
