#include "Platform/ModelRuntime/PreparedLinear.hpp"

#include "Core/EnumText.hpp"
#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace quillmere::runtime {

namespace {

using dnnl::memory;

// Output columns per task when a product is split over threads; a multiple of the kernel's
// 64-column weight blocks. Narrower panels cost the one-thread product a few per cent.
constexpr std::int64_t kPanelColumns = 256;
// Rows of a float16 weight widened at a time: a few hundred kilobytes of scratch.
constexpr std::int64_t kHalfPanelRows = 64;
// Below this many operations a product runs on the caller alone: waking threads costs more.
constexpr double kMinParallelFlops = 4.0e6;
// A thread's share of rows is kept at least this tall, or the kernel loses its efficiency.
constexpr std::int64_t kMinRowsPerTask = 16;
// Entries of a weight's primitive cache (one per row count, column panel and row strides)
// before it starts afresh: streaming inputs of every length must not grow it without bound.
constexpr std::size_t kMaxCachedPrimitives = 256;
constexpr std::size_t kScratchAlignment = 64;

[[noreturn]] void failed(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::invalidArgument, message);
}

std::size_t alignUp(std::size_t bytes) {
    return (bytes + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment;
}

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// The runtime splits products over its own threads: every oneDNN call runs on the calling
// thread alone (OpenMP's thread count is a per-thread setting), and each thread has its stream.
dnnl::stream& callingThreadStream() {
    thread_local bool configured = false;
    if (!configured) {
        omp_set_num_threads(1);
        configured = true;
    }
    thread_local dnnl::stream stream(cpuEngine());
    return stream;
}

// Without VNNI the int8 kernel multiplies with vpmaddubsw, which saturates each pair of
// unsigned-by-signed products at 16 bits: inputs kept to 7 bits (0..127) cannot reach it.
struct InputQuantisation {
    float levels;         // largest magnitude after scaling
    std::int32_t offset;  // added to make the value unsigned
};
InputQuantisation inputQuantisation() {
    static const InputQuantisation chosen = [] {
        const auto isa = dnnl::get_effective_cpu_isa();
        const bool vnni = isa == dnnl::cpu_isa::avx2_vnni || isa == dnnl::cpu_isa::avx512_core_vnni ||
                          isa == dnnl::cpu_isa::avx512_core_bf16 || isa == dnnl::cpu_isa::avx512_core_amx;
        return vnni ? InputQuantisation{127.0f, 128} : InputQuantisation{63.0f, 64};
    }();
    return chosen;
}

struct Primitive {
    dnnl::matmul matmul;
    std::size_t scratchpadBytes = 0;
    std::string name;  // oneDNN's name of the implementation it chose
};

// Rows of W in float32, widened from either element type.
void widenRows(const Tensor& weight, std::int64_t first, std::int64_t count, float* out) {
    const std::int64_t K = weight.dim(1), ld = weight.stride(0);
    for (std::int64_t r = 0; r < count; ++r) {
        if (weight.dataType() == DataType::float16) {
            convertHalfToFloat(weight.data<std::uint16_t>() + (first + r) * ld, out + r * K,
                               static_cast<std::size_t>(K));
        } else {
            std::memcpy(out + r * K, weight.data<float>() + (first + r) * ld, static_cast<std::size_t>(K) * 4);
        }
    }
}

QM_VECTOR_CLONES float absoluteMaximum(const float* x, std::int64_t n) {
    return kernels::detail::magnitudeOf(x, n).maximum;
}

// Symmetric 8-bit rows: q = round(x / scale) + offset, scale = max|x| / levels. A row holding a
// NaN or an infinity gets a NaN scale, so its outputs come out NaN as they would in float.
QM_VECTOR_CLONES void quantiseRow(const float* x, std::int64_t n, InputQuantisation q, std::uint8_t* out,
                                  float& scale) {
    const auto [maximum, finite] = kernels::detail::magnitudeOf(x, n);
    if (!finite) {
        scale = NAN;
        std::memset(out, q.offset, static_cast<std::size_t>(n));
        return;
    }
    scale = maximum > 0.0f ? maximum / q.levels : 1.0f;
    const float inverse = 1.0f / scale;
    const float offset = static_cast<float>(q.offset);
    // Adding and taking away 1.5 * 2^23 rounds to the nearest integer (ties to even, as
    // nearbyint) for magnitudes below 2^22; unlike a call to nearbyint the loop vectorises.
    constexpr float kRound = 12582912.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = ((x[i] * inverse + kRound) - kRound) + offset;
        out[i] = static_cast<std::uint8_t>(std::min(std::max(v, 0.0f), 255.0f));
    }
}

