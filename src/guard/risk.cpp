#include <algorithm>

#include "guard/guard.h"

namespace pellora::guard {
namespace {

// From the constant ladder rather than RANK, so it is usable during static initialisation too.
std::size_t rank(std::string_view level) {
  auto found = std::find(LADDER.begin(), LADDER.end(), level);
  return found == LADDER.end() ? 0 : static_cast<std::size_t>(found - LADDER.begin());
}

}  // namespace

bool Risk::asks() const {
  return level_ == DESTRUCTIVE || level_ == OUTBOUND || level_ == SYSTEM;
}

bool Risk::refused() const {
  return level_ == MONEY;
}

Risk Risk::merge(const Risk& other) const {
  return rank(level_) >= rank(other.level_) ? *this : other;
}

std::string describe(const Risk& risk) {
  if (risk.level() == SAFE) return std::string(SAFE);
  std::string text = risk.level() + ": " + risk.reason();
  if (!risk.target().empty()) text += " (" + risk.target() + ")";
  return text;
}

}  // namespace pellora::guard
