// Constant expressions of LLVM IR: type layouts, casts, getelementptr, wide integers.
#include "qir/constant.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "ir/ir.hpp"

namespace vorn::constants {

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

// Named types may nest no deeper than this in one layout.
constexpr std::uint32_t kMaxNesting = 1024;

constexpr Int128 kMin128 = static_cast<Int128>(UInt128{1} << 127);
constexpr Int128 kMax128 = static_cast<Int128>((UInt128{1} << 127) - 1);

std::int64_t low64(Int128 v) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<UInt128>(v)));
}

Refusal refusal(std::string why) {
  return Refusal{"cannot evaluate this constant expression: " + std::move(why),
                 Evaluator::not_constant};
}

Refusal gep_refusal(std::string why) {
  return Refusal{"cannot evaluate this `getelementptr`: " + std::move(why),
                 Evaluator::not_constant};
}

Refusal address_refusal(const std::string &global) {
  return Refusal{"the address of `@" + global + "` is only known when the program runs",
                 "it is used as a number here"};
}

Refusal too_wide(std::uint32_t width) {
  return refusal("`i" + std::to_string(width) + "` is wider than " + std::to_string(kMaxWidth) +
                 " bits");
}

bool is_float(const ast::Ty &ty) {
  return ty.is<ast::Ty::Half>() || ty.is<ast::Ty::Float>() || ty.is<ast::Ty::Double>() ||
         ty.is<ast::Ty::X86Fp80>() || ty.is<ast::Ty::Fp128>();
}

// The IR scalar of an integer of at most 64 bits or of a floating-point type, in which the IR's
// own evaluator computes the casts between integers and floating-point numbers.
ir::Scalar ir_scalar(const ast::Ty &ty, std::uint32_t width) {
  if (ty.is<ast::Ty::Float>())
    return ir::Scalar::f32();
  if (is_float(ty))
    return ir::Scalar::f64();
  return width == 1 ? ir::Scalar::i1() : ir::Scalar::integer(width);
}

ir::Const ir_const(const Constant &c) {
  if (const auto *i = std::get_if<Constant::Integer>(&c.v))
    return i->width == 1 ? ir::Const{(i->value & 1) != 0} : ir::Const{low64(i->value)};
  return ir::Const{std::get<Constant::Real>(c.v).value};
}

Constant from_ir(const ir::Const &c, const ast::Ty &ty, std::uint32_t width) {
  if (is_float(ty))
    return Constant{Constant::Real{std::get<double>(c)}};
  return Constant{Constant::Integer{wrap(ir::int_view(c), width), width}};
}

std::uint64_t align_to(std::uint64_t n, std::uint64_t align) {
  return align <= 1 ? n : (n + align - 1) / align * align;
}

// n × m, or nothing past 64 bits.
std::optional<std::uint64_t> times(std::uint64_t n, std::uint64_t m) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(n, m, &out))
    return std::nullopt;
  return out;
}

std::string type_name(const ast::Ty &ty) {
  return std::visit(Overloaded{
                        [](const ast::Ty::Named &n) { return "`%" + n.name + "`"; },
                        [](const ast::Ty::Void &) { return std::string("`void`"); },
                        [](const ast::Ty::Label &) { return std::string("`label`"); },
                        [](const ast::Ty::Metadata &) { return std::string("`metadata`"); },
                        [](const ast::Ty::Token &) { return std::string("`token`"); },
                        [](const ast::Ty::Opaque &) { return std::string("an opaque type"); },
                        [](const ast::Ty::Function &) { return std::string("a function type"); },
                        [](const auto &) { return std::string("this type"); },
                    },
                    ty.v);
}

} // namespace

const std::string Evaluator::not_constant = "no constant value at compile time";

// ---- integers of a declared width ----

Int128 wrap(Int128 v, std::uint32_t width) {
  if (width == 0)
    return 0;
  if (width >= 128)
    return v;
  const unsigned shift = 128 - width;
  return static_cast<Int128>(static_cast<UInt128>(v) << shift) >> shift;
}