// y = (acc - offset * sum_n) * rowScale * weightScale_n + bias_n, from the kernel's int32 products.
QM_VECTOR_CLONES void dequantiseRow(const std::int32_t* products, float* y, std::int64_t n, float rowScale,
                                    std::int32_t offset, const std::int32_t* weightSums, const float* weightScales,
                                    const float* bias) {
    for (std::int64_t j = 0; j < n; ++j) {
        const float v = static_cast<float>(products[j] - offset * weightSums[j]) * (rowScale * weightScales[j]);
        y[j] = bias ? v + bias[j] : v;
    }
}

}  // namespace

struct PreparedLinear::Impl {
    std::int64_t N = 0, K = 0;
    WeightPrecision precision = WeightPrecision::float32;
    std::vector<float> bias;  // empty: none
    Tensor halfWeight;        // float16: the weight itself

    // float32 and int8: the weight reordered into the kernel's blocked layout, 64-column blocks
    // outermost, so any run of whole blocks is itself a weight of the same layout.
    memory::desc weightDesc;
    memory weights;
    std::size_t blockBytes = 0;  // bytes of one 64-column block; 0 when panels cannot be cut
    std::int64_t blockColumns = 0;
    std::vector<float> weightScales;       // int8: per output channel
    std::vector<std::int32_t> weightSums;  // int8: sum of each row's quantised values

    mutable std::shared_mutex cacheMutex;
    mutable std::map<std::pair<std::int64_t, std::int64_t>, std::shared_ptr<Primitive>> cache;

    memory::data_type weightType() const {
        return precision == WeightPrecision::int8 ? memory::data_type::s8 : memory::data_type::f32;
    }

    // The weight of columns [first, first + width): the whole weight or a run of whole blocks.
    memory::desc panelDesc(std::int64_t width) const {
        if (width == N) return weightDesc;
        dnnl_memory_desc_t d = weightDesc.data;
        d.dims[1] = width;
        d.padded_dims[1] = (width + blockColumns - 1) / blockColumns * blockColumns;
        return memory::desc(d);
    }

