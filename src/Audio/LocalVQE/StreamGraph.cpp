#include "Audio/LocalVQE/StreamGraph.hpp"

#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quillmere::localvqe {

namespace kernels = runtime::kernels;

namespace {

// Raised while building; the message goes to the log and the build fails.
struct BuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A frame history: rows = frames (oldest first, the current frame last) of `width` values per
// channel plane. The rows are kept as a ring, so moving every row one frame older is a change of
// `head` (the physical row of the oldest frame), not a copy.
struct History {
    float* data = nullptr;
    std::int64_t channels = 0, rows = 0, width = 0;
    std::int64_t head = 0;
    float* row(std::int64_t channel, std::int64_t frame) const {
        return data + (channel * rows + (head + frame) % rows) * width;
    }
    float* lastRow(std::int64_t channel) const { return row(channel, rows - 1); }
    std::int64_t count() const { return channels * rows * width; }
    // The current frame becomes the previous one; the new last row holds the oldest frame's values
    // until the next frame overwrites them.
    void roll() { head = (head + 1) % rows; }
};

// A kernel [cout][cin][kh][kw] with one bias per output channel.
struct Conv {
    const float* weight = nullptr;
    const float* bias = nullptr;
    std::int64_t cin = 0, cout = 0, kh = 1, kw = 1;
};

// A convolution kernel [cout][depth] with its bias, reordered once at build for panelProduct:
// groups of kPanelRows output channels, each group depth-major ([depth][kPanelRows]) so one step
// of the product reads the group's weights as one short contiguous run. Channels past cout are
// zero and never stored.
constexpr std::int64_t kPanelRows = 8;
struct Panels {
    const float* weight = nullptr;  // groups x depth x kPanelRows
    const float* bias = nullptr;    // groups x kPanelRows
    std::int64_t rows = 0, depth = 0, groups = 0;
};

// The matrix the kernel multiplies, rows (piece, channel, shift) in that order (the frames of a
// history oldest first, then the input channels, then the kernel's taps along frequency): row
// (f, c, s) is the `width` values from pieces[f] + c x channelStride + shifts[s]. The values are
// cut in column tiles of `tileWidth` (dividing `width`), tile t of every row `tileStride` further
// on, so the product walks one tile through short runs of nearby memory. A plain [rows][width]
// matrix is one piece of one tile with one shift of 0.
struct Segments {
    const float* const* pieces = nullptr;
    std::int64_t count = 0;
    std::int64_t channels = 0, channelStride = 0;
    const std::int64_t* shifts = nullptr;
    std::int64_t shiftCount = 0;
    std::int64_t width = 0, tileWidth = 0, tileStride = 0;
};

// The column tile of a convolution's output of that width: whole 32-column tiles where they fit.
constexpr std::int64_t kNoShift = 0;

constexpr std::int64_t columnTile(std::int64_t width) { return width > 32 && width % 32 == 0 ? 32 : width; }

// A convolution over the current frame and the kh - 1 before it, along frequency with a stride;
// the current frame is written into the last history row with (kw - 1) / 2 zero columns on its left.
//
// Its frame history is a ring of kh blocks, one per frame, read in place oldest first as the
// pieces of the product's matrix. A block holds the frame's input split by column phase (input
// column stride x j + p in phase p) and cut in the output's column tiles, each tile's row of a
// phase reaching `haloLeft` columns before the tile and enough after it for every tap: tap s reads
// output column o from phase (s - left) mod stride at o + floor((s - left) / stride), one shifted
// run per tap with no copy per tap. The kernel is reordered to match, [cout][kh][cin][kw], in the
// product's panels.
struct CausalConv {
    Conv kernel;
    std::int64_t stride = 1;
    std::int64_t inWidth = 0, outWidth = 0;
    Panels weight;               // the kernel, frame-major
    float* blocks = nullptr;     // kh blocks
    std::int64_t blockSize = 0;  // tiles x cin x stride x rowLength
    std::int64_t tileWidth = 0, rowLength = 0, haloLeft = 0;
    std::vector<std::int64_t> shifts;  // per tap, its run's offset in a channel's rows
    std::int64_t slot = 0;             // where the next frame's block goes
    std::vector<const float*> window;  // the kh blocks, oldest first, as the product reads them
};

// Per-channel scale and shift after normalising a whole frame; absent when `weight` is null.
struct Norm {
    const float* weight = nullptr;
    const float* bias = nullptr;
};

struct EncoderBlock {
    bool normed = false;
    Norm norm, resNorm;
    CausalConv conv, res;
    std::int64_t cin = 0, cout = 0, inWidth = 0, outWidth = 0;
    float* normIn = nullptr;  // [cin][inWidth]
    float* y = nullptr;       // [cout][outWidth]
    float* normY = nullptr;
    float* out = nullptr;
};

struct DecoderBlock {
    bool normed = false, last = false;
    Norm skipNorm, resNorm, deconvNorm;
    const float* bnScale = nullptr;
    const float* bnBias = nullptr;
    Conv skip;
    Panels skipWeight;
    CausalConv res, deconv;
    std::int64_t channels = 0, width = 0;  // of the (cropped) input x
    std::int64_t skipCount = 0;            // values of the skip input
    std::int64_t outChannels = 0;          // M: the output is [M][2 * width]
    std::int64_t inputWidth = 0;           // width of the previous output, before cropping
    float* cropped = nullptr;              // [channels][width] when the input is cropped
    float* skipNormed = nullptr;           // [skip cin][width], zero channels after `channels`
    float* t = nullptr;                    // [channels][width]
    float* y = nullptr;
    float* normY = nullptr;
    float* r = nullptr;
    float* normR = nullptr;
    float* d = nullptr;    // [2M][width]
    float* out = nullptr;  // [M][2 * width]
};

struct Tap {
    const char* name;
    const float* data;
    std::int64_t count;
};

// Eight sums side by side: the order of the additions is fixed here, so the compiler may use
// vector registers for them.
// (Lanes are only ever local values, never passed to or returned from a function, so their
// register width is the clone's own business.)
using Lanes = float __attribute__((vector_size(32)));
using LanesAt = float __attribute__((vector_size(32), aligned(4), may_alias));
#define LOCALVQE_LOAD(p) (*reinterpret_cast<const LanesAt*>(p))
#define LOCALVQE_TOTAL(v, tail)                                                                                        \
    do {                                                                                                               \
        for (int l = 0; l < 8; ++l) tail += v[l];                                                                      \
    } while (0)

QM_VECTOR_CLONES float dot(const float* __restrict a, const float* __restrict b, std::int64_t n) {
    Lanes lanes = {};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) lanes += LOCALVQE_LOAD(a + i) * LOCALVQE_LOAD(b + i);
    float tail = 0.0f;
    for (; i < n; ++i) tail += a[i] * b[i];
    LOCALVQE_TOTAL(lanes, tail);
    return tail;
}

