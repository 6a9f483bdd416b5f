// A compact text of syntax trees, so that parser tests can state whole expected trees.
#pragma once

#include <string>

#include "qir/ast.hpp"
#include "support/text.hpp"

namespace vorn::fixture {

inline std::string show(const ast::Ty &t);
inline std::string show(const ast::Value &v);
inline std::string show(const ast::TypedValue &v) { return show(v.ty) + " " + show(v.value); }

template <class T, class F> std::string join(const std::vector<T> &items, F f) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + f(items[i]);
  return out;
}

inline std::string show_int(ast::Int128 v) {
  if (v == 0)
    return "0";
  const bool negative = v < 0;
  unsigned __int128 u = negative ? ~static_cast<unsigned __int128>(v) + 1 : v;
  std::string digits;
  while (u) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return (negative ? "-" : "") + digits;
}

inline std::string show(const ast::Ty &t) {
  using T = ast::Ty;
  return std::visit(
      [](const auto &x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, T::Void>)
          return "void";
        else if constexpr (std::is_same_v<X, T::Int>)
          return "i" + std::to_string(x.width);
        else if constexpr (std::is_same_v<X, T::Half>)
          return "half";
        else if constexpr (std::is_same_v<X, T::Float>)
          return "float";
        else if constexpr (std::is_same_v<X, T::Double>)
          return "double";
        else if constexpr (std::is_same_v<X, T::X86Fp80>)
          return "x86_fp80";
        else if constexpr (std::is_same_v<X, T::Fp128>)
          return "fp128";
        else if constexpr (std::is_same_v<X, T::Ptr>)
          return x.pointee ? show(**x.pointee) + "*" : "ptr";
        else if constexpr (std::is_same_v<X, T::Array>)
          return "[" + std::to_string(x.len) + " x " + show(*x.elem) + "]";
        else if constexpr (std::is_same_v<X, T::Vector>)
          return std::string("<") + (x.scalable ? "vscale x " : "") + std::to_string(x.len) +
                 " x " + show(*x.elem) + ">";
        else if constexpr (std::is_same_v<X, T::Struct>)
          return std::string(x.packed ? "<{" : "{") +
                 join(x.fields, [](const ast::Ty &f) { return show(f); }) + (x.packed ? "}>" : "}");
        else if constexpr (std::is_same_v<X, T::Named>)
          return "%" + x.name;
        else if constexpr (std::is_same_v<X, T::Function>) {
          std::string params = join(x.params, [](const ast::Ty &f) { return show(f); });
          if (x.vararg)
            params += params.empty() ? "..." : ", ...";
          return show(*x.ret) + " (" + params + ")";
        } else if constexpr (std::is_same_v<X, T::Label>)
          return "label";
        else if constexpr (std::is_same_v<X, T::Metadata>)
          return "metadata";
        else if constexpr (std::is_same_v<X, T::Token>)
          return "token";
        else
          return "opaque";
      },
      t.v);
}

inline std::string show(const ast::ConstExpr &e) {
  using E = ast::ConstExpr;
  auto tv = [](const ast::TypedValue &v) { return show(v); };
  if (const auto *c = e.get_if<E::Cast>())
    return std::string(ast::keyword(c->op)) + " (" + show(c->value) + " to " + show(c->ty) + ")";
  if (const auto *g = e.get_if<E::GetElementPtr>())
    return std::string("getelementptr ") + (g->inbounds ? "inbounds " : "") + "(" + show(g->ty) +
           ", " + show(g->base) + (g->indices.empty() ? "" : ", " + join(g->indices, tv)) + ")";
  const auto &b = std::get<E::Binary>(e.v);
  return std::string(ast::keyword(b.op)) + " (" + show(b.lhs) + ", " + show(b.rhs) + ")";
}