UInt128 bits(Int128 v, std::uint32_t width) {
  if (width == 0)
    return 0;
  if (width >= 128)
    return static_cast<UInt128>(v);
  return static_cast<UInt128>(v) & ((UInt128{1} << width) - 1);
}

Int128 apply(ast::BinOp op, std::uint32_t width, Int128 x, Int128 y) {
  using B = ast::BinOp;
  if (width == 0)
    return 0;
  width = std::min(width, kMaxWidth);
  const Int128 a = wrap(x, width);
  const Int128 b = wrap(y, width);
  const UInt128 ua = bits(x, width);
  const UInt128 ub = bits(y, width);
  const Int128 min = wrap(kMin128 >> (128 - width), width);
  const UInt128 s = ub;
  UInt128 r = 0;
  switch (op) {
  case B::Add:
    r = static_cast<UInt128>(a) + static_cast<UInt128>(b);
    break;
  case B::Sub:
    r = static_cast<UInt128>(a) - static_cast<UInt128>(b);
    break;
  case B::Mul:
    r = static_cast<UInt128>(a) * static_cast<UInt128>(b);
    break;
  case B::UDiv:
    r = ub == 0 ? 0 : ua / ub;
    break;
  case B::SDiv:
    r = static_cast<UInt128>(b == 0 ? 0 : (b == -1 && a == min) ? min : a / b);
    break;
  case B::URem:
    r = ub == 0 ? 0 : ua % ub;
    break;
  case B::SRem:
    r = static_cast<UInt128>(b == 0 || b == -1 ? 0 : a % b);
    break;
  case B::Shl:
    r = s >= width ? 0 : ua << static_cast<unsigned>(s);
    break;
  case B::LShr:
    r = s >= width ? 0 : ua >> static_cast<unsigned>(s);
    break;
  case B::AShr:
    r = static_cast<UInt128>(a >> static_cast<unsigned>(s >= width ? width - 1 : s));
    break;
  case B::And:
    r = ua & ub;
    break;
  case B::Or:
    r = ua | ub;
    break;
  case B::Xor:
    r = ua ^ ub;
    break;
  default:
    return 0; // floating-point operators have no integer value
  }
  return wrap(static_cast<Int128>(r), width);
}

bool test(ast::IntPredicate pred, std::uint32_t width, Int128 x, Int128 y) {
  using P = ast::IntPredicate;
  const Int128 a = wrap(x, width);
  const Int128 b = wrap(y, width);
  const UInt128 ua = bits(x, width);
  const UInt128 ub = bits(y, width);
  switch (pred) {
  case P::Eq:
    return ua == ub;
  case P::Ne:
    return ua != ub;
  case P::Ugt:
    return ua > ub;
  case P::Uge:
    return ua >= ub;
  case P::Ult:
    return ua < ub;
  case P::Ule:
    return ua <= ub;
  case P::Sgt:
    return a > b;
  case P::Sge:
    return a >= b;
  case P::Slt:
    return a < b;
  case P::Sle:
    return a <= b;
  }
  return false;
}

Int128 resize(ast::CastOp op, std::uint32_t from, std::uint32_t to, Int128 x) {
  if (op == ast::CastOp::ZExt)
    return wrap(static_cast<Int128>(bits(x, from)), to);
  return wrap(wrap(x, from), to); // trunc, sext
}

// ---- data layout ----

DataLayout::DataLayout()
    : integers_{{1, 1}, {8, 1}, {16, 2}, {32, 4}, {64, 4}},
      floats_{{16, 2}, {32, 4}, {64, 8}, {128, 16}}, vectors_{{64, 8}, {128, 16}} {}

void DataLayout::set(std::vector<Alignment> &table, std::uint32_t width, std::uint64_t align) {
  auto it = std::lower_bound(table.begin(), table.end(), width,
                             [](const Alignment &s, std::uint32_t w) { return s.width < w; });
  if (it != table.end() && it->width == width)
    it->align = align;
  else
    table.insert(it, Alignment{width, align});
}

std::uint64_t DataLayout::integer_align(std::uint32_t width) const {
  // The exact width, else the next wider one listed, else the widest.
  auto it = std::lower_bound(integers_.begin(), integers_.end(), width,
                             [](const Alignment &s, std::uint32_t w) { return s.width < w; });
  return it == integers_.end() ? integers_.back().align : it->align;
}