// Group normalisation with one group: all values of the frame to zero mean and unit variance,
// then one scale and shift per channel.
QM_VECTOR_CLONES void normaliseFrame(const float* __restrict x, std::int64_t channels, std::int64_t width,
                                     const float* __restrict weight, const float* __restrict bias,
                                     float* __restrict y) {
    const std::int64_t n = channels * width;
    Lanes lanes = {};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) lanes += LOCALVQE_LOAD(x + i);
    float tail = 0.0f;
    for (; i < n; ++i) tail += x[i];
    LOCALVQE_TOTAL(lanes, tail);
    const float mean = tail / static_cast<float>(n);
    Lanes squares = {};
    for (i = 0; i + 8 <= n; i += 8) {
        const Lanes d = LOCALVQE_LOAD(x + i) - mean;
        squares += d * d;
    }
    tail = 0.0f;
    for (; i < n; ++i) tail += (x[i] - mean) * (x[i] - mean);
    LOCALVQE_TOTAL(squares, tail);
    const float variance = tail / static_cast<float>(n);
    const float root = std::sqrt(variance + 1e-5f);
    for (std::int64_t c = 0; c < channels; ++c) {
        const float* in = x + c * width;
        float* out = y + c * width;
        const float w = weight[c], b = bias[c];
        for (std::int64_t k = 0; k < width; ++k) out[k] = (in[k] - mean) / root * w + b;
    }
}

// Y[j] += H[j] X[j + shift] over the bins, complex.
QM_VECTOR_CLONES void maskTap(const float* __restrict a, const float* __restrict b, const float* __restrict c,
                              const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                              float* __restrict yi, std::int64_t bins) {
    for (std::int64_t j = 0; j < bins; ++j) {
        const float hr = a[j] - 0.5f * b[j] - 0.5f * c[j];
        const float hi = 0.8660254f * b[j] - 0.8660254f * c[j];
        yr[j] += hr * xr[j] - hi * xi[j];
        yi[j] += hr * xi[j] + hi * xr[j];
    }
}

// How far ahead (in floats) a row of a large weight is asked for: these weights never stay in the
// core's caches from one hop to the next.
constexpr std::int64_t kPrefetchAhead = 128;

// y[j] = b[j] + W[j] . x (b may be null); W is [n, k] row-major. Four rows at a time, so four
// independent sums hide the latency of the multiply-adds; each row's sum is still added in
// dot's order, so the result is the same as one row at a time.
QM_VECTOR_CLONES void matrixVector(const float* __restrict W, std::int64_t n, std::int64_t k, const float* __restrict x,
                                   const float* __restrict b, float* __restrict y) {
    std::int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const float* w = W + j * k;
        Lanes lanes[4] = {};
        std::int64_t i = 0;
        for (; i + 8 <= k; i += 8) {
            const Lanes v = LOCALVQE_LOAD(x + i);
            for (int r = 0; r < 4; ++r) {
                __builtin_prefetch(w + r * k + i + kPrefetchAhead);
                lanes[r] += LOCALVQE_LOAD(w + r * k + i) * v;
            }
        }
        for (int r = 0; r < 4; ++r) {
            float tail = 0.0f;
            for (std::int64_t t = i; t < k; ++t) tail += w[r * k + t] * x[t];
            LOCALVQE_TOTAL(lanes[r], tail);
            y[j + r] = (b ? b[j + r] : 0.0f) + tail;
        }
    }
    for (; j < n; ++j) y[j] = (b ? b[j] : 0.0f) + dot(W + j * k, x, k);
}

// The same for two vectors, each row of W read once for both (two rows at a time).
QM_VECTOR_CLONES void matrixTwoVectors(const float* __restrict W, std::int64_t n, std::int64_t k,
                                       const float* __restrict x0, const float* __restrict x1, float* __restrict y0,
                                       float* __restrict y1) {
    std::int64_t j = 0;
    for (; j + 2 <= n; j += 2) {
        const float* w = W + j * k;
        Lanes lanes0[2] = {}, lanes1[2] = {};
        std::int64_t i = 0;
        for (; i + 8 <= k; i += 8) {
            const Lanes v0 = LOCALVQE_LOAD(x0 + i), v1 = LOCALVQE_LOAD(x1 + i);
            for (int r = 0; r < 2; ++r) {
                __builtin_prefetch(w + r * k + i + kPrefetchAhead);
                const Lanes row = LOCALVQE_LOAD(w + r * k + i);
                lanes0[r] += row * v0;
                lanes1[r] += row * v1;
            }
        }
        for (int r = 0; r < 2; ++r) {
            float tail0 = 0.0f, tail1 = 0.0f;
            for (std::int64_t t = i; t < k; ++t) {
                tail0 += w[r * k + t] * x0[t];
                tail1 += w[r * k + t] * x1[t];
            }
            LOCALVQE_TOTAL(lanes0[r], tail0);
            LOCALVQE_TOTAL(lanes1[r], tail1);
            y0[j + r] = tail0;
            y1[j + r] = tail1;
        }
    }
    for (; j < n; ++j) {
        y0[j] = dot(W + j * k, x0, k);
        y1[j] = dot(W + j * k, x1, k);
    }
}

// target[o] = source[o * stride + offset] where that lies inside the row's `width` values, else 0.
QM_VECTOR_CLONES void unfoldRow(const float* __restrict source, std::int64_t width, std::int64_t stride,
                                std::int64_t offset, float* __restrict target, std::int64_t count) {
    // The outputs whose column lies inside the row: from `first` up to (not including) `last`.
    const std::int64_t first = std::clamp<std::int64_t>(-kernels::floorDivide(offset, stride), 0, count);
    const std::int64_t last =
        std::clamp<std::int64_t>(kernels::floorDivide(width - 1 - offset, stride) + 1, first, count);
    for (std::int64_t o = 0; o < first; ++o) target[o] = 0.0f;
    if (stride == 1) {
        std::memcpy(target + first, source + first + offset, static_cast<std::size_t>(last - first) * sizeof(float));
    } else {
        for (std::int64_t o = first; o < last; ++o) target[o] = source[o * stride + offset];
    }
    for (std::int64_t o = last; o < count; ++o) target[o] = 0.0f;
}

