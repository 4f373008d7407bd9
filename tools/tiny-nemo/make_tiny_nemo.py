#!/usr/bin/python3
"""Writes the tiny token-and-duration transducer archive the converter's tests read, and the
outputs its networks must give, computed here with plain torch operations.

    /usr/bin/python3 tools/tiny-nemo/make_tiny_nemo.py tests/Sonwright/fixtures

Needs Debian's python3-torch and python3-yaml; the tests themselves need neither. The archive
is laid out like the public Parakeet TDT archives (an uncompressed tar of model_config.yaml,
model_weights.ckpt saved by torch.save, and a SentencePiece tokenizer with its vocabularies),
with the same state-dict keys in the same order, but 2 conformer layers 32 wide. Two tensors
share one storage and one is saved transposed, as checkpoints may hold them.

The reference arithmetic follows the public description of the networks: the log-mel front
end (pre-emphasis, centred 512-point frames with zero padding, power spectrum, the checkpoint's
filterbank and window, log with an added guard, per-feature normalisation over the valid
frames), depthwise-striding subsampling with its time masks, conformer layers with
relative-position attention, the LSTM prediction network and the joint. It runs in float64.
"""
import io
import json
import math
import os
import struct
import sys
import tarfile
import tempfile
from collections import OrderedDict

import torch
import yaml

torch.manual_seed(20240611)

# ---- sizes (each differs from the others, so a swapped dimension cannot pass unnoticed)
SAMPLE_RATE, N_FFT, WIN, HOP, FEATURES = 16000, 512, 400, 160, 16
D_MODEL, LAYERS, HEADS, FF, KERNEL, CHANNELS, FACTOR = 32, 2, 4, 4, 5, 8, 8
VOCAB, PRED, PRED_LAYERS, JOINT = 70, 24, 2, 20
DURATIONS = [0, 1, 2, 3, 4]
UUID = "3f2a9c0d5e6b47a1b8c9d0e1f2a3b4c5"
TOKENIZER_MODEL = f"{UUID}_tokenizer.model"
TOKENIZER_VOCAB = f"{UUID}_tokenizer.vocab"
VOCAB_TXT = f"{UUID}_vocab.txt"


def randn(*shape, fan_in=None):
    fan = fan_in if fan_in is not None else shape[-1]
    return torch.randn(*shape) / math.sqrt(fan)