std::uint64_t DataLayout::float_align(std::uint32_t width) const {
  for (const Alignment &s : floats_)
    if (s.width == width)
      return s.align;
  return std::bit_ceil(std::max<std::uint64_t>(width / 8, 1));
}

std::uint64_t DataLayout::vector_align(std::uint64_t width, std::uint64_t store_size) const {
  for (const Alignment &s : vectors_)
    if (s.width == width)
      return s.align;
  return std::bit_ceil(std::max<std::uint64_t>(store_size, 1));
}

std::expected<DataLayout, std::string> DataLayout::parse(std::string_view text) {
  DataLayout out;
  // The numbers of one entry of the layout, split at ':'; the first may be empty ("a:0:64").
  auto numbers = [](std::string_view entry) -> std::optional<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> n;
    for (std::size_t pos = 0;;) {
      const std::size_t end = std::min(entry.find(':', pos), entry.size());
      const std::string_view part = entry.substr(pos, end - pos);
      std::uint64_t v = 0;
      if (part.empty() && n.empty()) {
        v = 0;
      } else {
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc() || p != part.data() + part.size() || part.empty())
          return std::nullopt;
      }
      n.push_back(v);
      if (end == entry.size())
        return n;
      pos = end + 1;
    }
  };
  // An alignment in bits, as bytes: a power of two times 8 (0 only where `zero` allows it).
  auto alignment = [](std::uint64_t b, bool zero) -> std::optional<std::uint64_t> {
    if (b == 0)
      return zero ? std::optional<std::uint64_t>(1) : std::nullopt;
    if (b % 8 != 0 || !std::has_single_bit(b / 8))
      return std::nullopt;
    return b / 8;
  };
  const auto bad = [](std::string_view entry) {
    return std::unexpected("`" + std::string(entry) + "` is not a valid data layout entry");
  };
  if (text.empty())
    return out;
  for (std::size_t pos = 0;;) {
    const std::size_t end = std::min(text.find('-', pos), text.size());
    const std::string_view entry = text.substr(pos, end - pos);
    if (entry.empty())
      return std::unexpected(std::string("a data layout entry is empty"));
    const char kind = entry[0];
    switch (kind) {
    case 'e':
    case 'E':
      if (entry.size() != 1)
        return bad(entry);
      break;
    case 'm': // name mangling
    case 'S': // stack alignment
    case 'P': // address spaces of programs, allocas and globals
    case 'A':
    case 'G':
    case 'F': // function pointer alignment
    case 'n': // native integer widths, and non-integral address spaces
      break;
    case 'p': {
      const std::size_t colon = entry.find(':');
      if (colon == std::string_view::npos)
        return bad(entry);
      const std::string_view space = entry.substr(1, colon - 1);
      auto n = numbers(entry.substr(colon + 1));
      if (!n || n->size() < 2 || n->size() > 4 || (*n)[0] == 0 || (*n)[0] > 1u << 24)
        return bad(entry);
      auto abi = alignment((*n)[1], false);
      if (!abi || (n->size() >= 3 && !alignment((*n)[2], false)))
        return bad(entry);
      const std::uint64_t index = n->size() == 4 ? (*n)[3] : (*n)[0];
      if (index == 0 || index > (*n)[0])
        return bad(entry);
      if (space.empty() || space == "0") { // other address spaces are never used here
        out.pointer_bits_ = static_cast<std::uint32_t>((*n)[0]);
        out.pointer_align_ = *abi;
        out.index_bits_ = static_cast<std::uint32_t>(index);
      }
      break;
    }
    case 'i':
    case 'f':
    case 'v': {
      auto n = numbers(entry.substr(1));
      if (!n || n->size() < 2 || n->size() > 3 || (*n)[0] == 0 || (*n)[0] > 1u << 24)
        return bad(entry);
      auto abi = alignment((*n)[1], false);
      if (!abi || (n->size() == 3 && !alignment((*n)[2], false)))
        return bad(entry);
      const auto width = static_cast<std::uint32_t>((*n)[0]);
      if (kind == 'i' && width == 8 && *abi != 1)
        return bad(entry);
      set(kind == 'i' ? out.integers_ : kind == 'f' ? out.floats_ : out.vectors_, width, *abi);
      break;
    }
    case 'a': {
      auto n = numbers(entry.substr(1));
      if (!n || n->size() < 2 || n->size() > 3 || (*n)[0] != 0)
        return bad(entry);
      auto abi = alignment((*n)[1], true);
      if (!abi || (n->size() == 3 && !alignment((*n)[2], true)))
        return bad(entry);
      out.aggregate_align_ = *abi;
      break;
    }
    default:
      return bad(entry);
    }
    if (end == text.size())
      return out;
    pos = end + 1;
  }
}

