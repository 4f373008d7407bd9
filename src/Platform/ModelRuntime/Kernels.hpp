#pragma once

#include "Platform/ModelRuntime/PreparedLinear.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// CPU kernels over float32 data. The raw-pointer forms are the hot paths: they take explicit
// sizes and leading dimensions (row strides, in elements), never allocate, and take any scratch
// memory from the caller (each has a matching ...WorkspaceSize in floats). Row-major throughout.
// Tensor forms check shapes and element types and accept strided views.
namespace quillmere::runtime::kernels {

// ---- matrix products (OpenBLAS)

// C[M,N] = alpha * op(A) * op(B) + beta * C. op(A) is [M,K]: A is [M,K] (lda >= K) or, when
// transA, [K,M] (lda >= M). Likewise op(B) is [K,N]. Work is split over compute.threads.
void gemm(const Compute& compute, bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
          const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc);

// y[M,N] = x[M,K] * W^T + bias, W stored [N,K] (one output per row); bias may be null.
void linear(const Compute& compute, std::int64_t M, std::int64_t N, std::int64_t K, const float* x, std::int64_t ldx,
            const float* W, const float* bias, float* y, std::int64_t ldy);

// y[M,N] = x[M,K] W^T + b with a weight prepared once at load (float32, float16 or int8; see
// PreparedLinear): the product every weight of a network should go through. Safe to call from
// many threads at once with one prepared weight, each with its own workspace of
// linearWorkspaceSize(weight, M, compute) floats; one thread never touches the pool.
std::size_t linearWorkspaceSize(const PreparedLinear& weight, std::int64_t M, const Compute& compute);
void linear(const Compute& compute, std::int64_t M, const float* x, std::int64_t ldx, const PreparedLinear& weight,
            float* y, std::int64_t ldy, float* workspace);

// Tensor form: out = a @ b over the last two axes, leading axes broadcast (a batch). Any strides.
void matmul(const Compute& compute, const Tensor& a, const Tensor& b, Tensor& out);

// ---- convolutions

// Rounds toward minus infinity (divisor > 0), so an input shorter than its kernel never yields
// an output frame whatever the stride.
constexpr std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

struct Conv1dParams {
    std::int64_t inChannels = 0, outChannels = 0, kernel = 1;
    std::int64_t stride = 1, padLeft = 0, padRight = 0, dilation = 1, groups = 1;
    std::int64_t outputLength(std::int64_t inputLength) const {
        return floorDivide(inputLength + padLeft + padRight - dilation * (kernel - 1) - 1, stride) + 1;
    }
};
// input [Cin, T] (row stride ldIn), weight [Cout, Cin/groups, kernel], bias [Cout] or null,
// output [Cout, Tout] (row stride ldOut). Image-to-columns plus a product per group.
std::size_t conv1dWorkspaceSize(const Conv1dParams& p, std::int64_t inputLength);
void conv1d(const Compute& compute, const Conv1dParams& p, std::int64_t inputLength, const float* input,
            std::int64_t ldIn, const float* weight, const float* bias, float* output, std::int64_t ldOut,
            float* workspace);

struct Conv2dParams {
    std::int64_t inChannels = 0, outChannels = 0, kernelH = 1, kernelW = 1;
    std::int64_t strideH = 1, strideW = 1, padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
    std::int64_t dilationH = 1, dilationW = 1, groups = 1;
    std::int64_t outputHeight(std::int64_t h) const {
        return floorDivide(h + padTop + padBottom - dilationH * (kernelH - 1) - 1, strideH) + 1;
    }
    std::int64_t outputWidth(std::int64_t w) const {
        return floorDivide(w + padLeft + padRight - dilationW * (kernelW - 1) - 1, strideW) + 1;
    }
};
// input [Cin, H, W] dense, weight [Cout, Cin/groups, kH, kW], bias or null, output [Cout, Ho, Wo] dense.
std::size_t conv2dWorkspaceSize(const Conv2dParams& p, std::int64_t height, std::int64_t width);
void conv2d(const Compute& compute, const Conv2dParams& p, std::int64_t height, std::int64_t width, const float* input,
            const float* weight, const float* bias, float* output, float* workspace);

// Depthwise 1-D convolution, stride 1, zero padding: out[c,t] = bias[c] + sum_k w[c,k] * in[c, t+k*dilation-padLeft].
// Channel-major: input [C, T] (row stride ldIn), output [C, Tout] with Tout = T + padLeft + padRight - dilation*(K-1).
void depthwiseConv1d(const Compute& compute, std::int64_t channels, std::int64_t length, std::int64_t kernel,
                     std::int64_t padLeft, std::int64_t padRight, std::int64_t dilation, const float* input,
                     std::int64_t ldIn, const float* weight, const float* bias, float* output, std::int64_t ldOut);
// Time-major: input [T, C], output [Tout, C] (rows of C channels, row strides ldIn/ldOut). The
// weight is stored tap-major, [K, C] (the transpose of the channel-major form), so every tap is
// one contiguous row of channels.
void depthwiseConv1dTimeMajor(const Compute& compute, std::int64_t channels, std::int64_t length, std::int64_t kernel,
                              std::int64_t padLeft, std::int64_t padRight, const float* input, std::int64_t ldIn,
                              const float* weight, const float* bias, float* output, std::int64_t ldOut);

// ---- recurrent

// One LSTM step for `batch` rows (gate order input, forget, cell, output):
// gates = x W_ih^T + h W_hh^T + b_ih + b_hh; c' = f*c + i*g; h' = o*tanh(c').
// x [batch, inputSize], h/c [batch, hidden], W_ih [4*hidden, inputSize], W_hh [4*hidden, hidden],
// biases [4*hidden] or null. hOut/cOut may alias h/c. Workspace: batch*4*hidden floats.
std::size_t lstmWorkspaceSize(std::int64_t batch, std::int64_t hidden);
// The element-wise half of one LSTM step for one row, from the summed gate pre-activations
// gates [4*hidden] (input, forget, cell, output) and the cell state c [hidden]:
// c' = sigmoid(f)*c + sigmoid(i)*tanh(g); h' = sigmoid(o)*tanh(c'). Vectorised; hOut/cOut may
// alias c (not gates). For a caller that forms the gates its own way (a prepared input
// projection of many steps at once, a matrix-vector recurrent product).
void lstmUpdate(std::int64_t hidden, const float* gates, const float* c, float* hOut, float* cOut);
void lstmCell(const Compute& compute, std::int64_t batch, std::int64_t inputSize, std::int64_t hidden, const float* x,
              const float* h, const float* c, const float* Wih, const float* Whh, const float* bih, const float* bhh,
              float* hOut, float* cOut, float* workspace);

// ---- normalisation

// Over the last axis of rows [rows, n] (row strides ldIn/ldOut); gamma/beta [n] or null. In place allowed.
void layerNorm(const Compute& compute, std::int64_t rows, std::int64_t n, const float* x, std::int64_t ldIn,
               const float* gamma, const float* beta, float eps, float* y, std::int64_t ldOut);
// x [channels, length] dense; statistics per group of channels/groups channels; gamma/beta [channels] or null.
void groupNorm(const Compute& compute, std::int64_t channels, std::int64_t length, std::int64_t groups, const float* x,
               const float* gamma, const float* beta, float eps, float* y);
// Inference batch normalisation on channel-major x [channels, length] with running statistics.
void batchNorm(const Compute& compute, std::int64_t channels, std::int64_t length, const float* x, const float* mean,
               const float* variance, const float* gamma, const float* beta, float eps, float* y);
// Same on time-major x [length, channels].
void batchNormTimeMajor(const Compute& compute, std::int64_t length, std::int64_t channels, const float* x,
                        const float* mean, const float* variance, const float* gamma, const float* beta, float eps,
                        float* y);

// Softmax over each row [rows, n]; in place allowed.
void softmax(const Compute& compute, std::int64_t rows, std::int64_t n, const float* x, std::int64_t ldIn, float* y,
             std::int64_t ldOut);

// ---- activations (element-wise over n values; in place allowed)

enum class Activation { identity, relu, relu6, silu, elu, tanh, sigmoid };
void activate(const Compute& compute, Activation activation, std::int64_t n, const float* x, float* y,
              float alpha = 1.0f);
// GLU over the last axis: x [rows, 2n] -> y [rows, n] = first half * sigmoid(second half).
void glu(const Compute& compute, std::int64_t rows, std::int64_t n, const float* x, std::int64_t ldIn, float* y,
         std::int64_t ldOut);

// ---- element-wise arithmetic with broadcasting (numpy rules), any strides, float32

enum class BinaryOp { add, subtract, multiply, divide, maximum, minimum };
// out must have the broadcast shape of a and b; it may be a or b (in place).
void binary(const Compute& compute, BinaryOp op, const Tensor& a, const Tensor& b, Tensor& out);
Shape broadcastShape(const Shape& a, const Shape& b);
// y = a + scale * b over n values (residual connections).
void addScaled(std::int64_t n, const float* a, const float* b, float scale, float* y);

// ---- attention

// Multi-head scaled dot-product attention over T query and S key frames, optionally with
// relative positional encoding (Transformer-XL form):
//   score[h,i,j] = ((q_i + u_h) . k_j + (q_i + v_h) . p_{T-1-i+j}) / sqrt(dk)
// q [T, heads*dk], k and v [S, heads*dk] (row strides ldq, ldk, ldv), out [T, heads*dk].
// Relative: p [2T-1, heads*dk] (row r encodes relative position T-1-r, i.e. i-j), u and v
// [heads*dk]; S must equal T. Pass p = null for plain attention (u, v ignored).
// validKeys < S masks keys at and after it.
struct AttentionParams {
    std::int64_t queries = 0, keys = 0, heads = 1, headDim = 0;
    std::int64_t validKeys = -1;  // -1: all keys
};
// The workspace is split per thread: size it with the same parameters and thread budget the
// call will use.
std::size_t attentionWorkspaceSize(const AttentionParams& p, const Compute& compute);
void attention(const Compute& compute, const AttentionParams& p, const float* q, std::int64_t ldq, const float* k,
               std::int64_t ldk, const float* v, std::int64_t ldv, const float* pos, std::int64_t ldp,
               const float* biasU, const float* biasV, float* out, std::int64_t ldo, float* workspace);

// Sinusoidal encodings of the relative positions T-1, T-2, ..., -(T-1) as rows of `dim` values
// (dim even): row r, column 2i holds sin(pos * w_i) and column 2i+1 cos(pos * w_i), with
// pos = T-1-r and w_i = 10000^(-2i/dim). out holds (2T-1) * dim floats; feed it through the
// attention's position projection to get `pos` above.
void relativePositionalEncoding(std::int64_t T, std::int64_t dim, float* out);

// ---- real FFT

// Forward transform of n real samples (n a power of two, >= 2) to n/2+1 complex bins stored as
// interleaved (re, im) pairs, unnormalised: X[k] = sum x[t] e^{-2 pi i k t / n}. inverse() takes
// the bins back to n samples, scaled by 1/n so inverse(forward(x)) = x.
class RealFft {
public:
    explicit RealFft(std::int64_t n);
    std::int64_t size() const noexcept { return n_; }
    // Neither allocates; forward may run in place (input == bins, n+2 floats).
    void forward(const float* input, float* bins) const;   // bins: 2*(n/2+1) floats
    void inverse(const float* bins, float* output) const;  // output: n floats

private:
    void complexFft(float* data, bool inverse) const;  // n/2 complex values in place
    std::int64_t n_;
    std::vector<float> twiddles_;      // n/2 complex roots for the half-size transform
    std::vector<float> postTwiddles_;  // n/2 complex roots for the real split
    std::vector<std::int32_t> bitReverse_;
};

}  // namespace quillmere::runtime::kernels