QM_VECTOR_CLONES void addInto(float* __restrict y, const float* __restrict x, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] += x[i];
}

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define LOCALVQE_PRODUCT_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define LOCALVQE_PRODUCT_CLONES
#endif

using WideLanes = float __attribute__((vector_size(64)));
using WideLanesAt = float __attribute__((vector_size(64), aligned(4), may_alias));

// One group of kPanelRows channels times V vectors of columns, `column` columns into the column
// tile at `tile`: the sums start at the bias and take the depth in order, one multiply-add per weight.
constexpr std::int64_t kPrefetchChannels = 2;

template <typename L, typename LAt, int V>
requires(V == 1 || V == 2)
    [[gnu::always_inline]] inline void panelTile(const float* __restrict weight, const float* __restrict bias,
                                                 std::int64_t rows, const Segments& b, std::int64_t tile,
                                                 std::int64_t column, float* __restrict out) {
    constexpr int width = sizeof(L) / sizeof(float);
    L sums[kPanelRows][V];
    for (int r = 0; r < kPanelRows; ++r) {
        for (int v = 0; v < V; ++v) sums[r][v] = L{} + bias[r];
    }
    const float* w = weight;
    for (std::int64_t f = 0; f < b.count; ++f) {
        const float* frame = b.pieces[f] + tile * b.tileStride + column;
        for (std::int64_t c = 0; c < b.channels; ++c) {
            const float* channel = frame + c * b.channelStride;
            // A hop streams every weight and most of the histories in from beyond the core's
            // own caches: ask for them a few steps ahead.
            __builtin_prefetch(channel + kPrefetchChannels * b.channelStride);
            if constexpr (V > 1) __builtin_prefetch(channel + kPrefetchChannels * b.channelStride + width);
            __builtin_prefetch(w + kPrefetchChannels * kPanelRows * b.shiftCount);
            for (std::int64_t s = 0; s < b.shiftCount; ++s, w += kPanelRows) {
                const float* x = channel + b.shifts[s];
                // Named values rather than an array: the compiler keeps them in registers.
                const L first = *reinterpret_cast<const LAt*>(x);
                const L second = V > 1 ? *reinterpret_cast<const LAt*>(x + width) : L{};
                for (int r = 0; r < kPanelRows; ++r) {
                    sums[r][0] += w[r] * first;
                    if constexpr (V > 1) sums[r][1] += w[r] * second;
                }
            }
        }
    }
    float* o = out + tile * b.tileWidth + column;
    for (std::int64_t r = 0; r < std::min<std::int64_t>(rows, kPanelRows); ++r) {
        for (int v = 0; v < V; ++v) *reinterpret_cast<LAt*>(o + r * b.width + v * width) = sums[r][v];
    }
}

// Each tile shape compiled on its own, so its sums and values keep to registers.
LOCALVQE_PRODUCT_CLONES void panelTile32(const float* __restrict weight, const float* __restrict bias,
                                         std::int64_t rows, const Segments& b, std::int64_t tile, std::int64_t column,
                                         float* __restrict out) {
    panelTile<WideLanes, WideLanesAt, 2>(weight, bias, rows, b, tile, column, out);
}
LOCALVQE_PRODUCT_CLONES void panelTile16(const float* __restrict weight, const float* __restrict bias,
                                         std::int64_t rows, const Segments& b, std::int64_t tile, std::int64_t column,
                                         float* __restrict out) {
    panelTile<WideLanes, WideLanesAt, 1>(weight, bias, rows, b, tile, column, out);
}
LOCALVQE_PRODUCT_CLONES void panelTile8(const float* __restrict weight, const float* __restrict bias, std::int64_t rows,
                                        const Segments& b, std::int64_t tile, std::int64_t column,
                                        float* __restrict out) {
    panelTile<Lanes, LanesAt, 1>(weight, bias, rows, b, tile, column, out);
}

// out[r][j] = bias[r] + sum over k of W[r][k] B[k][j]: the product of every convolution, its
// weights reordered once so no call packs anything, and the unfolded frames read in place.
void panelProduct(const Panels& p, const Segments& b, float* __restrict out) {
    const std::int64_t panelSize = p.depth * kPanelRows, T = b.tileWidth;
    for (std::int64_t tile = 0; tile < b.width / T; ++tile) {
        for (std::int64_t g = 0; g < p.groups; ++g) {
            const float* weight = p.weight + g * panelSize;
            const float* bias = p.bias + g * kPanelRows;
            const std::int64_t rows = std::min(p.rows - g * kPanelRows, kPanelRows);
            float* o = out + g * kPanelRows * b.width;
            std::int64_t j = 0;
            for (; j + 32 <= T; j += 32) panelTile32(weight, bias, rows, b, tile, j, o);
            for (; j + 16 <= T; j += 16) panelTile16(weight, bias, rows, b, tile, j, o);
            for (; j + 8 <= T; j += 8) panelTile8(weight, bias, rows, b, tile, j, o);
            for (; j < T; ++j) {
                for (std::int64_t r = 0; r < rows; ++r) {
                    float sum = bias[r];
                    const float* w = weight + r;
                    for (std::int64_t f = 0; f < b.count; ++f) {
                        const float* frame = b.pieces[f] + tile * b.tileStride + j;
                        for (std::int64_t c = 0; c < b.channels; ++c) {
                            for (std::int64_t s = 0; s < b.shiftCount; ++s, w += kPanelRows) {
                                sum += *w * frame[c * b.channelStride + b.shifts[s]];
                            }
                        }
                    }
                    o[r * b.width + tile * T + j] = sum;
                }
            }
        }
    }
}

}  // namespace

struct StreamGraph::Impl {
    runtime::Compute compute;
    int version = 1;
    kernels::Activation act = kernels::Activation::elu;
    std::int64_t nFft = 0, bins = 0;
    float powerLawC = 0.3f;

    std::vector<std::vector<float>> storage;
    std::vector<std::unique_ptr<History>> histories;  // the frame histories, in the order the network uses them
    std::vector<Tap> taps;
    std::vector<std::pair<float*, std::int64_t>> convBlocks;  // the convolutions' unfolded histories
    std::vector<float> workspace;

    const float* encoderWeight = nullptr;
    const float* decoderWeight = nullptr;
    float *inMic = nullptr, *inFar = nullptr, *specMic = nullptr, *specFar = nullptr;
    float *maskRe = nullptr, *maskIm = nullptr;
    float *feMic = nullptr, *feFar = nullptr;
    EncoderBlock micEnc[5], farEnc[2];
    float* micE3In = nullptr;  // [2 * C2][F2]: mic_e2 then aligned