// ---- layouts ----

DataLayout DataLayout::x86_64() {
  return *parse("e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-i128:128-f80:128-n8:16:32:64-S128");
}

TypeLayouts::TypeLayouts(const ast::Module &module, DataLayout data_layout)
    : layout_(std::move(data_layout)) {
  for (const ast::TypeDef &t : module.types)
    types_.try_emplace(t.name, &t);
}

Evaluator::Evaluator(const ast::Module &module) {
  if (!module.data_layout) {
    layouts_.emplace_back(module, DataLayout());
    layouts_.emplace_back(module, DataLayout::x86_64());
    return;
  }
  auto parsed = DataLayout::parse(*module.data_layout);
  if (!parsed)
    layout_error_ = std::move(parsed).error();
  layouts_.emplace_back(module, parsed ? *std::move(parsed) : DataLayout());
}

Refusal Evaluator::unknown_address(const std::string &global) { return address_refusal(global); }

std::optional<std::uint32_t> Evaluator::width_of(const ast::Ty &ty) const {
  if (const auto *i = ty.get_if<ast::Ty::Int>())
    return i->width;
  if (ty.is<ast::Ty::Ptr>())
    return data_layout().pointer_bits();
  return std::nullopt;
}

std::expected<const ast::Ty *, Refusal> TypeLayouts::resolve(const ast::Ty &ty) const {
  const auto *n = ty.get_if<ast::Ty::Named>();
  if (!n)
    return &ty;
  auto it = types_.find(n->name);
  if (it == types_.end())
    return std::unexpected(gep_refusal("the type `%" + n->name + "` is not defined"));
  return &it->second->ty;
}

std::expected<Layout, Refusal> TypeLayouts::layout(const ast::Ty &ty) const {
  return layout(ty, 0);
}

std::expected<Layout, Refusal>
TypeLayouts::struct_layout(const ast::Ty::Struct &s, std::uint32_t depth,
                           std::vector<std::uint64_t> *offsets) const {
  std::uint64_t size = 0;
  std::uint64_t align = 1;
  for (const ast::Ty &field : s.fields) {
    auto f = layout(field, depth + 1);
    if (!f)
      return f;
    const std::uint64_t a = s.packed ? 1 : f->align;
    size = align_to(size, a);
    if (offsets)
      offsets->push_back(size);
    if (__builtin_add_overflow(size, f->size, &size))
      return std::unexpected(gep_refusal("a struct is too large"));
    align = std::max(align, a);
  }
  size = align_to(size, align);
  const std::uint64_t abi = s.packed ? 1 : std::max(align, layout_.aggregate_align());
  return Layout{align_to(size, abi), abi};
}