# ---- the state dict, in the order the public checkpoints hold it
def state_dict():
    sd = OrderedDict()
    # A window and filterbank that are not what a converter would make up itself, so the test
    # shows they are copied.
    n = torch.arange(WIN, dtype=torch.float64)
    hann = 0.5 - 0.5 * torch.cos(2 * math.pi * n / (WIN - 1))
    sd["preprocessor.featurizer.window"] = (hann * (1 + 0.1 * torch.sin(n / 37.0))).float()
    fb = torch.zeros(1, FEATURES, N_FFT // 2 + 1)
    centres = torch.linspace(3, 240, FEATURES)
    bins = torch.arange(N_FFT // 2 + 1, dtype=torch.float32)
    for m in range(FEATURES):
        fb[0, m] = torch.clamp(1 - (bins - centres[m]).abs() / (6 + m), min=0) * (0.02 + 0.01 * m)
    sd["preprocessor.featurizer.fb"] = fb

    freq = FEATURES
    for _ in range(int(math.log2(FACTOR))):
        freq = (freq - 1) // 2 + 1
    sd["encoder.pre_encode.out.weight"] = randn(D_MODEL, CHANNELS * freq)
    sd["encoder.pre_encode.out.bias"] = 0.1 * torch.randn(D_MODEL)
    sd["encoder.pre_encode.conv.0.weight"] = randn(CHANNELS, 1, 3, 3, fan_in=9)
    sd["encoder.pre_encode.conv.0.bias"] = 0.1 * torch.randn(CHANNELS)
    for i in (2, 5):
        sd[f"encoder.pre_encode.conv.{i}.weight"] = randn(CHANNELS, 1, 3, 3, fan_in=9)
        sd[f"encoder.pre_encode.conv.{i}.bias"] = 0.1 * torch.randn(CHANNELS)
        sd[f"encoder.pre_encode.conv.{i + 1}.weight"] = randn(CHANNELS, CHANNELS, 1, 1, fan_in=CHANNELS)
        sd[f"encoder.pre_encode.conv.{i + 1}.bias"] = 0.1 * torch.randn(CHANNELS)

    d, ff, dk = D_MODEL, D_MODEL * FF, D_MODEL // HEADS

    def norm(prefix):
        sd[prefix + ".weight"] = 1 + 0.1 * torch.randn(d)
        sd[prefix + ".bias"] = 0.1 * torch.randn(d)

    def linear(prefix, out, inp, bias=True):
        sd[prefix + ".weight"] = randn(out, inp)
        if bias:
            sd[prefix + ".bias"] = 0.1 * torch.randn(out)

    for layer in range(LAYERS):
        p = f"encoder.layers.{layer}."
        norm(p + "norm_feed_forward1")
        linear(p + "feed_forward1.linear1", ff, d)
        linear(p + "feed_forward1.linear2", d, ff)
        norm(p + "norm_conv")
        sd[p + "conv.pointwise_conv1.weight"] = randn(2 * d, d, 1, fan_in=d)
        sd[p + "conv.pointwise_conv1.bias"] = 0.1 * torch.randn(2 * d)
        sd[p + "conv.depthwise_conv.weight"] = randn(d, 1, KERNEL, fan_in=KERNEL)
        sd[p + "conv.depthwise_conv.bias"] = 0.1 * torch.randn(d)
        norm(p + "conv.batch_norm")
        sd[p + "conv.batch_norm.running_mean"] = 0.1 * torch.randn(d)
        sd[p + "conv.batch_norm.running_var"] = 0.5 + torch.rand(d)
        sd[p + "conv.batch_norm.num_batches_tracked"] = torch.tensor(1234, dtype=torch.int64)
        sd[p + "conv.pointwise_conv2.weight"] = randn(d, d, 1, fan_in=d)
        sd[p + "conv.pointwise_conv2.bias"] = 0.1 * torch.randn(d)
        norm(p + "norm_self_att")
        sd[p + "self_attn.pos_bias_u"] = 0.1 * torch.randn(HEADS, dk)
        sd[p + "self_attn.pos_bias_v"] = 0.1 * torch.randn(HEADS, dk)
        linear(p + "self_attn.linear_q", d, d)
        if layer == 0:
            # Key and value projections in one storage: the value's starts at an offset.
            both = randn(2 * d, d)
            sd[p + "self_attn.linear_k.weight"] = both[:d]
            sd[p + "self_attn.linear_k.bias"] = 0.1 * torch.randn(d)
            sd[p + "self_attn.linear_v.weight"] = both[d:]
            sd[p + "self_attn.linear_v.bias"] = 0.1 * torch.randn(d)
        else:
            linear(p + "self_attn.linear_k", d, d)
            linear(p + "self_attn.linear_v", d, d)
        linear(p + "self_attn.linear_out", d, d)
        sd[p + "self_attn.linear_pos.weight"] = randn(d, d)
        norm(p + "norm_feed_forward2")
        linear(p + "feed_forward2.linear1", ff, d)
        linear(p + "feed_forward2.linear2", d, ff)
        norm(p + "norm_out")

    embed = randn(VOCAB + 1, PRED)
    embed[VOCAB] = 0  # the blank is the padding row
    sd["decoder.prediction.embed.weight"] = embed
    for layer in range(PRED_LAYERS):
        q = "decoder.prediction.dec_rnn.lstm."
        sd[q + f"weight_ih_l{layer}"] = randn(4 * PRED, PRED)
        sd[q + f"weight_hh_l{layer}"] = randn(4 * PRED, PRED)
        sd[q + f"bias_ih_l{layer}"] = 0.1 * torch.randn(4 * PRED)
        sd[q + f"bias_hh_l{layer}"] = 0.1 * torch.randn(4 * PRED)
    sd["joint.pred.weight"] = randn(JOINT, PRED)
    sd["joint.pred.bias"] = 0.1 * torch.randn(JOINT)
    # Saved transposed: the checkpoint records strides (1, JOINT).
    sd["joint.enc.weight"] = randn(D_MODEL, JOINT, fan_in=D_MODEL).t()
    sd["joint.enc.bias"] = 0.1 * torch.randn(JOINT)
    sd["joint.joint_net.2.weight"] = randn(VOCAB + 1 + len(DURATIONS), JOINT)
    sd["joint.joint_net.2.bias"] = 0.1 * torch.randn(VOCAB + 1 + len(DURATIONS))
    sd._metadata = OrderedDict([("", {"version": 1}), ("preprocessor", {"version": 1}), ("encoder", {"version": 1})])
    return sd


# ---- the configuration, laid out as the archives' model_config.yaml
def model_config():
    return {
        "sample_rate": SAMPLE_RATE,
        "compute_eval_loss": False,
        "log_prediction": True,
        "model_defaults": {"enc_hidden": D_MODEL, "pred_hidden": PRED, "joint_hidden": JOINT,
                           "tdt_durations": DURATIONS, "num_tdt_durations": len(DURATIONS)},
        "tokenizer": {"dir": None, "type": "bpe", "model_path": f"nemo:{TOKENIZER_MODEL}",
                      "vocab_path": f"nemo:{VOCAB_TXT}", "spe_tokenizer_vocab": f"nemo:{TOKENIZER_VOCAB}"},
        "preprocessor": {
            "_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
            "sample_rate": SAMPLE_RATE, "normalize": "per_feature", "window_size": 0.025,
            "window_stride": 0.01, "window": "hann", "features": FEATURES, "n_fft": N_FFT,
            "log": True, "frame_splicing": 1, "dither": 1.0e-05, "pad_to": 0, "pad_value": 0.0},
        "spec_augment": {"_target_": "nemo.collections.asr.modules.SpectrogramAugmentation",
                         "freq_masks": 2, "time_masks": 10, "freq_width": 27, "time_width": 0.05},
        "encoder": {
            "_target_": "nemo.collections.asr.modules.ConformerEncoder",
            "feat_in": FEATURES, "feat_out": -1, "n_layers": LAYERS, "d_model": D_MODEL,
            "use_bias": True, "subsampling": "dw_striding", "subsampling_factor": FACTOR,
            "subsampling_conv_channels": CHANNELS, "causal_downsampling": False,
            "ff_expansion_factor": FF, "self_attention_model": "rel_pos", "n_heads": HEADS,
            "att_context_size": [-1, -1], "att_context_style": "regular", "xscaling": True,
            "untie_biases": True, "pos_emb_max_len": 5000, "conv_kernel_size": KERNEL,
            "conv_norm_type": "batch_norm", "conv_context_size": None, "dropout": 0.1,
            "dropout_pre_encoder": 0.1, "dropout_emb": 0.0, "dropout_att": 0.1,
            "stochastic_depth_drop_prob": 0.0, "stochastic_depth_mode": "linear",
            "stochastic_depth_start_layer": 1},
        "decoder": {
            "_target_": "nemo.collections.asr.modules.RNNTDecoder",
            "normalization_mode": None, "random_state_sampling": False, "blank_as_pad": True,
            "prednet": {"pred_hidden": PRED, "pred_rnn_layers": PRED_LAYERS, "t_max": None, "dropout": 0.2},
            "vocab_size": VOCAB},
        "joint": {
            "_target_": "nemo.collections.asr.modules.RNNTJoint",
            "log_softmax": None, "preserve_memory": False, "fuse_loss_wer": True, "fused_batch_size": 4,
            "jointnet": {"joint_hidden": JOINT, "activation": "relu", "dropout": 0.2,
                         "encoder_hidden": D_MODEL, "pred_hidden": PRED},
            "num_classes": VOCAB, "vocabulary": PIECES, "num_extra_outputs": len(DURATIONS)},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": DURATIONS,
                     "greedy": {"max_symbols": 10}},
        "loss": {"loss_name": "tdt", "tdt_kwargs": {"fastemit_lambda": 0.0, "clamp": -1.0,
                                                     "durations": DURATIONS, "sigma": 0.02, "omega": 0.1}},
        "target": "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
        "nemo_version": "2.5.0",
    }


PIECES = ["<unk>"] + [f"\u2581w{i}" if i % 3 == 0 else f"p{i}" for i in range(1, VOCAB)]


# ---- a SentencePiece model: ModelProto with its repeated `pieces` (field 1), written by hand
def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, wire, payload):
    return varint(number << 3 | wire) + payload


