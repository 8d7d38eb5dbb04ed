// Whether two JSON documents write the same text, for a pass that keeps what it wrote of
// one and must know whether the other would write it again.
#pragma once
#include "core/json.hpp"

namespace varnel {

// True when `a` and `b` are one document as text: the same types, members and items,
// texts byte for byte, and numbers of the same kind with the same bits. json's own ==
// takes 1 for 1.0 and 0.0 for -0.0, whose texts differ.
bool same_document(const json& a, const json& b);

}  // namespace varnel