std::expected<Layout, Refusal> TypeLayouts::layout(const ast::Ty &ty, std::uint32_t depth) const {
  if (depth >= kMaxNesting)
    return std::unexpected(gep_refusal("its type nests too deeply"));
  const auto primitive = [](std::uint64_t n, std::uint64_t align) {
    return Layout{align_to((n + 7) / 8, align), align};
  };
  const auto sizeless = [&] {
    return std::unexpected(gep_refusal(type_name(ty) + " has no size"));
  };
  return std::visit(
      Overloaded{
          [&](const ast::Ty::Int &i) -> std::expected<Layout, Refusal> {
            return primitive(i.width, layout_.integer_align(i.width));
          },
          [&](const ast::Ty::Half &) -> std::expected<Layout, Refusal> {
            return primitive(16, layout_.float_align(16));
          },
          [&](const ast::Ty::Float &) -> std::expected<Layout, Refusal> {
            return primitive(32, layout_.float_align(32));
          },
          [&](const ast::Ty::Double &) -> std::expected<Layout, Refusal> {
            return primitive(64, layout_.float_align(64));
          },
          [&](const ast::Ty::X86Fp80 &) -> std::expected<Layout, Refusal> {
            return primitive(80, layout_.float_align(80));
          },
          [&](const ast::Ty::Fp128 &) -> std::expected<Layout, Refusal> {
            return primitive(128, layout_.float_align(128));
          },
          [&](const ast::Ty::Ptr &) -> std::expected<Layout, Refusal> {
            return primitive(layout_.pointer_bits(), layout_.pointer_align());
          },
          [&](const ast::Ty::Array &a) -> std::expected<Layout, Refusal> {
            auto e = layout(*a.elem, depth + 1);
            if (!e)
              return e;
            auto size = times(a.len, e->size);
            if (!size)
              return std::unexpected(gep_refusal("an array is too large"));
            return Layout{*size, e->align};
          },
          [&](const ast::Ty::Vector &v) -> std::expected<Layout, Refusal> {
            if (v.scalable)
              return std::unexpected(gep_refusal("a scalable vector has no size known at "
                                                 "compile time"));
            // Elements are packed bit by bit: <8 x i1> takes one byte.
            std::optional<std::uint64_t> element;
            if (const auto *i = v.elem->get_if<ast::Ty::Int>())
              element = i->width;
            else if (v.elem->is<ast::Ty::Ptr>())
              element = layout_.pointer_bits();
            else if (v.elem->is<ast::Ty::Half>())
              element = 16;
            else if (v.elem->is<ast::Ty::Float>())
              element = 32;
            else if (v.elem->is<ast::Ty::Double>())
              element = 64;
            else if (v.elem->is<ast::Ty::X86Fp80>())
              element = 80;
            else if (v.elem->is<ast::Ty::Fp128>())
              element = 128;
            auto total = element ? times(v.len, *element) : std::nullopt;
            if (!total || *total > UINT64_MAX - 7)
              return std::unexpected(gep_refusal(element ? "a vector is too large"
                                                         : "a vector of this type is not valid"));
            const std::uint64_t store = (*total + 7) / 8;
            const std::uint64_t align = layout_.vector_align(*total, store);
            return Layout{align_to(store, align), align};
          },
          [&](const ast::Ty::Struct &s) -> std::expected<Layout, Refusal> {
            return struct_layout(s, depth, nullptr);
          },
          [&](const ast::Ty::Named &n) -> std::expected<Layout, Refusal> {
            auto def = types_.find(n.name);
            if (def == types_.end())
              return std::unexpected(gep_refusal("the type `%" + n.name + "` is not defined"));
            const std::string_view key = def->first;
            if (auto it = named_.find(key); it != named_.end()) {
              if (it->second)
                return *it->second;
              return std::unexpected(gep_refusal("the type `%" + n.name + "` contains itself"));
            }
            if (def->second->ty.is<ast::Ty::Opaque>())
              return std::unexpected(
                  gep_refusal("the type `%" + n.name + "` is opaque and has no size"));
            named_.emplace(key, std::nullopt); // being laid out
            auto out = layout(def->second->ty, depth + 1);
            named_[key] = out;
            return out;
          },
          [&](const auto &) -> std::expected<Layout, Refusal> { return sizeless(); },
      },
      ty.v);
}