    // oneDNN's fast kernels take dense operands only (strided rows send it to its reference
    // code, a thousand times slower), so every primitive multiplies dense [rows, K] inputs into
    // dense [rows, width] outputs; the caller's strided rows and column panels go through scratch.
    std::shared_ptr<Primitive> primitive(std::int64_t rows, std::int64_t width) const {
        const auto key = std::make_pair(rows, width);
        {
            std::shared_lock lock(cacheMutex);
            if (auto it = cache.find(key); it != cache.end()) return it->second;
        }
        const bool int8 = precision == WeightPrecision::int8;
        const memory::desc src({rows, K}, int8 ? memory::data_type::u8 : memory::data_type::f32,
                               memory::format_tag::ab);
        const memory::desc dst({rows, width}, int8 ? memory::data_type::s32 : memory::data_type::f32,
                               memory::format_tag::ab);
        dnnl::primitive_attr attributes;
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        auto entry = std::make_shared<Primitive>();
        try {
            dnnl::matmul::primitive_desc pd;
            if (!int8 && !bias.empty()) {
                const memory::desc biasDesc({1, width}, memory::data_type::f32, memory::format_tag::ab);
                pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, panelDesc(width), biasDesc, dst), attributes,
                                                  cpuEngine());
            } else {
                pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, panelDesc(width), dst), attributes,
                                                  cpuEngine());
            }
            entry->matmul = dnnl::matmul(pd);
            entry->scratchpadBytes = pd.scratchpad_desc().get_size();
            entry->name = pd.impl_info_str();
        } catch (const dnnl::error& error) {
            failed(std::string("The product kernel refused a ") + std::to_string(rows) + "x" + std::to_string(K) +
                   " by " + std::to_string(K) + "x" + std::to_string(width) + " product: " + error.what());
        }
        std::unique_lock lock(cacheMutex);
        if (cache.size() >= kMaxCachedPrimitives) cache.clear();
        return cache.emplace(key, std::move(entry)).first->second;
    }

    // How a call of `rows` rows is split: column panels times row blocks, over `parts` threads.
    struct Plan {
        std::int64_t panelWidth, panels, rowBlock, rowBlocks, parts;
        std::int64_t tasks() const { return panels * rowBlocks; }
    };
    Plan plan(std::int64_t rows, const Compute& compute) const {
        const double flops = 2.0 * static_cast<double>(rows) * static_cast<double>(N) * static_cast<double>(K);
        Plan p{N, 1, rows, 1, 1};
        if (compute.threads <= 1 || flops < kMinParallelFlops) return p;
        const bool cutPanels = precision == WeightPrecision::float16 || blockBytes > 0;
        const std::int64_t panelColumns = precision == WeightPrecision::float16 ? kHalfPanelRows : kPanelColumns;
        if (cutPanels && N > panelColumns) {
            p.panelWidth = panelColumns;
            p.panels = (N + panelColumns - 1) / panelColumns;
        }
        const std::int64_t threads = compute.threads;
        if (p.panels < threads) {
            const std::int64_t wanted = (threads + p.panels - 1) / p.panels;
            p.rowBlocks = std::max<std::int64_t>(1, std::min(wanted, rows / kMinRowsPerTask));
            p.rowBlock = (rows + p.rowBlocks - 1) / p.rowBlocks;
            p.rowBlocks = (rows + p.rowBlock - 1) / p.rowBlock;
        }
        p.parts = std::min<std::int64_t>(threads, p.tasks());
        return p;
    }

    // The dense input rows the kernel reads: the caller's when dense, else a copy (int8 always
    // reads its dense quantised copy).
    bool copiesInput(std::int64_t ldx) const { return precision == WeightPrecision::float32 && ldx != K; }
    // Whether a task's outputs pass through its scratch: column panels, strided rows, and int8
    // (whose int32 products are rescaled on the way out).
    bool stagesOutput(const Plan& p, std::int64_t ldy) const {
        return precision == WeightPrecision::int8 || p.panelWidth != N || ldy != N;
    }

    // Bytes of per-thread scratch a task of the plan needs.
    std::size_t taskScratchBytes(const Plan& p, std::int64_t rows, std::int64_t ldy) const {
        if (precision == WeightPrecision::float16) {
            return alignUp(static_cast<std::size_t>(std::min(p.panelWidth, kHalfPanelRows) * K) * sizeof(float));
        }
        std::size_t most = 0;
        for (std::int64_t r : {p.rowBlock, rows - (p.rowBlocks - 1) * p.rowBlock}) {
            for (std::int64_t w : {p.panelWidth, N - (p.panels - 1) * p.panelWidth}) {
                if (r > 0 && w > 0) most = std::max(most, primitive(r, w)->scratchpadBytes);
            }
        }
        const std::size_t staged =
            stagesOutput(p, ldy) ? static_cast<std::size_t>(p.rowBlock * p.panelWidth) * sizeof(float) : 0;
        return alignUp(most) + alignUp(staged);
    }

    std::size_t sharedScratchBytes(std::int64_t rows, std::int64_t ldx) const {
        if (precision == WeightPrecision::int8) {
            return alignUp(static_cast<std::size_t>(rows * K)) +
                   alignUp(static_cast<std::size_t>(rows) * sizeof(float));
        }
        return copiesInput(ldx) ? alignUp(static_cast<std::size_t>(rows * K) * sizeof(float)) : 0;
    }

    // `source` is x itself (ld = ldx) for float16, or the dense rows the kernel reads (ld = K).
    void runTask(const Plan& p, std::int64_t task, std::int64_t rows, const void* source, std::int64_t ldx, float* y,
                 std::int64_t ldy, const float* rowScales, char* scratch) const {
        const std::int64_t panel = task % p.panels, block = task / p.panels;
        const std::int64_t col = panel * p.panelWidth, width = std::min(p.panelWidth, N - col);
        const std::int64_t row = block * p.rowBlock, height = std::min(p.rowBlock, rows - row);
        if (precision == WeightPrecision::float16) {
            const auto* x = static_cast<const float*>(source);
            float* widened = reinterpret_cast<float*>(scratch);
            for (std::int64_t c = col; c < col + width; c += kHalfPanelRows) {
                const std::int64_t n = std::min(kHalfPanelRows, col + width - c);
                widenRows(halfWeight, c, n, widened);
                float* out = y + row * ldy + c;
                if (!bias.empty()) {
                    for (std::int64_t i = 0; i < height; ++i) std::copy_n(bias.data() + c, n, out + i * ldy);
                }
                kernels::gemm(Compute::singleThread(), false, true, height, n, K, 1.0f, x + row * ldx, ldx, widened, K,
                              bias.empty() ? 0.0f : 1.0f, out, ldy);
            }
            return;
        }
        const auto prim = primitive(height, width);
        auto& stream = callingThreadStream();
        const bool int8 = precision == WeightPrecision::int8;
        const bool staged = stagesOutput(p, ldy);
        char* own = scratch + alignUp(prim->scratchpadBytes);
        void* out = staged ? static_cast<void*>(own) : static_cast<void*>(y + row * ldy);
        const auto elementBytes = int8 ? std::size_t{1} : sizeof(float);
        const auto& engine = cpuEngine();
        std::unordered_map<int, memory> args = {
            {DNNL_ARG_SRC, memory(memory::desc({height, K}, int8 ? memory::data_type::u8 : memory::data_type::f32,
                                               memory::format_tag::ab),
                                  engine,
                                  const_cast<char*>(static_cast<const char*>(source)) +
                                      static_cast<std::size_t>(row * K) * elementBytes)},
            {DNNL_ARG_WEIGHTS,
             memory(panelDesc(width), engine,
                    static_cast<char*>(weights.get_data_handle()) +
                        (blockBytes ? static_cast<std::size_t>(col / blockColumns) * blockBytes : 0))},
            {DNNL_ARG_DST, memory(memory::desc({height, width}, int8 ? memory::data_type::s32 : memory::data_type::f32,
                                               memory::format_tag::ab),
                                  engine, out)},
            {DNNL_ARG_SCRATCHPAD, memory(memory::desc({static_cast<memory::dim>(prim->scratchpadBytes)},
                                                      memory::data_type::u8, memory::format_tag::a),
                                         engine, scratch)},
        };
        if (!int8 && !bias.empty()) {
            args.emplace(DNNL_ARG_BIAS, memory(memory::desc({1, width}, memory::data_type::f32, memory::format_tag::ab),
                                               engine, const_cast<float*>(bias.data() + col)));
        }
        prim->matmul.execute(stream, args);
        stream.wait();
        if (int8) {
            const auto q = inputQuantisation();
            const auto* products = reinterpret_cast<const std::int32_t*>(own);
            for (std::int64_t i = 0; i < height; ++i) {
                dequantiseRow(products + i * width, y + (row + i) * ldy + col, width, rowScales[row + i], q.offset,
                              weightSums.data() + col, weightScales.data() + col,
                              bias.empty() ? nullptr : bias.data() + col);
            }
        } else if (staged) {
            const auto* staging = reinterpret_cast<const float*>(own);
            for (std::int64_t i = 0; i < height; ++i)
                std::copy_n(staging + i * width, width, y + (row + i) * ldy + col);
        }
    }
};

