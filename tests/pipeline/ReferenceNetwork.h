#pragma once

#include <vector>

#include "app/pipeline/linux/ModelGraph.h"

namespace mistvane::testing {

// Evaluates a ModelGraph with plain loops, straight from the operators' definitions, as an
// independent check of the XNNPACK runtime. Slow; for tests only.
std::vector<float> evaluateReference(const ModelGraph& graph, const std::vector<float>& input);

}  // namespace mistvane::testing