    // Alignment.
    Conv pconvMic, pconvRef, alignConv;
    Panels pconvMicWeight, pconvRefWeight;
    std::int64_t alignWidth = 0, alignChannels = 0, alignBins = 0, delays = 0;
    History *keyHistory = nullptr, *valueHistory = nullptr;
    CausalConv alignLogits;
    float *query = nullptr, *key = nullptr, *scores = nullptr, *logits = nullptr, *weights = nullptr,
          *aligned = nullptr;

    // Bottleneck.
    std::int64_t hidden = 0, flat = 0;
    const float *inProj = nullptr, *inProjBias = nullptr, *outProj = nullptr, *outProjBias = nullptr;
    const float *aReal = nullptr, *aImag = nullptr, *bReal = nullptr, *bImag = nullptr, *cReal = nullptr,
                *cImag = nullptr, *dSkip = nullptr;
    float *hrIn = nullptr, *hiIn = nullptr, *hrOut = nullptr, *hiOut = nullptr;
    float *arHr = nullptr, *aiHi = nullptr, *brV = nullptr, *u = nullptr, *ySsm = nullptr, *bottleneck = nullptr;

    DecoderBlock dec[5];  // dec5 ... dec1
    float* d1 = nullptr;  // [27][F]

    History* spectrumHistory = nullptr;
    float *enhanced = nullptr, *outFrame = nullptr;

    const GraphModel* model = nullptr;

    float* allocate(std::int64_t count) {
        storage.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)), 0.0f);
        return storage.back().data();
    }
    History* history(std::int64_t channels, std::int64_t rows, std::int64_t width) {
        auto h = std::make_unique<History>();
        h->channels = channels;
        h->rows = rows;
        h->width = width;
        h->data = allocate(channels * rows * width);
        histories.push_back(std::move(h));
        return histories.back().get();
    }
    void tap(const char* name, const float* data, std::int64_t count) { taps.push_back({name, data, count}); }

    const runtime::Tensor& need(const std::string& name) const {
        const auto* t = model->w(name);
        if (!t) throw BuildError("build_stream_graph: missing tensor " + name);
        return *t;
    }
    const float* values(const std::string& name, std::int64_t count) const {
        const auto& t = need(name);
        if (t.count() != count) {
            throw BuildError("build_stream_graph: tensor " + name + " holds " + std::to_string(t.count()) +
                             " values, expected " + std::to_string(count));
        }
        return t.data<float>();
    }
    Conv conv(const std::string& prefix) const {
        const auto& w = need(prefix + ".weight");
        Conv c;
        if (w.rank() == 4) {
            c.cout = w.dim(0);
            c.cin = w.dim(1);
            c.kh = w.dim(2);
            c.kw = w.dim(3);
        } else if (w.rank() == 2) {
            c.cout = w.dim(0);
            c.cin = w.dim(1);
        } else {
            throw BuildError("build_stream_graph: tensor " + prefix + ".weight has shape " +
                             runtime::shapeText(w.shape()));
        }
        if (c.cout < 1 || c.cin < 1 || c.kh < 1 || c.kw < 1) {
            throw BuildError("build_stream_graph: tensor " + prefix + ".weight is empty");
        }
        c.weight = w.data<float>();
        c.bias = values(prefix + ".bias", c.cout);
        return c;
    }
    Norm norm(const std::string& prefix, std::int64_t channels) const {
        return Norm{values(prefix + ".weight", channels), values(prefix + ".bias", channels)};
    }
    // weight: [rows][depth], row-major.
    Panels panels(const float* weight, const float* bias, std::int64_t rows, std::int64_t depth) {
        Panels p;
        p.rows = rows;
        p.depth = depth;
        p.groups = (rows + kPanelRows - 1) / kPanelRows;
        float* packed = allocate(p.groups * depth * kPanelRows);
        float* padded = allocate(p.groups * kPanelRows);
        for (std::int64_t r = 0; r < rows; ++r) {
            float* group = packed + (r / kPanelRows) * depth * kPanelRows + r % kPanelRows;
            for (std::int64_t k = 0; k < depth; ++k) group[k * kPanelRows] = weight[r * depth + k];
            padded[r] = bias[r];
        }
        p.weight = packed;
        p.bias = padded;
        return p;
    }
    CausalConv causal(const Conv& kernel, std::int64_t inChannels, std::int64_t inWidth, std::int64_t stride,
                      const std::string& name) {
        if (kernel.cin != inChannels) {
            throw BuildError("build_stream_graph: " + name + " expects " + std::to_string(kernel.cin) +
                             " input channels, got " + std::to_string(inChannels));
        }
        CausalConv c;
        c.kernel = kernel;
        c.stride = stride;
        c.inWidth = inWidth;
        const std::int64_t kh = kernel.kh, kw = kernel.kw, cin = kernel.cin;
        c.outWidth = (inWidth + kw - 1 - kw) / stride + 1;
        c.tileWidth = columnTile(c.outWidth);
        const std::int64_t left = (kw - 1) / 2;
        std::int64_t lowest = 0, highest = 0;
        for (std::int64_t s = 0; s < kw; ++s) {
            lowest = std::min(lowest, kernels::floorDivide(s - left, stride));
            highest = std::max(highest, kernels::floorDivide(s - left, stride));
        }
        c.haloLeft = -lowest;
        c.rowLength = c.tileWidth + c.haloLeft + highest;
        for (std::int64_t s = 0; s < kw; ++s) {
            const std::int64_t q = kernels::floorDivide(s - left, stride), phase = s - left - q * stride;
            c.shifts.push_back(phase * c.rowLength + c.haloLeft + q);
        }
        c.blockSize = (c.outWidth / c.tileWidth) * cin * stride * c.rowLength;
        c.blocks = allocate(kh * c.blockSize);
        c.window.assign(static_cast<std::size_t>(kh), nullptr);
        std::vector<float> reordered(static_cast<std::size_t>(kernel.cout * kh * cin * kw));
        for (std::int64_t co = 0; co < kernel.cout; ++co) {
            for (std::int64_t ci = 0; ci < cin; ++ci) {
                for (std::int64_t r = 0; r < kh; ++r) {
                    for (std::int64_t s = 0; s < kw; ++s) {
                        reordered[((co * kh + r) * cin + ci) * kw + s] =
                            kernel.weight[((co * cin + ci) * kh + r) * kw + s];
                    }
                }
            }
        }
        c.weight = panels(reordered.data(), kernel.bias, kernel.cout, kh * cin * kw);
        convBlocks.emplace_back(c.blocks, kh * c.blockSize);
        return c;
    }

    void build(const GraphModel& m);
    EncoderBlock encoder(const std::string& prefix, std::int64_t cin, std::int64_t width);
    DecoderBlock decoder(const std::string& prefix, std::int64_t channels, std::int64_t inputWidth,
                         std::int64_t skipChannels, std::int64_t skipWidth, bool last);

    void runCausal(CausalConv& c, const float* x, float* out);
    void runNorm(const Norm& n, std::int64_t channels, std::int64_t width, const float* x, float* y);
    void runEncoder(EncoderBlock& b, const float* x);
    void runDecoder(DecoderBlock& b, const float* x, const float* skip);
    void compress(const float* spectrum, float* features) const;
    void runAlignment(const float* micE2, const float* farE2);
    void runBottleneck(const float* micE5);
    void runMask();
    void frame(const float* mic, const float* far, float* out);
    void rollAndCarry();
    void resetState();
};