def length_delimited(number, payload):
    return field(number, 2, varint(len(payload)) + payload)


def sentencepiece_model():
    out = bytearray()
    for i, piece in enumerate(PIECES):
        entry = length_delimited(1, piece.encode()) + field(2, 5, struct.pack("<f", -float(i)))
        entry += field(3, 0, varint(2 if piece == "<unk>" else 1))
        out += length_delimited(1, entry)
    out += length_delimited(2, field(3, 0, varint(2)) + field(1, 0, varint(VOCAB)))  # trainer_spec: BPE
    out += length_delimited(3, length_delimited(1, b"nmt_nfkc"))  # normalizer_spec
    return bytes(out)


# ---- reference arithmetic (float64)
def preprocess(w, audio, length):
    n = audio.shape[0]
    x = audio.double().clone()
    x[length:] = 0
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    y[length:] = 0
    padded = torch.nn.functional.pad(y, (N_FFT // 2, N_FFT // 2))
    window = torch.nn.functional.pad(w["preprocessor.featurizer.window"], ((N_FFT - WIN) // 2, (N_FFT - WIN) // 2))
    frames = n // HOP + 1
    spectra = []
    for f in range(frames):
        seg = padded[HOP * f: HOP * f + N_FFT] * window
        spectra.append(torch.fft.rfft(seg).abs() ** 2)
    power = torch.stack(spectra, dim=1)  # [257, frames]
    mel = torch.log(w["preprocessor.featurizer.fb"][0] @ power + 2.0 ** -24)
    valid = length // HOP
    mean = mel[:, :valid].mean(dim=1, keepdim=True)
    std = torch.sqrt(((mel[:, :valid] - mean) ** 2).sum(dim=1, keepdim=True) / (valid - 1)) + 1e-5
    mel = (mel - mean) / std
    mel[:, valid:] = 0
    return mel, valid


def halve(length):
    return (length + 2 - 3) // 2 + 1


def subsample(w, mel, mel_length):
    x = mel.t().unsqueeze(0).unsqueeze(0)  # [1, 1, T, F]: time is the height
    length = mel_length

    def mask(x, length):
        x = x.clone()
        x[:, :, length:, :] = 0
        return x

    c = torch.nn.functional.conv2d
    x = mask(x, length)
    x = c(x, w["encoder.pre_encode.conv.0.weight"], w["encoder.pre_encode.conv.0.bias"], stride=2, padding=1)
    length = halve(length)
    x = torch.relu(mask(x, length))
    for i in (2, 5):
        x = c(x, w[f"encoder.pre_encode.conv.{i}.weight"], w[f"encoder.pre_encode.conv.{i}.bias"], stride=2,
              padding=1, groups=CHANNELS)
        length = halve(length)
        x = mask(x, length)
        x = c(x, w[f"encoder.pre_encode.conv.{i + 1}.weight"], w[f"encoder.pre_encode.conv.{i + 1}.bias"])
        x = torch.relu(mask(x, length))
    b, ch, t, f = x.shape
    x = x.transpose(1, 2).reshape(t, ch * f)
    return x @ w["encoder.pre_encode.out.weight"].t() + w["encoder.pre_encode.out.bias"], length


def layer_norm(w, prefix, x):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w[prefix + ".weight"], w[prefix + ".bias"], 1e-5)


def lin(w, prefix, x, bias=True):
    y = x @ w[prefix + ".weight"].t()
    return y + w[prefix + ".bias"] if bias else y


def positions(T, d):
    pos = torch.arange(T - 1, -T, -1, dtype=torch.float64).unsqueeze(1)
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float64) * -(math.log(10000.0) / d))
    pe = torch.zeros(2 * T - 1, d, dtype=torch.float64)
    pe[:, 0::2] = torch.sin(pos * div)
    pe[:, 1::2] = torch.cos(pos * div)
    return pe


def rel_shift(x):
    b, h, qlen, pos_len = x.shape
    x = torch.nn.functional.pad(x, (1, 0))
    x = x.view(b, h, -1, qlen)[:, :, 1:].view(b, h, qlen, pos_len)
    return x


def attention(w, p, x, pe, valid):
    T, d = x.shape
    dk = d // HEADS
    q = lin(w, p + "linear_q", x).view(T, HEADS, dk).transpose(0, 1)
    k = lin(w, p + "linear_k", x).view(T, HEADS, dk).transpose(0, 1)
    v = lin(w, p + "linear_v", x).view(T, HEADS, dk).transpose(0, 1)
    pos = lin(w, p + "linear_pos", pe, bias=False).view(-1, HEADS, dk).transpose(0, 1)
    ac = (q + w[p + "pos_bias_u"].unsqueeze(1)) @ k.transpose(-1, -2)
    bd = rel_shift(((q + w[p + "pos_bias_v"].unsqueeze(1)) @ pos.transpose(-1, -2)).unsqueeze(0))[0, :, :, :T]
    scores = (ac + bd) / math.sqrt(dk)
    keep = torch.zeros(T, T, dtype=torch.bool)
    keep[:valid, :valid] = True
    scores = scores.masked_fill(~keep, -10000.0)
    attn = torch.softmax(scores, dim=-1).masked_fill(~keep, 0.0)
    out = (attn @ v).transpose(0, 1).reshape(T, d)
    return lin(w, p + "linear_out", out)


def conv_module(w, p, x, valid):
    a = x @ w[p + "pointwise_conv1.weight"][:, :, 0].t() + w[p + "pointwise_conv1.bias"]
    d = x.shape[1]
    g = a[:, :d] * torch.sigmoid(a[:, d:])
    g[valid:] = 0
    g = torch.nn.functional.conv1d(g.t().unsqueeze(0), w[p + "depthwise_conv.weight"], w[p + "depthwise_conv.bias"],
                                   padding=(KERNEL - 1) // 2, groups=d)[0].t()
    g = (g - w[p + "batch_norm.running_mean"]) / torch.sqrt(w[p + "batch_norm.running_var"] + 1e-5)
    g = g * w[p + "batch_norm.weight"] + w[p + "batch_norm.bias"]
    g = g * torch.sigmoid(g)
    return g @ w[p + "pointwise_conv2.weight"][:, :, 0].t() + w[p + "pointwise_conv2.bias"]


def feed_forward(w, p, x):
    h = lin(w, p + "linear1", x)
    return lin(w, p + "linear2", h * torch.sigmoid(h))


def encode(w, mel, mel_length):
    x, valid = subsample(w, mel, mel_length)
    x = x * math.sqrt(D_MODEL)
    pe = positions(x.shape[0], D_MODEL)
    for layer in range(LAYERS):
        p = f"encoder.layers.{layer}."
        r = x
        r = r + 0.5 * feed_forward(w, p + "feed_forward1.", layer_norm(w, p + "norm_feed_forward1", r))
        r = r + attention(w, p + "self_attn.", layer_norm(w, p + "norm_self_att", r), pe, valid)
        r = r + conv_module(w, p + "conv.", layer_norm(w, p + "norm_conv", r), valid)
        r = r + 0.5 * feed_forward(w, p + "feed_forward2.", layer_norm(w, p + "norm_feed_forward2", r))
        x = layer_norm(w, p + "norm_out", r)
    return x, valid


def predict(w, token, h, c):
    x = torch.zeros(PRED, dtype=torch.float64) if token == VOCAB else w["decoder.prediction.embed.weight"][token]
    h, c = h.clone(), c.clone()
    for layer in range(PRED_LAYERS):
        q = "decoder.prediction.dec_rnn.lstm."
        gates = (w[q + f"weight_ih_l{layer}"] @ x + w[q + f"bias_ih_l{layer}"] +
                 w[q + f"weight_hh_l{layer}"] @ h[layer] + w[q + f"bias_hh_l{layer}"])
        i, f, g, o = gates.chunk(4)
        c[layer] = torch.sigmoid(f) * c[layer] + torch.sigmoid(i) * torch.tanh(g)
        h[layer] = torch.sigmoid(o) * torch.tanh(c[layer])
        x = h[layer]
    return x, h, c


def joint(w, frame, prediction):
    hidden = torch.relu(frame @ w["joint.enc.weight"].t() + w["joint.enc.bias"] +
                        prediction @ w["joint.pred.weight"].t() + w["joint.pred.bias"])
    return hidden @ w["joint.joint_net.2.weight"].t() + w["joint.joint_net.2.bias"]


def floats(t):
    return [float(v) for v in t.reshape(-1).tolist()]


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    sd = state_dict()
    w = {k: v.double() for k, v in sd.items()}

    with tempfile.TemporaryDirectory() as tmp:
        torch.save(sd, os.path.join(tmp, "model_weights.ckpt"))
        class Dumper(yaml.SafeDumper):
            def ignore_aliases(self, data):  # the archives' yaml repeats lists rather than anchoring them
                return True

        with open(os.path.join(tmp, "model_config.yaml"), "w") as f:
            yaml.dump(model_config(), f, Dumper=Dumper, sort_keys=False, allow_unicode=True)
        with open(os.path.join(tmp, TOKENIZER_MODEL), "wb") as f:
            f.write(sentencepiece_model())
        with open(os.path.join(tmp, TOKENIZER_VOCAB), "w") as f:
            f.writelines(f"{p}\t{-float(i)}\n" for i, p in enumerate(PIECES))
        with open(os.path.join(tmp, VOCAB_TXT), "w") as f:
            f.writelines((p[1:] if p.startswith("\u2581") else "##" + p) + "\n" for p in PIECES)

        def plain(info):
            info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "", ""
            return info

        with tarfile.open(os.path.join(out_dir, "tiny-tdt.nemo"), "w:") as tar:
            tar.add(tmp, arcname=".", filter=plain)

    # Half a second of two tones and a little noise, of which the last 160 samples are padding.
    n, length = 6400, 6240
    t = torch.arange(n, dtype=torch.float64) / SAMPLE_RATE
    audio = (0.3 * torch.sin(2 * math.pi * 440 * t) + 0.2 * torch.sin(2 * math.pi * 1230 * t + 0.5) +
             0.05 * torch.randn(n, dtype=torch.float64)).float()
    mel, mel_length = preprocess(w, audio, length)
    encoded, encoded_length = encode(w, mel, mel_length)

    h = torch.zeros(PRED_LAYERS, PRED, dtype=torch.float64)
    c = torch.zeros(PRED_LAYERS, PRED, dtype=torch.float64)
    start, h, c = predict(w, VOCAB, h, c)  # the blank feeds the start of a sequence
    token = 5
    prediction, h2, c2 = predict(w, token, h, c)
    frame = 2
    logits = joint(w, encoded[frame], prediction)
    token_logits = logits[:VOCAB + 1]
    best = int(torch.argmax(token_logits))
    order = sorted(range(VOCAB + 1), key=lambda i: (-float(token_logits[i]), i))[:64]

    reference = {
        "audio": floats(audio), "audio_length": length,
        "mel": [floats(row) for row in mel], "mel_length": mel_length,
        "encoder": [floats(row) for row in encoded], "encoder_length": encoded_length,
        "decoder": {"start": floats(start), "h": [floats(r) for r in h], "c": [floats(r) for r in c],
                    "token": token, "output": floats(prediction),
                    "h_out": [floats(r) for r in h2], "c_out": [floats(r) for r in c2]},
        "joint": {"frame": frame, "logits": floats(logits), "token": best,
                  "probability": float(torch.softmax(token_logits, 0)[best]),
                  "duration": int(torch.argmax(logits[VOCAB + 1:])),
                  "top_k_ids": order, "top_k_logits": [float(token_logits[i]) for i in order]},
        "vocabulary": PIECES,
    }
    with open(os.path.join(out_dir, "tiny-tdt-reference.json"), "w") as f:
        json.dump(reference, f, ensure_ascii=False, separators=(",", ":"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/Sonwright/fixtures")