std::expected<Int128, Refusal> TypeLayouts::offset(const ast::Ty &ty,
                                                   const std::vector<Int128> &indices) const {
  if (indices.empty())
    return 0;
  auto first = layout(ty, 0);
  if (!first)
    return std::unexpected(first.error());
  UInt128 out = static_cast<UInt128>(indices[0]) * first->size;
  const ast::Ty *current = &ty;
  for (std::size_t k = 1; k < indices.size(); ++k) {
    auto resolved = resolve(*current);
    if (!resolved)
      return std::unexpected(resolved.error());
    current = *resolved;
    const Int128 index = indices[k];
    if (const auto *s = current->get_if<ast::Ty::Struct>()) {
      if (index < 0 || index >= static_cast<Int128>(s->fields.size()))
        return std::unexpected(
            gep_refusal("the struct has no field " + std::to_string(low64(index))));
      std::vector<std::uint64_t> offsets;
      if (auto l = struct_layout(*s, 0, &offsets); !l)
        return std::unexpected(l.error());
      out += offsets[static_cast<std::size_t>(index)];
      current = &s->fields[static_cast<std::size_t>(index)];
      continue;
    }
    const ast::Ty *elem = nullptr;
    if (const auto *a = current->get_if<ast::Ty::Array>())
      elem = a->elem.get();
    else if (const auto *v = current->get_if<ast::Ty::Vector>()) {
      if (v->scalable)
        return std::unexpected(gep_refusal("a scalable vector has no size known at compile "
                                           "time"));
      elem = v->elem.get();
    }
    if (!elem)
      return std::unexpected(gep_refusal("index " + std::to_string(k + 1) +
                                         " steps into a value that has no elements"));
    auto e = layout(*elem, 0);
    if (!e)
      return std::unexpected(e.error());
    out += static_cast<UInt128>(index) * e->size;
    current = elem;
  }
  return wrap(static_cast<Int128>(out), layout_.index_bits());
}

std::expected<Int128, Refusal> Evaluator::offset(const ast::Ty &ty,
                                                 const std::vector<Int128> &indices) const {
  if (layout_error_)
    return std::unexpected(gep_refusal("the data layout cannot be read: " + *layout_error_));
  auto out = layouts_.front().offset(ty, indices);
  for (std::size_t k = 1; out && k < layouts_.size(); ++k)
    if (auto other = layouts_[k].offset(ty, indices); other && *other != *out)
      return std::unexpected(gep_refusal("where it points depends on the data layout, which the "
                                         "module does not give"));
  return out;
}

Int128 Evaluator::advance(Int128 base, Int128 offset) const {
  const std::uint32_t p = data_layout().pointer_bits();
  const std::uint32_t i = data_layout().index_bits();
  const UInt128 mask = i >= 128 ? ~UInt128{0} : (UInt128{1} << i) - 1;
  const UInt128 b = static_cast<UInt128>(base);
  const UInt128 moved = (b & ~mask) | ((b + static_cast<UInt128>(offset)) & mask);
  return wrap(static_cast<Int128>(moved), p);
}

// ---- evaluation ----

std::expected<Constant, Refusal> Evaluator::evaluate(const ast::Value &value,
                                                     const ast::Ty &ty) const {
  using V = ast::Value;
  const auto width = width_of(ty);
  if (width && *width > kMaxWidth)
    return std::unexpected(too_wide(*width));
  const auto zero = [&]() -> std::expected<Constant, Refusal> {
    if (is_float(ty))
      return Constant{Constant::Real{0.0}};
    return Constant{Constant::Integer{0, width.value_or(64)}};
  };
  return std::visit(
      Overloaded{
          [&](const V::Int &i) -> std::expected<Constant, Refusal> {
            if (is_float(ty))
              return std::unexpected(refusal("an integer is not a floating-point value"));
            return Constant{
                Constant::Integer{wrap(i.value, width.value_or(64)), width.value_or(64)}};
          },
          [&](const V::Float &f) -> std::expected<Constant, Refusal> {
            if (!is_float(ty))
              return std::unexpected(refusal("a floating-point number is not an integer"));
            return Constant{Constant::Real{ty.is<ast::Ty::Float>()
                                               ? static_cast<double>(static_cast<float>(f.value))
                                               : f.value}};
          },
          [&](const V::Bool &b) -> std::expected<Constant, Refusal> {
            if (is_float(ty))
              return std::unexpected(refusal("a boolean is not a floating-point value"));
            return Constant{
                Constant::Integer{wrap(b.value ? 1 : 0, width.value_or(1)), width.value_or(1)}};
          },
          [&](const V::Null &) { return zero(); },
          [&](const V::None &) { return zero(); },
          [&](const V::Undef &) { return zero(); },
          [&](const V::Poison &) { return zero(); },
          [&](const V::ZeroInit &) { return zero(); },
          [&](const V::Global &g) -> std::expected<Constant, Refusal> {
            return Constant{Constant::Address{g.name, 0}};
          },
          [&](const V::Expr &e) { return evaluate(*e.expr); },
          [&](const V::Local &l) -> std::expected<Constant, Refusal> {
            return std::unexpected(
                Refusal{"`%" + l.name + "` is not a constant", not_constant, true});
          },
          [&](const auto &) -> std::expected<Constant, Refusal> {
            return std::unexpected(refusal("an operand has no number"));
          },
      },
      value.v);
}

