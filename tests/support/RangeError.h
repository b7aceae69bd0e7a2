// The text of the range error a call raises, or "" when it raises none; and the text of
// the per-port index range error, which many register tests expect.
#pragma once

#include <string>

#include "platform/zel/Types.h"

namespace TestSupport {

constexpr char kIndexText[] =
    "RegisterIndex::value < RegisterIndex::min or > RegisterIndex::max not allowed";

template <typename F>
std::string rangeErrorOf(F&& f) {
  try {
    f();
  } catch (Zel::RangeException const& e) {
    return e.what();
  }
  return "";
}

}  // namespace TestSupport
