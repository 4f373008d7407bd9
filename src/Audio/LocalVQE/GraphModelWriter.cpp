#include "Audio/LocalVQE/GraphModelWriter.hpp"

#include "Platform/ModelRuntime/Gguf.hpp"

#include <cmath>
#include <memory>
#include <random>

namespace quillmere::localvqe {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::array<std::int32_t, 5> GraphModelShape::encoderWidths() const {
    std::array<std::int32_t, 5> widths{};
    std::int32_t w = bins();
    for (auto& width : widths) {
        w = (w - 1) / 2 + 1;
        width = w;
    }
    return widths;
}

std::vector<std::pair<std::string, runtime::Shape>> graphModelTensors(const GraphModelShape& s) {
    std::vector<std::pair<std::string, runtime::Shape>> list;
    const auto add = [&](std::string name, runtime::Shape shape) {
        list.emplace_back(std::move(name), std::move(shape));
    };
    const std::int64_t kh = s.kernelH, kw = s.kernelW;
    const auto convolution = [&](const std::string& prefix, std::int64_t cin, std::int64_t cout, std::int64_t h,
                                 std::int64_t w) {
        add(prefix + ".weight", {cout, cin, h, w});
        add(prefix + ".bias", {cout});
    };
    const auto normalisation = [&](const std::string& prefix, std::int64_t channels) {
        add(prefix + ".weight", {channels});
        add(prefix + ".bias", {channels});
    };
    if (s.network) {
        const std::int64_t N = s.nFft;
        add("encoder.conv.weight", {N, N});
        add("decoder.linear.weight", {N, N});
        const auto& c = s.encoderChannels;
        const auto encoder = [&](const std::string& prefix, std::int64_t cin, std::int64_t cout) {
            convolution(prefix + ".conv", cin, cout, kh, kw);
            convolution(prefix + ".resblock.conv", cout, cout, kh, kw);
            if (s.version >= 2) {
                normalisation(prefix + ".norm", cin);
                normalisation(prefix + ".resblock.norm", cout);
            }
        };
        encoder("mic_enc1", 2, c[0]);
        encoder("mic_enc2", c[0], c[1]);
        encoder("far_enc1", 2, c[0]);
        encoder("far_enc2", c[0], c[1]);
        const std::int64_t L = s.alignChannels;
        convolution("align.pconv_mic", c[1], L, 1, 1);
        convolution("align.pconv_ref", c[1], L, 1, 1);
        convolution("align.conv.1", L, 1, 5, 3);
        encoder("mic_enc3", 2 * c[1], c[2]);
        encoder("mic_enc4", c[2], c[3]);
        encoder("mic_enc5", c[3], c[4]);
        const auto widths = s.encoderWidths();
        const std::int64_t flat = static_cast<std::int64_t>(c[4]) * widths[4], H = s.bottleneckHidden;
        add("bottleneck.input_proj.weight", {H, flat});
        add("bottleneck.input_proj.bias", {H});
        add("bottleneck.output_proj.weight", {flat, H});
        add("bottleneck.output_proj.bias", {flat});
        for (const char* name : {"bottleneck.a_real", "bottleneck.a_imag", "bottleneck.B_real", "bottleneck.B_imag",
                                 "bottleneck.C_real", "bottleneck.C_imag"}) {
            add(name, {H});
        }
        add("bottleneck.D", {flat});
        // dec5 ... dec1: block i takes the channels of encoder 5 - i and gives those of the
        // encoder below it (27 for the mask at the end).
        for (int i = 0; i < 5; ++i) {
            const std::string prefix = "dec" + std::to_string(5 - i);
            const std::int64_t C = c[static_cast<std::size_t>(4 - i)];
            const std::int64_t M = i == 4 ? 27 : c[static_cast<std::size_t>(3 - i)];
            convolution(prefix + ".skip_conv", C, C, 1, 1);
            convolution(prefix + ".resblock.conv", C, C, kh, kw);
            convolution(prefix + ".deconv.conv", C, 2 * M, kh, kw);
            if (s.version >= 2) {
                normalisation(prefix + ".skip_norm", C);
                normalisation(prefix + ".resblock.norm", C);
                normalisation(prefix + ".deconv.norm", C);
            } else if (i < 4) {
                add(prefix + ".bn.scale", {M});
                add(prefix + ".bn.bias", {M});
            }
        }
    }
    if (s.frontEnd) {
        add("daf.glob.norm.ln.weight", {6});
        add("daf.glob.norm.ln.bias", {6});
        add("daf.glob.gru.weight_ih", {24, 10});
        add("daf.glob.gru.weight_hh", {24, 8});
        add("daf.glob.gru.bias_ih", {24});
        add("daf.glob.gru.bias_hh", {24});
        add("daf.bins.norm.ln.weight", {6});
        add("daf.bins.norm.ln.bias", {6});
        add("daf.bins.gru.weight_ih", {48, 18});
        add("daf.bins.gru.weight_hh", {48, 16});
        add("daf.bins.gru.bias_ih", {48});
        add("daf.bins.gru.bias_hh", {48});
        add("daf.part.ln.weight", {2});
        add("daf.part.ln.bias", {2});
        add("daf.part.gru.weight_ih", {24, 10});
        add("daf.part.gru.weight_hh", {24, 8});
        add("daf.part.gru.bias_ih", {24});
        add("daf.part.gru.bias_hh", {24});
        add("daf.head.weight", {16});
        add("daf.head.bias", {1});
        add("daf.part.head.weight", {8});
        add("daf.part.head.bias", {1});
    }
    return list;
}

TensorFill randomTensorFill(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](const std::string& name, const runtime::Shape& shape, std::span<float> values) {
        const auto uniform = [&](float low, float high) {
            std::uniform_real_distribution<float> draw(low, high);
            for (float& v : values) v = draw(*engine);
        };
        if (name == "bottleneck.a_real") return uniform(0.5f, 0.9f);
        if (name == "bottleneck.a_imag") return uniform(-0.3f, 0.3f);
        if (name.rfind("bottleneck.", 0) == 0 && shape.size() == 1 && !endsWith(name, ".bias")) {
            return uniform(-0.1f, 0.1f);
        }
        if (endsWith(name, "norm.weight") || endsWith(name, "ln.weight") || endsWith(name, ".bn.scale")) {
            return uniform(0.9f, 1.1f);
        }
        if (shape.size() == 1) return uniform(-0.05f, 0.05f);
        std::int64_t fanIn = 1;
        for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
        const float bound = 0.5f * std::sqrt(3.0f / static_cast<float>(std::max<std::int64_t>(fanIn, 1)));
        uniform(-bound, bound);
    };
}