namespace {

constexpr EnumTextTable<WeightPrecision, 3> kWeightPrecisionNames{{
    {WeightPrecision::float32, "float32"},
    {WeightPrecision::float16, "float16"},
    {WeightPrecision::int8, "int8"},
}};

}  // namespace

std::string_view weightPrecisionName(WeightPrecision precision) noexcept {
    return enumText(kWeightPrecisionNames, precision, "unknown");
}

std::optional<WeightPrecision> weightPrecisionNamed(std::string_view name) noexcept {
    return enumFromText(kWeightPrecisionNames, name);
}

PreparedLinear PreparedLinear::prepare(const Tensor& weight, const Tensor& bias) {
    return prepare(weight, bias,
                   weight.dataType() == DataType::float16 ? WeightPrecision::float16 : WeightPrecision::float32);
}

PreparedLinear PreparedLinear::prepare(const Tensor& weight, const Tensor& bias, WeightPrecision precision) {
    if (weight.dataType() != DataType::float32 && weight.dataType() != DataType::float16) {
        throw RuntimeError(RuntimeError::Kind::unsupportedDataType, "A linear weight must be float32 or float16, not " +
                                                                        std::string(dataTypeName(weight.dataType())));
    }
    if (weight.rank() != 2 || weight.dim(0) < 1 || weight.dim(1) < 1 || (weight.dim(1) > 1 && weight.stride(1) != 1) ||
        (weight.dim(0) > 1 && weight.stride(0) < weight.dim(1))) {
        failed("A linear weight must be [outputs, inputs] with dense rows, not " + shapeText(weight.shape()));
    }
    if (precision == WeightPrecision::float16 && weight.dataType() != DataType::float16) {
        failed("A float16 linear weight is used in place and must be stored as float16");
    }
    auto impl = std::make_shared<Impl>();
    impl->N = weight.dim(0);
    impl->K = weight.dim(1);
    impl->precision = precision;
    if (bias.hasStorage()) {
        if (bias.shape() != Shape{impl->N}) {
            failed("A linear bias must be [" + std::to_string(impl->N) + "], not " + shapeText(bias.shape()));
        }
        impl->bias = bias.toFloats();
    }
    const std::int64_t N = impl->N, K = impl->K;
    if (precision == WeightPrecision::float16) {
        impl->halfWeight = weight;
        PreparedLinear prepared;
        prepared.impl_ = std::move(impl);
        return prepared;
    }

    // The layout the kernel picks for a typical encoder call serves every row count.
    const bool int8 = precision == WeightPrecision::int8;
    const memory::desc anySrc({128, K}, int8 ? memory::data_type::u8 : memory::data_type::f32, memory::format_tag::ab);
    const memory::desc anyDst({128, N}, int8 ? memory::data_type::s32 : memory::data_type::f32, memory::format_tag::ab);
    try {
        const auto pd = dnnl::matmul::primitive_desc(
            dnnl::matmul::desc(anySrc, memory::desc({K, N}, impl->weightType(), memory::format_tag::any), anyDst),
            cpuEngine());
        impl->weightDesc = pd.weights_desc();
        impl->weights = memory(impl->weightDesc, cpuEngine());
        // Panels can be cut when column blocks are outermost and dense.
        const auto& blocking = impl->weightDesc.data.format_desc.blocking;
        std::int64_t columnBlock = 1, rowBlock = 1;
        for (int i = 0; i < blocking.inner_nblks; ++i) {
            (blocking.inner_idxs[i] == 1 ? columnBlock : rowBlock) *= blocking.inner_blks[i];
        }
        const std::int64_t paddedRows = impl->weightDesc.data.padded_dims[0];
        if (impl->weightDesc.data.format_kind == dnnl_blocked && impl->weightDesc.data.extra.flags == 0 &&
            kPanelColumns % columnBlock == 0 && blocking.strides[1] == paddedRows * columnBlock &&
            blocking.strides[0] == rowBlock * columnBlock) {
            impl->blockColumns = columnBlock;
            impl->blockBytes =
                static_cast<std::size_t>(paddedRows * columnBlock) * memory::data_type_size(impl->weightType());
        }

        // Widened or quantised rows, in the plain [N, K] order the reorder reads as K x N "ba".
        auto& stream = callingThreadStream();
        const memory::desc plainDesc({K, N}, impl->weightType(), memory::format_tag::ba);
        if (int8) {
            std::vector<std::int8_t> quantised(static_cast<std::size_t>(N * K));
            impl->weightScales.resize(static_cast<std::size_t>(N));
            impl->weightSums.resize(static_cast<std::size_t>(N));
            std::vector<float> row(static_cast<std::size_t>(K));
            for (std::int64_t n = 0; n < N; ++n) {
                widenRows(weight, n, 1, row.data());
                const float maximum = absoluteMaximum(row.data(), K);
                if (!std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); }))
                    failed("A linear weight to quantise holds a NaN or an infinity");
                const float scale = maximum > 0.0f ? maximum / 127.0f : 1.0f;
                std::int32_t sum = 0;
                for (std::int64_t k = 0; k < K; ++k) {
                    const auto q = static_cast<std::int8_t>(
                        std::clamp(std::nearbyint(row[static_cast<std::size_t>(k)] / scale), -127.0f, 127.0f));
                    quantised[static_cast<std::size_t>(n * K + k)] = q;
                    sum += q;
                }
                impl->weightScales[static_cast<std::size_t>(n)] = scale;
                impl->weightSums[static_cast<std::size_t>(n)] = sum;
            }
            memory plain(plainDesc, cpuEngine(), quantised.data());
            dnnl::reorder(plain, impl->weights).execute(stream, plain, impl->weights);
            stream.wait();
        } else {
            // Widened in slices of whole column blocks, so preparing a weight never holds a
            // second full float32 copy; a layout that cannot be cut takes one slice.
            std::int64_t sliceRows = N;
            if (impl->blockBytes) {
                sliceRows = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / K) / impl->blockColumns;
                sliceRows = std::max<std::int64_t>(1, sliceRows) * impl->blockColumns;
            }
            std::vector<float> slice;
            for (std::int64_t first = 0; first < N; first += sliceRows) {
                const std::int64_t rows = std::min(sliceRows, N - first);
                slice.resize(static_cast<std::size_t>(rows * K));
                widenRows(weight, first, rows, slice.data());
                memory plain(memory::desc({K, rows}, memory::data_type::f32, memory::format_tag::ba), cpuEngine(),
                             slice.data());
                const std::size_t offset =
                    impl->blockBytes ? static_cast<std::size_t>(first / impl->blockColumns) * impl->blockBytes : 0;
                memory target(impl->panelDesc(rows), cpuEngine(),
                              static_cast<char*>(impl->weights.get_data_handle()) + offset);
                dnnl::reorder(plain, target).execute(stream, plain, target);
                stream.wait();
            }
        }
    } catch (const dnnl::error& error) {
        failed(std::string("The product kernel cannot take a ") + std::to_string(N) + "x" + std::to_string(K) +
               " weight: " + error.what());
    }
    PreparedLinear prepared;
    prepared.impl_ = std::move(impl);
    return prepared;
}