void StreamGraph::Impl::build(const GraphModel& m) {
    model = &m;
    compute = m.compute;
    version = m.version;
    act = version >= 3 ? kernels::Activation::silu
                       : (version == 2 ? kernels::Activation::relu6 : kernels::Activation::elu);
    nFft = m.nFft;
    bins = m.nFreqBins;
    powerLawC = m.powerLawC;
    const std::int64_t N = nFft, F = bins;

    const auto* enc = m.w("encoder.conv.weight");
    const auto* decw = m.w("decoder.linear.weight");
    if (!enc || !decw) throw BuildError("GGUF missing encoder.conv.weight / decoder.linear.weight");
    encoderWeight = values("encoder.conv.weight", N * N);
    decoderWeight = values("decoder.linear.weight", N * N);

    // Both windows side by side, so one product transforms them together.
    inMic = allocate(2 * N);
    inFar = inMic + N;
    specMic = allocate(2 * N);
    specFar = specMic + N;
    maskRe = allocate(F);
    maskIm = allocate(F);
    feMic = allocate(2 * F);
    feFar = allocate(2 * F);
    tap("fe_mic", feMic, 2 * F);
    tap("fe_far", feFar, 2 * F);

    micEnc[0] = encoder("mic_enc1", 2, F);
    micEnc[1] = encoder("mic_enc2", micEnc[0].cout, micEnc[0].outWidth);
    farEnc[0] = encoder("far_enc1", 2, F);
    farEnc[1] = encoder("far_enc2", farEnc[0].cout, farEnc[0].outWidth);
    tap("mic_e1", micEnc[0].out, micEnc[0].cout * micEnc[0].outWidth);
    tap("mic_e2", micEnc[1].out, micEnc[1].cout * micEnc[1].outWidth);
    tap("far_e1", farEnc[0].out, farEnc[0].cout * farEnc[0].outWidth);
    tap("far_e2", farEnc[1].out, farEnc[1].cout * farEnc[1].outWidth);

    // Alignment over the last dmax reference frames.
    const std::int64_t C2 = micEnc[1].cout, F2 = micEnc[1].outWidth;
    if (farEnc[1].cout != C2 || farEnc[1].outWidth != F2) {
        throw BuildError("build_stream_graph: far_e2 and mic_e2 differ in shape");
    }
    delays = m.dmax;
    if (delays < 1) throw BuildError("build_stream_graph: dmax must be at least 1");
    pconvMic = conv("align.pconv_mic");
    pconvRef = conv("align.pconv_ref");
    alignConv = conv("align.conv.1");
    alignChannels = pconvMic.cout;
    alignBins = F2;
    if (pconvMic.cin != C2 || pconvRef.cin != C2 || pconvRef.cout != alignChannels || pconvMic.kh * pconvMic.kw != 1 ||
        pconvRef.kh * pconvRef.kw != 1 || alignConv.cout != 1) {
        throw BuildError("build_stream_graph: alignment weights do not fit mic_e2");
    }
    pconvMicWeight = panels(pconvMic.weight, pconvMic.bias, alignChannels, C2);
    pconvRefWeight = panels(pconvRef.weight, pconvRef.bias, alignChannels, C2);
    query = allocate(alignChannels * F2);
    key = allocate(alignChannels * F2);
    keyHistory = history(alignChannels, delays, F2);
    scores = allocate(alignChannels * delays);
    alignLogits = causal(alignConv, alignChannels, delays, 1, "align.conv.1");
    if (alignLogits.outWidth != delays) throw BuildError("build_stream_graph: align.conv.1 does not fit dmax");
    logits = allocate(delays);
    weights = allocate(delays);
    valueHistory = history(C2, delays, F2);
    micE3In = allocate(2 * C2 * F2);
    aligned = micE3In + C2 * F2;
    tap("aligned", aligned, C2 * F2);

    micEnc[2] = encoder("mic_enc3", 2 * C2, F2);
    micEnc[3] = encoder("mic_enc4", micEnc[2].cout, micEnc[2].outWidth);
    micEnc[4] = encoder("mic_enc5", micEnc[3].cout, micEnc[3].outWidth);
    tap("mic_e3", micEnc[2].out, micEnc[2].cout * micEnc[2].outWidth);
    tap("mic_e4", micEnc[3].out, micEnc[3].cout * micEnc[3].outWidth);
    tap("mic_e5", micEnc[4].out, micEnc[4].cout * micEnc[4].outWidth);

    // Bottleneck: a diagonal complex state-space layer over the flattened mic_e5.
    const std::int64_t C5 = micEnc[4].cout, F5 = micEnc[4].outWidth;
    flat = C5 * F5;
    const auto& projection = need("bottleneck.input_proj.weight");
    hidden = projection.count() / std::max<std::int64_t>(flat, 1);
    if (hidden < 1 || hidden * flat != projection.count()) {
        throw BuildError("build_stream_graph: bottleneck.input_proj.weight does not fit mic_e5");
    }
    inProj = projection.data<float>();
    inProjBias = values("bottleneck.input_proj.bias", hidden);
    outProj = values("bottleneck.output_proj.weight", flat * hidden);
    outProjBias = values("bottleneck.output_proj.bias", flat);
    aReal = values("bottleneck.a_real", hidden);
    aImag = values("bottleneck.a_imag", hidden);
    bReal = values("bottleneck.B_real", hidden);
    bImag = values("bottleneck.B_imag", hidden);
    cReal = values("bottleneck.C_real", hidden);
    cImag = values("bottleneck.C_imag", hidden);
    dSkip = values("bottleneck.D", flat);
    hrIn = allocate(hidden);
    hiIn = allocate(hidden);
    hrOut = allocate(hidden);
    hiOut = allocate(hidden);
    arHr = allocate(hidden);
    aiHi = allocate(hidden);
    brV = allocate(hidden);
    u = allocate(hidden);
    ySsm = allocate(hidden);
    bottleneck = allocate(flat);
    tap("s4d_ar_hr", arHr, hidden);
    tap("s4d_ai_hi", aiHi, hidden);
    tap("s4d_Br_v", brV, hidden);
    tap("s4d_v", u, hidden);
    tap("bottleneck", bottleneck, flat);

    // Decoder: each block doubles the width; its skip is the encoder output of the same width.
    const EncoderBlock* skips[5] = {&micEnc[4], &micEnc[3], &micEnc[2], &micEnc[1], &micEnc[0]};
    const char* names[5] = {"dec5", "dec4", "dec3", "dec2", "dec1"};
    const char* tapNames[5] = {"d5", "d4", "d3", "d2", "d1"};
    std::int64_t channels = C5, width = F5;
    for (int i = 0; i < 5; ++i) {
        dec[i] = decoder(names[i], channels, width, skips[i]->cout, skips[i]->outWidth, i == 4);
        channels = dec[i].outChannels;
        width = 2 * dec[i].width;
        tap(tapNames[i], dec[i].out, channels * width);
    }
    if (channels != 27)
        throw BuildError("build_stream_graph: dec1 gives " + std::to_string(channels) + " channels, not 27");
    if (width < F) throw BuildError("build_stream_graph: dec1 is narrower than n_freq_bins");
    d1 = allocate(27 * F);

    spectrumHistory = history(2, 3, F + 2);
    enhanced = allocate(N);
    outFrame = allocate(N);
    resetState();
}

