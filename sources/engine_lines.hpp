// The lines that DebugPostionEngine's traceback entries report.
#ifndef KIV_ENGINE_LINES_HPP
#define KIV_ENGINE_LINES_HPP

namespace kiv {

// These are line numbers in the module's original Python source, which is not in this tree;
// tests/model.py keeps its statements at the same lines (see the comment above its
// FUNCTIONS_BY_FIRST_LINE), so the model's own tracebacks show which line each constant is.
inline constexpr int kLineClass = 14;
inline constexpr int kLineInit = 15;
inline constexpr int kLineSetSse = 16;
inline constexpr int kLineSetNbAnchors = 17;
inline constexpr int kLineSetAnchors = 19;
inline constexpr int kLineSetAnchorsBody = 20;
inline constexpr int kLineCompute = 22;
inline constexpr int kLineComputeBody = 23;
inline constexpr int kLineGetSse = 25;
inline constexpr int kLineGetSseBody = 26;
inline constexpr int kLineMse = 28;
inline constexpr int kLineMseLoop = 30;
inline constexpr int kLineMseDistance = 31;
inline constexpr int kLineMseUpdate = 32;
inline constexpr int kLineMsePenalty = 34;
inline constexpr int kLineMseResult = 36;
inline constexpr int kLineOptimize = 38;
inline constexpr int kLineOptimizeCall = 39;
inline constexpr int kLineOptimizeCost = 40;
inline constexpr int kLineOptimizeKeywords = 42;
inline constexpr int kLineOptimizeOptions = 45;
inline constexpr int kLineOptimizeSse = 49;
inline constexpr int kLineOptimizeSuccess = 51;
inline constexpr int kLineOptimizePrint = 52;
inline constexpr int kLineOptimizePosition = 54;
inline constexpr int kLineOptimizeCorrections = 55;

}  // namespace kiv

#endif  // KIV_ENGINE_LINES_HPP
