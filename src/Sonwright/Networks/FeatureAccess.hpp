#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstdint>

// Reading and writing model features through their own shape and strides, without allocating:
// the prediction and joint networks run many times per window, and a caller's feature may be
// any strided view (an array padded for the accelerator, a backing shared with an input).
namespace sonwright::networks {

// Every element of a float32 feature, in row-major order, into `out`.
void readFloats(const quillmere::runtime::Tensor& feature, float* out);
// Every element of a float32 feature from `values`, in row-major order.
void writeFloats(const float* values, const quillmere::runtime::Tensor& feature);
// Element 0 of an int32 or int64 feature (0 for an empty one).
std::int64_t readInteger(const quillmere::runtime::Tensor& feature);
// Every element of a one-element int32 feature, or float32 feature.
void writeInteger(const quillmere::runtime::Tensor& feature, std::int32_t value);
void writeFloat(const quillmere::runtime::Tensor& feature, float value);

}  // namespace sonwright::networks
