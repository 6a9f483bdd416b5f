// A long text written in pieces of about a mebibyte and joined once at the end, in stretches
// between looks at the stop request: a text of hundreds of megabytes grown in one string would
// be copied in one stretch at each doubling, which no stop request can cut short.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/interrupt.hpp"

namespace vorn::text {

class Pieces {
public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  // The piece being written; the same string for the whole life of the object.
  std::string &text() { return current_; }
  // Sets the current piece aside once it is large.
  void settle() {
    if (current_.size() < kPiece)
      return;
    total_ += current_.size();
    done_.push_back(std::move(current_));
    current_.clear();
    current_.reserve(kPiece + kPiece / 4);
  }
  // The bytes written so far.
  std::size_t size() const { return total_ + current_.size(); }

  // Appends the whole text to `out`, which has room for it reserved when it needs to grow, and
  // lets go of each piece once copied. Asked to stop, `out` ends where it is.
  void append_to(std::string &out) && {
    if (out.capacity() - out.size() < size())
      out.reserve(out.size() + size());
    for (std::string &piece : done_) {
      if (vorn::interrupted())
        return;
      out += piece;
      std::string().swap(piece);
    }
    out += current_;
  }
  // The whole text, without a copy when it is one piece. Asked to stop, it ends where it is.
  std::string join() && {
    if (done_.empty())
      return std::move(current_);
    std::string out;
    std::move(*this).append_to(out);
    return out;
  }

private:
  std::vector<std::string> done_;
  std::string current_;
  std::size_t total_ = 0;
};

} // namespace vorn::text
