#pragma once

#include <cstdint>
#include <string_view>

// The parts of the TensorFlow Lite flatbuffer schema (schema.fbs) that the reader uses: the
// field numbers of its tables, and the values of its enums.
namespace mistvane::tflite {

namespace model {
inline constexpr unsigned kVersion = 0;
inline constexpr unsigned kOperatorCodes = 1;
inline constexpr unsigned kSubgraphs = 2;
inline constexpr unsigned kBuffers = 4;
}  // namespace model

namespace operator_code {
// Old files keep the code in the byte field, new ones in the int field.
inline constexpr unsigned kDeprecatedBuiltinCode = 0;
inline constexpr unsigned kCustomCode = 1;
inline constexpr unsigned kBuiltinCode = 3;
}  // namespace operator_code

namespace buffer {
inline constexpr unsigned kData = 0;
// Large models keep buffers after the flatbuffer, addressed from the file start.
inline constexpr unsigned kOffset = 1;
inline constexpr unsigned kSize = 2;
}  // namespace buffer

namespace subgraph {
inline constexpr unsigned kTensors = 0;
inline constexpr unsigned kInputs = 1;
inline constexpr unsigned kOutputs = 2;
inline constexpr unsigned kOperators = 3;
}  // namespace subgraph

namespace tensor {
inline constexpr unsigned kShape = 0;
inline constexpr unsigned kType = 1;
inline constexpr unsigned kBuffer = 2;
}  // namespace tensor

namespace op {
inline constexpr unsigned kOpcodeIndex = 0;
inline constexpr unsigned kInputs = 1;
inline constexpr unsigned kOutputs = 2;
// A union: its type, then its table.
inline constexpr unsigned kBuiltinOptionsType = 3;
inline constexpr unsigned kBuiltinOptions = 4;
inline constexpr unsigned kCustomOptions = 5;
}  // namespace op

namespace conv2d_options {
inline constexpr unsigned kPadding = 0;
inline constexpr unsigned kStrideW = 1;
inline constexpr unsigned kStrideH = 2;
inline constexpr unsigned kFusedActivation = 3;
inline constexpr unsigned kDilationW = 4;
inline constexpr unsigned kDilationH = 5;
}  // namespace conv2d_options

namespace depthwise_options {
inline constexpr unsigned kPadding = 0;
inline constexpr unsigned kStrideW = 1;
inline constexpr unsigned kStrideH = 2;
inline constexpr unsigned kDepthMultiplier = 3;
inline constexpr unsigned kFusedActivation = 4;
inline constexpr unsigned kDilationW = 5;
inline constexpr unsigned kDilationH = 6;
}  // namespace depthwise_options

// AddOptions and MulOptions alike.
namespace arithmetic_options {
inline constexpr unsigned kFusedActivation = 0;
}  // namespace arithmetic_options

namespace reducer_options {
inline constexpr unsigned kKeepDims = 0;
}  // namespace reducer_options

namespace resize_bilinear_options {
inline constexpr unsigned kAlignCorners = 2;
inline constexpr unsigned kHalfPixelCenters = 3;
}  // namespace resize_bilinear_options

enum TensorType : std::int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2 };

// Builtin operator codes and option tables that the reader understands.
enum Builtin : std::int32_t {
    kAdd = 0,
    kConv2d = 3,
    kDepthwiseConv2d = 4,
    kDequantize = 6,
    kLogistic = 14,
    kMul = 18,
    kRelu = 19,
    kResizeBilinear = 23,
    kCustom = 32,
    kMean = 40,
    kHardSwish = 117,
};
enum Options : std::uint8_t {
    kConv2dOptions = 1,
    kDepthwiseOptions = 2,
    kAddOptions = 11,
    kResizeBilinearOptions = 15,
    kMulOptions = 21,
    kReducerOptions = 27,
};
inline constexpr std::string_view kTransposeConvBias = "Convolution2DTransposeBias";

// ActivationFunctionType.
enum Activation : std::int8_t {
    kActivationNone = 0,
    kActivationRelu = 1,
    kActivationReluN1To1 = 2,
    kActivationRelu6 = 3
};
// Padding.
enum Padding : std::uint8_t { kPaddingSame = 0, kPaddingValid = 1 };

}  // namespace mistvane::tflite