inline std::string show(const ast::Value &v) {
  using V = ast::Value;
  return std::visit(
      [](const auto &x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, V::Local>)
          return "%" + x.name;
        else if constexpr (std::is_same_v<X, V::Global>)
          return "@" + x.name;
        else if constexpr (std::is_same_v<X, V::Int>)
          return show_int(x.value);
        else if constexpr (std::is_same_v<X, V::Float>)
          return "f" + text::format_double(x.value);
        else if constexpr (std::is_same_v<X, V::Bool>)
          return x.value ? "true" : "false";
        else if constexpr (std::is_same_v<X, V::Null>)
          return "null";
        else if constexpr (std::is_same_v<X, V::None>)
          return "none";
        else if constexpr (std::is_same_v<X, V::Undef>)
          return "undef";
        else if constexpr (std::is_same_v<X, V::Poison>)
          return "poison";
        else if constexpr (std::is_same_v<X, V::ZeroInit>)
          return "zeroinitializer";
        else if constexpr (std::is_same_v<X, V::Bytes>) {
          std::string out = "c\"";
          for (std::uint8_t b : x.bytes) {
            if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
              out += static_cast<char>(b);
            } else {
              static constexpr char kHex[] = "0123456789ABCDEF";
              out += '\\';
              out += kHex[b >> 4];
              out += kHex[b & 15];
            }
          }
          return out + "\"";
        } else if constexpr (std::is_same_v<X, V::Aggregate>)
          return "{" + join(x.elems, [](const ast::TypedValue &e) { return show(e); }) + "}";
        else if constexpr (std::is_same_v<X, V::Expr>)
          return show(*x.expr);
        else if constexpr (std::is_same_v<X, V::Metadata>)
          return "!" + x.name;
        else if constexpr (std::is_same_v<X, V::Str>)
          return text::quote(x.text);
        else
          return "blockaddress";
      },
      v.v);
}

inline std::string show(const ast::Attribute &a) {
  if (const auto *w = a.get_if<ast::Attribute::Word>())
    return w->key;
  const auto &kv = std::get<ast::Attribute::KeyValue>(a.v);
  return kv.key + "=" + kv.value;
}

inline std::string show(const ast::MetadataItem &m) {
  using M = ast::MetadataItem;
  if (const auto *v = m.get_if<M::Value>())
    return show(v->value);
  if (const auto *r = m.get_if<M::Ref>())
    return "!" + r->name;
  if (const auto *s = m.get_if<M::Str>())
    return "!" + text::quote(s->text);
  if (const auto *n = m.get_if<M::Node>())
    return "!{" + join(n->items, [](const M &i) { return show(i); }) + "}";
  return "null";
}

inline std::string show(const ast::InstKind &k) {
  using K = ast::InstKind;
  auto tv = [](const ast::TypedValue &v) { return show(v); };
  auto idx = [](std::uint64_t i) { return std::to_string(i); };
  return std::visit(
      [&](const auto &x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, ast::Call>) {
          std::string out = x.tail ? "tail call " : "call ";
          out += x.fn_ty ? show(*x.fn_ty) : show(x.ret);
          out += " " + show(x.callee) + "(";
          out += join(x.args, [](const ast::Argument &a) {
            std::string s = show(a.ty);
            for (const auto &w : a.attrs)
              s += " " + w;
            return s + " " + show(a.value);
          });
          out += ")";
          for (const auto &g : x.attr_groups)
            out += " #" + g;
          return out;
        } else if constexpr (std::is_same_v<X, K::Binary>)
          return std::string(ast::keyword(x.op)) + " " + show(x.ty) + " " + show(x.lhs) + ", " +
                 show(x.rhs);
        else if constexpr (std::is_same_v<X, K::ICmp>)
          return "icmp " + std::string(ast::keyword(x.pred)) + " " + show(x.ty) + " " +
                 show(x.lhs) + ", " + show(x.rhs);
        else if constexpr (std::is_same_v<X, K::FCmp>)
          return "fcmp " + std::string(ast::keyword(x.pred)) + " " + show(x.ty) + " " +
                 show(x.lhs) + ", " + show(x.rhs);
        else if constexpr (std::is_same_v<X, K::Cast>)
          return std::string(ast::keyword(x.op)) + " " + show(x.value) + " to " + show(x.to);
        else if constexpr (std::is_same_v<X, K::Select>)
          return "select " + show(x.cond) + ", " + show(x.if_true) + ", " + show(x.if_false);
        else if constexpr (std::is_same_v<X, K::Phi>)
          return "phi " + show(x.ty) + " " +
                 join(x.incoming, [](const std::pair<ast::Value, std::string> &p) {
                   return "[" + show(p.first) + ", %" + p.second + "]";
                 });
        else if constexpr (std::is_same_v<X, K::Alloca>)
          return "alloca " + show(x.ty) + (x.count ? ", " + show(*x.count) : "");
        else if constexpr (std::is_same_v<X, K::Load>)
          return "load " + show(x.ty) + ", " + show(x.ptr);
        else if constexpr (std::is_same_v<X, K::Store>)
          return "store " + show(x.value) + ", " + show(x.ptr);
        else if constexpr (std::is_same_v<X, K::GetElementPtr>)
          return std::string("getelementptr ") + (x.inbounds ? "inbounds " : "") + show(x.ty) +
                 ", " + show(x.base) + (x.indices.empty() ? "" : ", " + join(x.indices, tv));
        else if constexpr (std::is_same_v<X, K::ExtractValue>)
          return "extractvalue " + show(x.aggregate) + ", " + join(x.indices, idx);
        else if constexpr (std::is_same_v<X, K::InsertValue>)
          return "insertvalue " + show(x.aggregate) + ", " + show(x.element) + ", " +
                 join(x.indices, idx);
        else if constexpr (std::is_same_v<X, K::Freeze>)
          return "freeze " + show(x.value);
        else if constexpr (std::is_same_v<X, K::Fence>)
          return "fence";
        else
          return "unsupported " + x.opcode;
      },
      k.v);
}