std::expected<Constant, Refusal> Evaluator::evaluate(const ast::ConstExpr &expr) const {
  return std::visit(Overloaded{
                        [&](const ast::ConstExpr::Cast &c) { return cast(c); },
                        [&](const ast::ConstExpr::Binary &b) { return binary(b); },
                        [&](const ast::ConstExpr::GetElementPtr &g) { return gep(g); },
                    },
                    expr.v);
}

std::expected<Constant, Refusal> Evaluator::cast(const ast::ConstExpr::Cast &c) const {
  using C = ast::CastOp;
  auto x = evaluate(c.value.value, c.value.ty);
  if (!x)
    return x;
  const auto to = width_of(c.ty);
  if (to && *to > kMaxWidth)
    return std::unexpected(too_wide(*to));
  if (const auto *a = std::get_if<Constant::Address>(&x->v)) {
    // Still that address, whatever it is made: a pointer, or the number nobody knows yet.
    if (c.op == C::BitCast || c.op == C::AddrSpaceCast || c.op == C::PtrToInt ||
        c.op == C::IntToPtr)
      return x;
    return std::unexpected(address_refusal(a->global));
  }
  const auto from = width_of(c.value.ty);
  const auto *i = std::get_if<Constant::Integer>(&x->v);
  switch (c.op) {
  case C::Trunc:
  case C::ZExt:
  case C::SExt:
  case C::PtrToInt:
  case C::IntToPtr:
    if (!i || !from || !to)
      return std::unexpected(refusal("a cast between these types is not supported"));
    // An address is a number of the pointer's width, which ptrtoint and inttoptr cut or
    // zero-extend.
    if (c.op == C::PtrToInt || c.op == C::IntToPtr)
      return Constant{
          Constant::Integer{resize(*to > *from ? C::ZExt : C::Trunc, *from, *to, i->value), *to}};
    return Constant{Constant::Integer{resize(c.op, *from, *to, i->value), *to}};
  case C::BitCast:
  case C::AddrSpaceCast:
    if (i && from && to && *from == *to)
      return Constant{Constant::Integer{i->value, *to}};
    if (std::get_if<Constant::Real>(&x->v) && is_float(c.ty) && c.ty == c.value.ty)
      return x;
    break;
  default:
    break;
  }
  // Between integers and floating-point numbers: the IR's rules up to 64 bits, exact above.
  const bool from_float = is_float(c.value.ty);
  const bool to_float = is_float(c.ty);
  if ((!from_float && !from) || (!to_float && !to))
    return std::unexpected(refusal("a cast between these types is not supported"));
  if (c.op == C::BitCast) {
    // Only the same number of bits reinterpreted: an integer and a float or a double.
    const auto bit_width = [](const ast::Ty &t) -> std::optional<std::uint32_t> {
      if (const auto *n = t.get_if<ast::Ty::Int>())
        return n->width;
      if (t.is<ast::Ty::Float>())
        return 32;
      if (t.is<ast::Ty::Double>())
        return 64;
      return std::nullopt;
    };
    const auto fw = bit_width(c.value.ty);
    const auto tw = bit_width(c.ty);
    if (!fw || !tw || *fw != *tw)
      return std::unexpected(refusal("a cast between these types is not supported"));
  }
  if ((from && *from > 64) || (to && *to > 64)) {
    if ((c.op == C::SIToFP || c.op == C::UIToFP) && i && from && to_float) {
      const double d = c.op == C::SIToFP ? static_cast<double>(i->value)
                                         : static_cast<double>(bits(i->value, *from));
      return Constant{Constant::Real{
          c.ty.is<ast::Ty::Float>() ? static_cast<double>(static_cast<float>(d)) : d}};
    }
    const auto *r = std::get_if<Constant::Real>(&x->v);
    if ((c.op == C::FPToSI || c.op == C::FPToUI) && r && to) {
      const double d = r->value;
      // Saturating, as the IR's conversions are; LLVM leaves a value out of range undefined.
      Int128 v = 0;
      if (std::isnan(d))
        v = 0;
      else if (c.op == C::FPToUI)
        v = d <= 0 ? 0 : d >= 0x1p128 ? -1 : static_cast<Int128>(static_cast<UInt128>(d));
      else
        v = d >= 0x1p127 ? kMax128 : d < -0x1p127 ? kMin128 : static_cast<Int128>(d);
      return Constant{Constant::Integer{wrap(v, *to), *to}};
    }
    return std::unexpected(refusal("a cast between these types is not supported"));
  }
  const ir::Scalar fs = ir_scalar(c.value.ty, from.value_or(64));
  const ir::Scalar ts = ir_scalar(c.ty, to.value_or(64));
  return from_ir(ir::apply(c.op, fs, ts, ir::convert(ir_const(*x), fs)), c.ty, to.value_or(64));
}