EncoderBlock StreamGraph::Impl::encoder(const std::string& prefix, std::int64_t cin, std::int64_t width) {
    EncoderBlock b;
    b.cin = cin;
    b.inWidth = width;
    b.normed = version >= 2;
    const Conv main = conv(prefix + ".conv");
    b.cout = main.cout;
    b.conv = causal(main, cin, width, 2, prefix + ".conv");
    b.outWidth = b.conv.outWidth;
    const Conv resKernel = conv(prefix + ".resblock.conv");
    if (resKernel.cout != b.cout)
        throw BuildError("build_stream_graph: " + prefix + ".resblock.conv changes the width");
    b.res = causal(resKernel, b.cout, b.outWidth, 1, prefix + ".resblock.conv");
    if (b.normed) {
        b.norm = norm(prefix + ".norm", cin);
        b.resNorm = norm(prefix + ".resblock.norm", b.cout);
        b.normIn = allocate(cin * width);
        b.normY = allocate(b.cout * b.outWidth);
    }
    b.y = allocate(b.cout * b.outWidth);
    b.out = allocate(b.cout * b.outWidth);
    return b;
}

DecoderBlock StreamGraph::Impl::decoder(const std::string& prefix, std::int64_t channels, std::int64_t inputWidth,
                                        std::int64_t skipChannels, std::int64_t skipWidth, bool last) {
    DecoderBlock b;
    b.last = last;
    b.normed = version >= 2;
    b.channels = channels;
    b.inputWidth = inputWidth;
    b.width = std::min(inputWidth, skipWidth);
    if (b.width < inputWidth) b.cropped = allocate(channels * b.width);
    const std::int64_t W = b.width;
    b.skipCount = skipChannels * skipWidth;
    if (b.skipCount != channels * W) {
        throw BuildError("build_stream_graph: the skip of " + prefix + " does not have the shape of its input");
    }
    b.skip = conv(prefix + ".skip_conv");
    if (b.skip.kh * b.skip.kw != 1 || b.skip.cout != channels || b.skip.cin < channels) {
        throw BuildError("build_stream_graph: " + prefix + ".skip_conv does not fit its input");
    }
    b.skipWeight = panels(b.skip.weight, b.skip.bias, b.skip.cout, b.skip.cin);
    const Conv resKernel = conv(prefix + ".resblock.conv");
    if (resKernel.cout != channels)
        throw BuildError("build_stream_graph: " + prefix + ".resblock.conv changes the width");
    b.res = causal(resKernel, channels, W, 1, prefix + ".resblock.conv");
    const Conv deconvKernel = conv(prefix + ".deconv.conv");
    if (deconvKernel.cout % 2 != 0) throw BuildError("build_stream_graph: " + prefix + ".deconv.conv is not even");
    b.deconv = causal(deconvKernel, channels, W, 1, prefix + ".deconv.conv");
    b.outChannels = deconvKernel.cout / 2;
    if (b.normed) {
        b.skipNorm = norm(prefix + ".skip_norm", channels);
        b.resNorm = norm(prefix + ".resblock.norm", channels);
        b.deconvNorm = norm(prefix + ".deconv.norm", channels);
        b.normY = allocate(channels * W);
        b.normR = allocate(channels * W);
    } else if (!last && model->w(prefix + ".bn.scale") && model->w(prefix + ".bn.bias")) {
        b.bnScale = values(prefix + ".bn.scale", b.outChannels);
        b.bnBias = values(prefix + ".bn.bias", b.outChannels);
    }
    b.skipNormed = allocate(b.skip.cin * W);
    b.t = allocate(channels * W);
    b.y = allocate(channels * W);
    b.r = allocate(channels * W);
    b.d = allocate(2 * b.outChannels * W);
    b.out = allocate(b.outChannels * 2 * W);
    return b;
}

void StreamGraph::Impl::runCausal(CausalConv& c, const float* x, float* out) {
    const std::int64_t kh = c.kernel.kh, cin = c.kernel.cin, stride = c.stride, w = c.inWidth;
    const std::int64_t T = c.tileWidth, L = c.rowLength, tiles = c.outWidth / T;
    // This frame's block: per tile, channel and phase, the input columns stride x j + phase for j
    // from the tile's first column less the halo on, zero outside the row.
    float* block = c.blocks + c.slot * c.blockSize;
    for (std::int64_t t = 0; t < tiles; ++t) {
        for (std::int64_t ci = 0; ci < cin; ++ci) {
            for (std::int64_t phase = 0; phase < stride; ++phase) {
                float* row = block + ((t * cin + ci) * stride + phase) * L;
                unfoldRow(x + ci * w, w, stride, (t * T - c.haloLeft) * stride + phase, row, L);
            }
        }
    }
    c.slot = (c.slot + 1) % kh;
    for (std::int64_t f = 0; f < kh; ++f) {
        c.window[static_cast<std::size_t>(f)] = c.blocks + ((c.slot + f) % kh) * c.blockSize;
    }
    panelProduct(c.weight,
                 Segments{c.window.data(), kh, cin, stride * L, c.shifts.data(),
                          static_cast<std::int64_t>(c.shifts.size()), c.outWidth, T, cin * stride * L},
                 out);
}