std::int64_t PreparedLinear::outputs() const noexcept { return impl_ ? impl_->N : 0; }
std::int64_t PreparedLinear::inputs() const noexcept { return impl_ ? impl_->K : 0; }
WeightPrecision PreparedLinear::precision() const noexcept {
    return impl_ ? impl_->precision : WeightPrecision::float32;
}

std::size_t PreparedLinear::ownedBytes() const noexcept {
    if (!impl_ || impl_->precision == WeightPrecision::float16) return 0;
    return impl_->weightDesc.get_size();
}

std::size_t PreparedLinear::workspaceSize(std::int64_t rows, const Compute& compute) const {
    if (!impl_ || rows <= 0) return 0;
    // Sized for strided rows in and out, the most any call of this many rows can need.
    const std::int64_t ldx = impl_->K + 1, ldy = impl_->N + 1;
    const auto plan = impl_->plan(rows, compute);
    const std::size_t bytes = impl_->sharedScratchBytes(rows, ldx) +
                              static_cast<std::size_t>(plan.parts) * impl_->taskScratchBytes(plan, rows, ldy);
    return (bytes + sizeof(float) - 1) / sizeof(float) + kScratchAlignment / sizeof(float);
}

std::string PreparedLinear::kernelName(std::int64_t rows, const Compute& compute) const {
    if (!impl_ || rows <= 0) return {};
    if (impl_->precision == WeightPrecision::float16) return "f16-panels:openblas";
    const auto plan = impl_->plan(rows, compute);
    return impl_->primitive(plan.rowBlock, plan.panelWidth)->name;
}