std::expected<Constant, Refusal> Evaluator::binary(const ast::ConstExpr::Binary &b) const {
  auto x = evaluate(b.lhs.value, b.lhs.ty);
  if (!x)
    return x;
  auto y = evaluate(b.rhs.value, b.lhs.ty);
  if (!y)
    return y;
  for (const Constant *c : {&*x, &*y})
    if (const auto *a = std::get_if<Constant::Address>(&c->v))
      return std::unexpected(address_refusal(a->global));
  const bool integer_op = static_cast<int>(b.op) <= static_cast<int>(ast::BinOp::Xor);
  const auto *i = std::get_if<Constant::Integer>(&x->v);
  const auto *j = std::get_if<Constant::Integer>(&y->v);
  if (integer_op) {
    const auto width = width_of(b.lhs.ty);
    if (!i || !j || !width)
      return std::unexpected(refusal("an integer operator needs integers"));
    return Constant{Constant::Integer{apply(b.op, *width, i->value, j->value), *width}};
  }
  if (i || j || !is_float(b.lhs.ty))
    return std::unexpected(refusal("a floating-point operator needs floating-point numbers"));
  const ir::Scalar s = ir_scalar(b.lhs.ty, 64);
  return from_ir(ir::apply(b.op, s, ir_const(*x), ir_const(*y)), b.lhs.ty, 64);
}

std::expected<Constant, Refusal> Evaluator::gep(const ast::ConstExpr::GetElementPtr &g) const {
  auto base = evaluate(g.base.value, g.base.ty);
  if (!base)
    return base;
  if (!g.base.ty.is<ast::Ty::Ptr>() || std::get_if<Constant::Real>(&base->v))
    return std::unexpected(gep_refusal("its base is not a pointer"));
  std::vector<Int128> indices;
  for (const ast::TypedValue &index : g.indices) {
    if (!index.ty.is<ast::Ty::Int>())
      return std::unexpected(gep_refusal("an index that is not an integer is not supported"));
    auto k = evaluate(index.value, index.ty);
    if (!k)
      return std::unexpected(k.error());
    if (const auto *a = std::get_if<Constant::Address>(&k->v))
      return std::unexpected(address_refusal(a->global));
    indices.push_back(std::get<Constant::Integer>(k->v).value);
  }
  auto off = offset(g.ty, indices);
  if (!off)
    return std::unexpected(off.error());
  if (auto *a = std::get_if<Constant::Address>(&base->v)) {
    a->offset =
        wrap(static_cast<Int128>(static_cast<UInt128>(a->offset) + static_cast<UInt128>(*off)),
             data_layout().index_bits());
    return base;
  }
  const auto &p = std::get<Constant::Integer>(base->v);
  return Constant{Constant::Integer{advance(p.value, *off), data_layout().pointer_bits()}};
}

} // namespace vorn::constants