void StreamGraph::Impl::runNorm(const Norm& n, std::int64_t channels, std::int64_t width, const float* x, float* y) {
    normaliseFrame(x, channels, width, n.weight, n.bias, y);
}

void StreamGraph::Impl::runEncoder(EncoderBlock& b, const float* x) {
    const std::int64_t n = b.cout * b.outWidth;
    if (b.normed) {
        runNorm(b.norm, b.cin, b.inWidth, x, b.normIn);
        runCausal(b.conv, b.normIn, b.y);
        kernels::activate(compute, act, n, b.y, b.y);
        runNorm(b.resNorm, b.cout, b.outWidth, b.y, b.normY);
        runCausal(b.res, b.normY, b.out);
    } else {
        runCausal(b.conv, x, b.y);
        kernels::activate(compute, act, n, b.y, b.y);
        runCausal(b.res, b.y, b.out);
    }
    kernels::activate(compute, act, n, b.out, b.out);
    addInto(b.out, b.y, n);
}

void StreamGraph::Impl::runDecoder(DecoderBlock& b, const float* x, const float* skip) {
    const std::int64_t C = b.channels, W = b.width, n = C * W;
    if (b.cropped) {
        for (std::int64_t c = 0; c < C; ++c) {
            std::memcpy(b.cropped + c * W, x + c * b.inputWidth, static_cast<std::size_t>(W) * sizeof(float));
        }
        x = b.cropped;
    }
    // The skip, read with x's shape; channels the skip convolution expects beyond it stay zero.
    if (b.normed) {
        runNorm(b.skipNorm, C, W, skip, b.skipNormed);
    } else {
        std::memcpy(b.skipNormed, skip, static_cast<std::size_t>(n) * sizeof(float));
    }
    const float* skipRows = b.skipNormed;
    panelProduct(b.skipWeight, Segments{&skipRows, 1, b.skip.cin, W, &kNoShift, 1, W, W, 0}, b.t);
    for (std::int64_t i = 0; i < n; ++i) b.y[i] = x[i] + b.t[i];
    if (b.normed) {
        runNorm(b.resNorm, C, W, b.y, b.normY);
        runCausal(b.res, b.normY, b.r);
    } else {
        runCausal(b.res, b.y, b.r);
    }
    kernels::activate(compute, b.normed ? act : kernels::Activation::elu, n, b.r, b.r);
    addInto(b.r, b.y, n);
    if (b.normed) {
        runNorm(b.deconvNorm, C, W, b.r, b.normR);
        runCausal(b.deconv, b.normR, b.d);
    } else {
        runCausal(b.deconv, b.r, b.d);
    }
    // Up-sampling: channel m gives the lower W bins of output channel m, channel M + m the upper.
    const std::int64_t M = b.outChannels;
    for (std::int64_t m = 0; m < M; ++m) {
        float* row = b.out + m * 2 * W;
        std::memcpy(row, b.d + m * W, static_cast<std::size_t>(W) * sizeof(float));
        std::memcpy(row + W, b.d + (M + m) * W, static_cast<std::size_t>(W) * sizeof(float));
    }
    if (b.last) return;
    const std::int64_t outCount = M * 2 * W;
    if (b.normed) {
        kernels::activate(compute, act, outCount, b.out, b.out);
    } else if (b.bnScale) {
        for (std::int64_t m = 0; m < M; ++m) {
            float* row = b.out + m * 2 * W;
            for (std::int64_t j = 0; j < 2 * W; ++j) row[j] = row[j] * b.bnScale[m] + b.bnBias[m];
        }
        kernels::activate(compute, kernels::Activation::elu, outCount, b.out, b.out);
    }
}

void StreamGraph::Impl::compress(const float* spectrum, float* features) const {
    const std::int64_t F = bins;
    const float exponent = powerLawC - 1.0f;
    for (std::int64_t k = 0; k < F; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        const float magnitude = std::sqrt(re * re + im * im + 1e-12f);
        const float scale = std::exp(exponent * std::log(magnitude));
        features[k] = re * scale;
        features[F + k] = im * scale;
    }
}

void StreamGraph::Impl::runAlignment(const float* micE2, const float* farE2) {
    const std::int64_t L = alignChannels, F2 = alignBins, D = delays, C2 = valueHistory->channels;
    // Q and K: 1x1 convolutions of mic_e2 and far_e2.
    panelProduct(pconvMicWeight, Segments{&micE2, 1, C2, F2, &kNoShift, 1, F2, F2, 0}, query);
    panelProduct(pconvRefWeight, Segments{&farE2, 1, C2, F2, &kNoShift, 1, F2, F2, 0}, key);
    for (std::int64_t l = 0; l < L; ++l) {
        std::memcpy(keyHistory->lastRow(l), key + l * F2, static_cast<std::size_t>(F2) * sizeof(float));
    }
    // score[d, l] = sum over frequency of key history[d] x Q, / sqrt(F2).
    const float root = std::sqrt(static_cast<float>(F2));
    for (std::int64_t l = 0; l < L; ++l) {
        const float* q = query + l * F2;
        for (std::int64_t d = 0; d < D; ++d) scores[l * D + d] = dot(keyHistory->row(l, d), q, F2) / root;
    }
    runCausal(alignLogits, scores, logits);
    kernels::softmax(compute, 1, D, logits, D, weights, D);
    for (std::int64_t c = 0; c < C2; ++c) {
        std::memcpy(valueHistory->lastRow(c), farE2 + c * F2, static_cast<std::size_t>(F2) * sizeof(float));
    }
    for (std::int64_t c = 0; c < C2; ++c) {
        float* out = aligned + c * F2;
        std::fill(out, out + F2, 0.0f);
        for (std::int64_t d = 0; d < D; ++d) {
            const float wd = weights[d];
            const float* v = valueHistory->row(c, d);
            for (std::int64_t f = 0; f < F2; ++f) out[f] += wd * v[f];
        }
    }
}

void StreamGraph::Impl::runBottleneck(const float* micE5) {
    const std::int64_t H = hidden;
    matrixVector(inProj, H, flat, micE5, inProjBias, u);
    for (std::int64_t h = 0; h < H; ++h) {
        arHr[h] = aReal[h] * hrIn[h];
        aiHi[h] = aImag[h] * hiIn[h];
        brV[h] = bReal[h] * u[h];
        hrOut[h] = arHr[h] - aiHi[h] + brV[h];
        hiOut[h] = aReal[h] * hiIn[h] + aImag[h] * hrIn[h] + bImag[h] * u[h];
        ySsm[h] = cReal[h] * hrOut[h] - cImag[h] * hiOut[h];
    }
    matrixVector(outProj, flat, H, ySsm, outProjBias, bottleneck);
    for (std::int64_t i = 0; i < flat; ++i) bottleneck[i] += dSkip[i] * micE5[i];
}