void PreparedLinear::apply(const Compute& compute, std::int64_t rows, const float* x, std::int64_t ldx, float* y,
                           std::int64_t ldy, float* workspace) const {
    if (!impl_) failed("An empty prepared weight cannot be applied");
    if (rows <= 0) return;
    const Impl& w = *impl_;
    if (ldx < w.K || ldy < w.N) {
        failed("Linear row strides " + std::to_string(ldx) + ", " + std::to_string(ldy) + " are too small for " +
               std::to_string(w.K) + " inputs and " + std::to_string(w.N) + " outputs");
    }
    const auto plan = w.plan(rows, compute);
    const std::size_t task = w.taskScratchBytes(plan, rows, ldy);
    const std::size_t shared = w.sharedScratchBytes(rows, ldx);
    if (shared + static_cast<std::size_t>(plan.parts) * task > 0 && workspace == nullptr)
        failed("A linear product needs a workspace");
    auto base = reinterpret_cast<std::uintptr_t>(workspace);
    char* scratch = reinterpret_cast<char*>((base + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment);
    const void* source = x;
    float* rowScales = nullptr;
    if (w.precision == WeightPrecision::int8) {
        auto* quantised = reinterpret_cast<std::uint8_t*>(scratch);
        rowScales = reinterpret_cast<float*>(scratch + alignUp(static_cast<std::size_t>(rows * w.K)));
        const auto q = inputQuantisation();
        compute.parallelFor(rows, std::max<std::int64_t>(1, 16384 / w.K), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i)
                quantiseRow(x + i * ldx, w.K, q, quantised + i * w.K, rowScales[i]);
        });
        source = quantised;
    } else if (w.copiesInput(ldx)) {
        auto* dense = reinterpret_cast<float*>(scratch);
        for (std::int64_t i = 0; i < rows; ++i) std::copy_n(x + i * ldx, w.K, dense + i * w.K);
        source = dense;
    }
    scratch += shared;
    if (plan.parts <= 1) {
        for (std::int64_t t = 0; t < plan.tasks(); ++t)
            w.runTask(plan, t, rows, source, ldx, y, ldy, rowScales, scratch);
        return;
    }
    compute.parallelFor(plan.parts, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t part = begin; part < end; ++part) {
            char* own = scratch + static_cast<std::size_t>(part) * task;
            for (std::int64_t t = part; t < plan.tasks(); t += plan.parts)
                w.runTask(plan, t, rows, source, ldx, y, ldy, rowScales, own);
        }
    });
}

}  // namespace quillmere::runtime
