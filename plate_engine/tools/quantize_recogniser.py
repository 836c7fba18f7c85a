#!/usr/bin/python3
"""The character recogniser with its large 1 x 1 convolutions and its final classifier in 8-bit
integers, which the processor runs about a fifth faster with the same readings.

  quantize_recogniser.py probe FUSED.onnx PROBE.onnx
      FUSED with the inputs and outputs of those convolutions and the classifier's input as extra
      outputs, for calibrate_recogniser to measure their ranges.
  quantize_recogniser.py quantize FUSED.onnx RANGES.json OUTPUT.onnx
      FUSED with quantize/dequantize pairs around those convolutions: weights per output channel
      in int8, activations in uint8 over the measured ranges (ONNX Runtime runs each such
      convolution as one integer convolution). The classifier's matrix product takes its input
      and weights in 8 bits and gives its scores in floating point, so the probabilities keep
      their precision.

FUSED is the output of fuse_recogniser.py. RANGES.json is made by calibrate_recogniser (see
recogniser_ranges.json beside this script) and maps a tensor name to [min, max]. Needs the onnx
and numpy Python modules. Exit status 0 on success, 1 with the reason otherwise.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, version_converter

from fuse_recogniser import attributes, constants, drop_unused_initializers, save

MIN_WEIGHTS = 64 * 64  # smaller convolutions gain too little to be worth the rounding


def quantizable(graph):
    """The large 1 x 1 convolutions with constant weights."""
    const = constants(graph)
    out = []
    for n in graph.node:
        if n.op_type != "Conv":
            continue
        at = attributes(n)
        if list(at.get("kernel_shape", [])) != [1, 1] or at.get("group", 1) != 1:
            continue
        w = const.get(n.input[1])
        if w is None or w.shape[0] * w.shape[1] < MIN_WEIGHTS:
            continue
        if len(n.input) > 2 and n.input[2] and n.input[2] not in const:
            continue
        out.append(n)
    return out, const


def classifiers(graph, const):
    """The final classifier: a matrix product by a constant of thousands of classes."""
    return [n for n in graph.node if n.op_type == "MatMul" and n.input[1] in const
            and const[n.input[1]].ndim == 2 and const[n.input[1]].shape[1] > 1000]


def probe(src, dst):
    model = onnx.load(src)
    g = model.graph
    names = []
    convs, const = quantizable(g)
    for n in convs:
        for t in (n.input[0], n.output[0]):
            if t not in names:
                names.append(t)
    for n in classifiers(g, const):
        if n.input[0] not in names:
            names.append(n.input[0])
    present = {o.name for o in g.output}
    for t in names:
        if t not in present:
            g.output.append(helper.make_tensor_value_info(t, TensorProto.FLOAT, ["n", "c", "h", "w"]))
    save(model, dst)
    return f"{len(names)} tensors to measure"


def to_opset13(model):
    """Per-channel quantization needs opset 13; the packaged model is opset 9."""
    model = version_converter.convert_version(model, 12)
    g = model.graph
    for n in g.node:
        if n.op_type == "Squeeze":
            at = attributes(n)
            if "axes" in at:
                name = n.output[0] + "_axes"
                g.initializer.append(numpy_helper.from_array(np.array(at["axes"], np.int64), name))
                n.ClearField("attribute")
                n.input.append(name)
        elif n.op_type in ("Unsqueeze", "ReduceSum", "Split"):
            raise ValueError(f"{n.op_type} would need converting to opset 13")
        # Softmax changes its meaning in opset 13 only for an axis that is not the last one; the
        # recogniser's softmaxes all take the last axis (checked by the tests' comparison).
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            o.version = 13
    return model


def activation_params(ranges, name):
    if name not in ranges:
        raise ValueError(f"no measured range for {name}")
    lo, hi = float(ranges[name][0]), float(ranges[name][1])
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = (hi - lo) / 255.0
    if scale <= 0:
        scale = 1.0
    zero = int(np.clip(round(-lo / scale), 0, 255))
    return np.float32(scale), np.uint8(zero)


def quantize(src, ranges_file, dst):
    with open(ranges_file) as f:
        ranges = json.load(f)
    model = to_opset13(onnx.load(src))
    g = model.graph
    convs, const = quantizable(g)
    for n in convs:
        at = attributes(n)
        w = const[n.input[1]].astype(np.float32)
        b = const[n.input[2]].astype(np.float32) if len(n.input) > 2 and n.input[2] else np.zeros(w.shape[0], np.float32)
        x, y = n.input[0], n.output[0]
        sx, zx = activation_params(ranges, x)
        sy, zy = activation_params(ranges, y)
        # Weights: symmetric per output channel; the scale also keeps the bias inside int32.
        wmax = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
        ws = np.maximum(wmax / 127.0, np.maximum(np.abs(b) / (float(sx) * 2.0 ** 30), 1e-12)).astype(np.float32)
        wq = np.clip(np.round(w / ws[:, None, None, None]), -128, 127).astype(np.int8)
        bs = (sx * ws).astype(np.float32)
        bq = np.round(b / bs).astype(np.int32)
        p = y + "_int8_"

        def init(array, suffix):
            g.initializer.append(numpy_helper.from_array(array, p + suffix))
            return p + suffix

        sx_n, zx_n = init(np.array(sx), "sx"), init(np.array(zx), "zx")
        sy_n, zy_n = init(np.array(sy), "sy"), init(np.array(zy), "zy")
        wq_n, ws_n, wz_n = init(wq, "wq"), init(ws, "ws"), init(np.zeros(w.shape[0], np.int8), "wz")
        bq_n, bs_n, bz_n = init(bq, "bq"), init(bs, "bs"), init(np.zeros(w.shape[0], np.int32), "bz")
        nodes = [
            helper.make_node("QuantizeLinear", [x, sx_n, zx_n], [p + "xq"]),
            helper.make_node("DequantizeLinear", [p + "xq", sx_n, zx_n], [p + "xd"]),
            helper.make_node("DequantizeLinear", [wq_n, ws_n, wz_n], [p + "wd"], axis=0),
            helper.make_node("DequantizeLinear", [bq_n, bs_n, bz_n], [p + "bd"], axis=0),
            helper.make_node("Conv", [p + "xd", p + "wd", p + "bd"], [p + "yf"], **at),
            helper.make_node("QuantizeLinear", [p + "yf", sy_n, zy_n], [p + "yq"]),
            helper.make_node("DequantizeLinear", [p + "yq", sy_n, zy_n], [y]),
        ]
        at_index = list(g.node).index(n)
        g.node.remove(n)
        for k, node in enumerate(nodes):
            g.node.insert(at_index + k, node)
    products = classifiers(g, const)
    for n in products:
        a = n.input[0]
        w = const[n.input[1]].astype(np.float32)
        sa, za = activation_params(ranges, a)
        ws = np.maximum(np.abs(w).max(axis=0) / 127.0, 1e-12).astype(np.float32)  # per class
        wq = np.clip(np.round(w / ws[None, :]), -128, 127).astype(np.int8)
        p = n.output[0] + "_int8_"
        for array, suffix in ((np.array(sa), "sa"), (np.array(za), "za"), (wq, "wq"), (ws, "ws"),
                              (np.zeros(w.shape[1], np.int8), "wz")):
            g.initializer.append(numpy_helper.from_array(array, p + suffix))
        nodes = [
            helper.make_node("QuantizeLinear", [a, p + "sa", p + "za"], [p + "aq"]),
            helper.make_node("DequantizeLinear", [p + "aq", p + "sa", p + "za"], [p + "ad"]),
            helper.make_node("DequantizeLinear", [p + "wq", p + "ws", p + "wz"], [p + "wd"], axis=1),
            helper.make_node("MatMul", [p + "ad", p + "wd"], [n.output[0]]),
        ]
        at_index = list(g.node).index(n)
        g.node.remove(n)
        for k, node in enumerate(nodes):
            g.node.insert(at_index + k, node)
    drop_unused_initializers(g)
    save(model, dst)
    return f"{len(convs)} convolutions and {len(products)} classifier in 8 bits"


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "probe":
            summary = probe(argv[2], argv[3])
        elif len(argv) == 5 and argv[1] == "quantize":
            summary = quantize(argv[2], argv[3], argv[4])
        else:
            print("usage: quantize_recogniser.py probe FUSED.onnx PROBE.onnx\n"
                  "       quantize_recogniser.py quantize FUSED.onnx RANGES.json OUTPUT.onnx", file=sys.stderr)
            return 1
    except Exception as e:  # noqa: BLE001 - one line for the build log
        print(f"quantize_recogniser: {e}", file=sys.stderr)
        return 1
    print(f"quantize_recogniser: {summary} -> {argv[-1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