void StreamGraph::Impl::runMask() {
    const std::int64_t F = bins;
    const DecoderBlock& last = dec[4];
    const std::int64_t width = 2 * last.width;
    for (std::int64_t c = 0; c < 27; ++c) {
        std::memcpy(d1 + c * F, last.out + c * width, static_cast<std::size_t>(F) * sizeof(float));
    }
    float* currentRe = spectrumHistory->lastRow(0);
    float* currentIm = spectrumHistory->lastRow(1);
    for (std::int64_t j = 0; j < F; ++j) {
        currentRe[1 + j] = specMic[2 * j];
        currentIm[1 + j] = specMic[2 * j + 1];
    }
    const float* historyRe[3] = {spectrumHistory->row(0, 0), spectrumHistory->row(0, 1), spectrumHistory->row(0, 2)};
    const float* historyIm[3] = {spectrumHistory->row(1, 0), spectrumHistory->row(1, 1), spectrumHistory->row(1, 2)};
    const float* A = d1;
    const float* B = d1 + 9 * F;
    const float* C = d1 + 18 * F;
    std::fill(maskRe, maskRe + F, 0.0f);
    std::fill(maskIm, maskIm + F, 0.0f);
    // Tap k = 3t + f weighs frame t (0: two frames back, 2: this one) at bin j + f - 1.
    for (std::int64_t t = 0; t < 3; ++t) {
        for (std::int64_t f = 0; f < 3; ++f) {
            const std::int64_t k = 3 * t + f;
            maskTap(A + k * F, B + k * F, C + k * F, historyRe[t] + f, historyIm[t] + f, maskRe, maskIm, F);
        }
    }
    for (std::int64_t j = 0; j < F; ++j) {
        enhanced[2 * j] = maskRe[j];
        enhanced[2 * j + 1] = maskIm[j];
    }
}

void StreamGraph::Impl::frame(const float* mic, const float* far, float* out) {
    const std::int64_t N = nFft;
    std::memcpy(inMic, mic, static_cast<std::size_t>(N) * sizeof(float));
    std::memcpy(inFar, far, static_cast<std::size_t>(N) * sizeof(float));
    matrixTwoVectors(encoderWeight, N, N, inMic, inFar, specMic, specFar);
    compress(specMic, feMic);
    compress(specFar, feFar);

    runEncoder(micEnc[0], feMic);
    // mic_e2 goes straight into the first half of mic_enc3's input.
    runEncoder(micEnc[1], micEnc[0].out);
    runEncoder(farEnc[0], feFar);
    runEncoder(farEnc[1], farEnc[0].out);
    const std::int64_t e2 = micEnc[1].cout * micEnc[1].outWidth;
    std::memcpy(micE3In, micEnc[1].out, static_cast<std::size_t>(e2) * sizeof(float));
    runAlignment(micEnc[1].out, farEnc[1].out);
    runEncoder(micEnc[2], micE3In);
    runEncoder(micEnc[3], micEnc[2].out);
    runEncoder(micEnc[4], micEnc[3].out);
    runBottleneck(micEnc[4].out);

    runDecoder(dec[0], bottleneck, micEnc[4].out);
    runDecoder(dec[1], dec[0].out, micEnc[3].out);
    runDecoder(dec[2], dec[1].out, micEnc[2].out);
    runDecoder(dec[3], dec[2].out, micEnc[1].out);
    runDecoder(dec[4], dec[3].out, micEnc[0].out);
    runMask();
    matrixVector(decoderWeight, N, N, enhanced, nullptr, outFrame);
    std::memcpy(out, outFrame, static_cast<std::size_t>(N) * sizeof(float));
    rollAndCarry();
}

void StreamGraph::Impl::rollAndCarry() {
    std::memcpy(hrIn, hrOut, static_cast<std::size_t>(hidden) * sizeof(float));
    std::memcpy(hiIn, hiOut, static_cast<std::size_t>(hidden) * sizeof(float));
    for (const auto& h : histories) h->roll();
}

void StreamGraph::Impl::resetState() {
    for (const auto& h : histories) {
        std::fill(h->data, h->data + h->count(), 0.0f);
        h->head = 0;
    }
    for (const auto& [data, count] : convBlocks) std::fill(data, data + count, 0.0f);
    std::fill(hrIn, hrIn + hidden, 0.0f);
    std::fill(hiIn, hiIn + hidden, 0.0f);
}

StreamGraph::StreamGraph() = default;
StreamGraph::~StreamGraph() = default;

bool StreamGraph::build(const GraphModel& model) {
    release();
    if (model.nFft != 2 * model.nFreqBins) {
        Log::audio().warning([&] {
            return "build_stream_graph: n_fft (" + std::to_string(model.nFft) + ") != 2*n_freq_bins (" +
                   std::to_string(2 * model.nFreqBins) + ")";
        });
        return false;
    }
    auto impl = std::make_unique<Impl>();
    try {
        impl->build(model);
    } catch (const std::exception& error) {
        Log::audio().warning([&] { return std::string(error.what()); });
        return false;
    }
    impl_ = std::move(impl);
    return true;
}

void StreamGraph::processFrame(const float* mic, const float* far, float* out) { impl_->frame(mic, far, out); }

void StreamGraph::reset() {
    if (impl_) impl_->resetState();
}

void StreamGraph::release() { impl_.reset(); }

std::span<const float> StreamGraph::tap(std::string_view name) const {
    if (!impl_) return {};
    for (const auto& t : impl_->taps) {
        if (name == t.name) return {t.data, static_cast<std::size_t>(t.count)};
    }
    return {};
}

std::span<const float> StreamGraph::micSpectrum() const {
    if (!impl_) return {};
    return {impl_->specMic, static_cast<std::size_t>(impl_->nFft)};
}

std::span<const float> StreamGraph::farSpectrum() const {
    if (!impl_) return {};
    return {impl_->specFar, static_cast<std::size_t>(impl_->nFft)};
}

std::span<const float> StreamGraph::enhancedSpectrum() const {
    if (!impl_) return {};
    return {impl_->enhanced, static_cast<std::size_t>(impl_->nFft)};
}

}  // namespace quillmere::localvqe
