// Type inference for values and slots: assignments name their type, loads fix a slot's type,
// and a slot that is only stored takes the type of what is first stored into it.
#include <variant>

#include "emit/codegen.hpp"
#include "support/interrupt.hpp"

namespace vorn::codegen {

namespace {

// How many ops the inference passes between looks at the stop request.
constexpr std::size_t kPollOps = std::size_t{1} << 14;

} // namespace

Types::Types(std::span<const ir::Block> blocks) {
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &block : blocks)
    for (const auto &op : block.ops)
      if (stop_asked())
        return;
      else if (const auto *a = op.as<ir::Op::Assign>()) {
        values.insert_or_assign(a->dst, a->ty);
        if (const auto *load = std::get_if<ir::Expr::Load>(&a->expr.v))
          slots.insert_or_assign(load->slot, a->ty); // the last load wins
      }
  // Stores only after every assignment is known: a value's type may come from a later block.
  for (const auto &block : blocks)
    for (const auto &op : block.ops) {
      if (stop_asked())
        return;
      const auto *store = op.as<ir::Op::Store>();
      if (store == nullptr || slots.contains(store->slot))
        continue;
      ir::Scalar ty = ir::Scalar::integer(64);
      switch (store->value.v.index()) {
      case 0:
        ty = ir::Scalar::i1();
        break;
      case 1:
        break;
      case 2:
        ty = ir::Scalar::f64();
        break;
      default:
        if (auto it = values.find(*store->value.as_value()); it != values.end())
          ty = it->second;
      }
      slots.emplace(store->slot, ty);
    }
}

} // namespace vorn::codegen