void writeGraphModel(const GraphModelShape& s, const TensorFill& fill, const std::filesystem::path& path) {
    runtime::GgufWriter writer;
    writer.setUInt32("localvqe.n_fft", static_cast<std::uint32_t>(s.nFft));
    writer.setUInt32("localvqe.hop_length", static_cast<std::uint32_t>(s.hopLength));
    writer.setUInt32("localvqe.n_freq_bins", static_cast<std::uint32_t>(s.bins()));
    writer.setUInt32("localvqe.sample_rate", static_cast<std::uint32_t>(s.sampleRate));
    writer.setUInt32("localvqe.dmax", static_cast<std::uint32_t>(s.dmax));
    writer.setUInt32("localvqe.align_hidden", static_cast<std::uint32_t>(s.alignChannels));
    writer.setFloat32("localvqe.power_law_c", s.powerLawC);
    writer.setUInt32("localvqe.kernel_size_h", static_cast<std::uint32_t>(s.kernelH));
    writer.setUInt32("localvqe.kernel_size_w", static_cast<std::uint32_t>(s.kernelW));
    writer.setUInt32("localvqe.bottleneck_hidden", static_cast<std::uint32_t>(s.bottleneckHidden));
    writer.setUInt32("localvqe.version", static_cast<std::uint32_t>(s.version));
    writer.setBool("localvqe.daf.standalone", s.standalone);
    for (const auto& [name, shape] : graphModelTensors(s)) {
        auto tensor = runtime::Tensor::allocate(shape, runtime::DataType::float32);
        fill(name, shape, std::span<float>(tensor.data<float>(), static_cast<std::size_t>(tensor.count())));
        writer.addTensor(name, tensor);
    }
    writer.write(path);
}

}  // namespace quillmere::localvqe