inline std::string show(const ast::Instruction &i) {
  return (i.result ? "%" + *i.result + " = " : "") + show(i.kind);
}

inline std::string show(const ast::Terminator &t) {
  using T = ast::Terminator;
  if (const auto *r = t.get_if<T::Ret>())
    return r->value ? "ret " + show(*r->value) : "ret void";
  if (const auto *b = t.get_if<T::Br>())
    return "br label %" + b->target;
  if (const auto *c = t.get_if<T::CondBr>())
    return "br " + show(c->cond) + ", label %" + c->if_true + ", label %" + c->if_false;
  if (const auto *s = t.get_if<T::Switch>()) {
    std::string out = "switch " + show(s->value) + ", label %" + s->default_ + " [";
    for (const auto &[v, l] : s->cases)
      out += " " + show(v) + ", label %" + l;
    return out + " ]";
  }
  return "unreachable";
}

// One line per block item: "label:", then indented instructions and the terminator.
inline std::string show(const ast::Function &f) {
  std::string out;
  for (const auto &b : f.blocks) {
    out += b.label + ":\n";
    for (const auto &i : b.instructions)
      out += "  " + show(i) + "\n";
    out += "  " + show(b.terminator) + "\n";
  }
  return out;
}

inline std::string show(const ast::FuncSig &s) {
  std::string out = show(s.ret) + " @" + s.name + "(";
  out += join(s.params, [](const ast::Param &p) {
    std::string param = show(p.ty);
    for (const auto &w : p.attrs)
      param += " " + w;
    return param + (p.name ? " %" + *p.name : "");
  });
  if (s.vararg)
    out += s.params.empty() ? "..." : ", ...";
  out += ")";
  for (const auto &a : s.attrs)
    out += " " + show(a);
  for (const auto &g : s.attr_groups)
    out += " #" + g;
  return out;
}

// Every field of a module but the spans, one item a line, so that two trees can be compared
// apart from where their items stand in the text.
inline std::string show(const ast::Module &m) {
  std::string out;
  auto optional = [](const std::optional<std::string> &s) {
    return s ? text::quote(*s) : std::string("none");
  };
  out += "source_filename " + optional(m.source_filename) + "\n";
  out += "triple " + optional(m.target_triple) + "\n";
  out += "layout " + optional(m.data_layout) + "\n";
  for (const auto &t : m.types)
    out += "%" + t.name + " = type " + show(t.ty) + "\n";
  for (const auto &g : m.globals) {
    out += "@" + g.name + " =";
    for (const auto &w : g.attrs)
      out += " " + w;
    out += std::string(g.constant ? " constant " : " global ") + show(g.ty);
    out += (g.init ? " " + show(*g.init) : "") + "\n";
  }
  for (const auto &d : m.declarations)
    out += "declare " + show(d) + "\n";
  for (const auto &f : m.functions)
    out += "define " + show(f.sig) + " {\n" + show(f) + "}\n";
  for (const auto &a : m.attr_groups)
    out += "attributes #" + a.name + " = { " +
           join(a.attrs, [](const ast::Attribute &x) { return show(x); }) + " }\n";
  for (const auto &n : m.named_metadata)
    out += "!" + n.name + " = !{" + join(n.nodes, [](const std::string &x) { return "!" + x; }) +
           "}\n";
  for (const auto &d : m.metadata) {
    out += "!" + d.name + " = " + (d.distinct ? "distinct " : "");
    if (const auto *t = d.node.get_if<ast::MetadataNode::Tuple>())
      out += "!{" + join(t->items, [](const ast::MetadataItem &i) { return show(i); }) + "}\n";
    else {
      const auto &sp = std::get<ast::MetadataNode::Special>(d.node.v);
      out += "!" + sp.kind + "(" + sp.body + ")\n";
    }
  }
  return out;
}

} // namespace vorn::fixture
