#!/usr/bin/env python3
"""Writes a learned image enlarger (a Keras layers model saved by TensorFlow.js) as ONNX, for grey images.

Usage: convert_upscaler.py MODEL.json OUT.onnx
       convert_upscaler.py --check MODEL.json OUT.onnx   (also compares a numpy forward pass of
                                                          the Keras model with one of the ONNX graph)

MODEL.json is a TensorFlow.js layers model (its weights file named in its manifest, beside it) of
the residual-dense (RDN) or residual-in-residual (RRDB) enlargers: Conv2D, ReLU, Concatenate,
Add, nearest UpSampling2D, and the RRDB's MultiplyBeta and PixelShuffle layers. The RDN nets take
and give RGB in 0..255, the RRDB ones in 0..1.

The ONNX graph takes `image` [1, 1, H, W] (grey, 0..255) and gives `enlarged` [1, 1, kH, kW]
(grey, 0..255, not clipped), k being the net's scale. A grey image is the RGB one with three equal
channels, so the first convolution's kernels are summed over their input channels, and the last
one's three outputs are mixed into one with the luma weights: the graph is the RGB net's exact
function on grey pictures. The RRDB nets' 0..1 range is folded in the same way.
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "image_processing", "tools"))
from convert_centernet import load_weights  # noqa: E402

OPSET = 11
LUMA = np.array([0.299, 0.587, 0.114], np.float32)


def layers_of(model_json):
    config = model_json["modelTopology"]["model_config"]["config"]
    layers = config["layers"]
    inputs = [i[0] for i in config["input_layers"]]
    outputs = [o[0] for o in config["output_layers"]]
    if len(inputs) != 1 or len(outputs) != 1:
        raise ValueError("expected one input and one output layer")
    return layers, inputs[0], outputs[0]


def sources(layer):
    nodes = layer.get("inbound_nodes") or []
    return [n[0] for n in nodes[0]] if nodes else []


def value_scale(model_json):
    """The net's input (and output) value for white: 255 for RDN nets, 1 for RRDB ones."""
    classes = {l["class_name"] for l in layers_of(model_json)[0]}
    return 1.0 if ("MultiplyBeta" in classes or any(c.startswith("PixelShuffle") for c in classes)) else 255.0


def scale_of(model_json):
    k = 1
    for l in layers_of(model_json)[0]:
        c = l["config"]
        if l["class_name"] == "UpSampling2D":
            k *= int(c["size"][0])
        elif l["class_name"].startswith("PixelShuffle"):
            k *= int(c.get("scale", 2))
    return k


def conv_kernels(layers, weights, first, last):
    """Each Conv2D's (kernel [kh, kw, in, out], bias), the first folded for grey input and the last
    mixed to one grey output."""
    out = {}
    for l in layers:
        if l["class_name"] != "Conv2D":
            continue
        name = l["config"]["name"]
        kernel = weights[name + "/kernel"].astype(np.float32)
        bias = weights[name + "/bias"].astype(np.float32) if l["config"].get("use_bias", True) else \
            np.zeros(kernel.shape[3], np.float32)
        if name in first:
            kernel = kernel.sum(axis=2, keepdims=True)
        if name == last:
            kernel = np.tensordot(kernel, LUMA, axes=([3], [0]))[..., None].astype(np.float32)
            bias = np.array([float(bias @ LUMA)], np.float32)
        out[name] = (kernel, bias)
    return out


def grey_ends(layers, input_name, output_name):
    """The convolutions reading the input directly, and the last layer (a convolution)."""
    first = {l["config"]["name"] for l in layers if l["class_name"] == "Conv2D" and input_name in sources(l)}
    last = next(l for l in layers if l["name"] == output_name)
    if last["class_name"] != "Conv2D":
        raise ValueError(f"{output_name}: the last layer must be a convolution")
    for l in layers:
        if input_name in sources(l) and l["config"]["name"] not in first:
            raise ValueError(f"{l['name']}: only convolutions may read the input")
    return first, output_name


def convert(model_json, weights):
    layers, input_name, output_name = layers_of(model_json)
    first, last = grey_ends(layers, input_name, output_name)
    kernels = conv_kernels(layers, weights, first, last)
    white = value_scale(model_json)
    nodes, inits = [], []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array, np.float32).reshape(np.shape(array) or [1]), name))
        return name

    def act(x, name, activation):
        if activation in (None, "linear"):
            return x
        if activation != "relu":
            raise ValueError(f"{name}: unsupported activation {activation}")
        nodes.append(helper.make_node("Relu", [x], [name + "/relu"]))
        return name + "/relu"

    tensor = {}
    x = "image"
    if white != 255.0:
        nodes.append(helper.make_node("Mul", [x, const("in_scale", [white / 255.0])], ["image_scaled"]))
        x = "image_scaled"
    tensor[input_name] = x
    for l in layers:
        cls, c, name = l["class_name"], l["config"], l["name"]
        ins = [tensor[s] for s in sources(l)]
        if cls == "InputLayer":
            continue
        if cls == "Conv2D":
            kernel, bias = kernels[c["name"]]
            kh, kw = kernel.shape[:2]
            if list(c.get("strides", [1, 1])) != [1, 1] or list(c.get("dilation_rate", [1, 1])) != [1, 1] \
                    or c.get("groups", 1) != 1:
                raise ValueError(f"{name}: only plain stride-1 convolutions are converted")
            if c["padding"] == "same":
                pads = [(kh - 1) // 2, (kw - 1) // 2, kh // 2, kw // 2]
            elif kh == 1 and kw == 1:
                pads = [0, 0, 0, 0]
            else:
                raise ValueError(f"{name}: valid padding of a {kh}x{kw} kernel")
            w = const(name + "/W", kernel.transpose(3, 2, 0, 1))
            b = const(name + "/B", bias)
            nodes.append(helper.make_node("Conv", [ins[0], w, b], [name], kernel_shape=[kh, kw], pads=pads))
            y = act(name, name, c.get("activation"))
        elif cls == "Activation":
            y = act(ins[0], name, c["activation"])
        elif cls == "Concatenate":
            if c.get("axis", -1) not in (3, -1):
                raise ValueError(f"{name}: concatenation over axis {c.get('axis')}")
            nodes.append(helper.make_node("Concat", ins, [name], axis=1))
            y = name
        elif cls == "Add":
            y = ins[0]
            for i, other in enumerate(ins[1:]):
                out = name if i == len(ins) - 2 else f"{name}/{i}"
                nodes.append(helper.make_node("Add", [y, other], [out]))
                y = out
        elif cls == "MultiplyBeta":
            nodes.append(helper.make_node("Mul", [ins[0], const(name + "/beta", [c.get("beta", 0.2)])], [name]))
            y = name
        elif cls.startswith("PixelShuffle"):
            nodes.append(helper.make_node("DepthToSpace", ins, [name], blocksize=int(c.get("scale", 2)), mode="DCR"))
            y = name
        elif cls == "UpSampling2D":
            if c.get("interpolation", "nearest") != "nearest":
                raise ValueError(f"{name}: {c['interpolation']} upsampling")
            sh, sw = c["size"]
            nodes.append(helper.make_node("Resize", [ins[0], const(name + "/roi", []), const(name + "/scales", [1, 1, sh, sw])],
                                          [name], mode="nearest", coordinate_transformation_mode="asymmetric",
                                          nearest_mode="floor"))
            y = name
        else:
            raise ValueError(f"{name}: unsupported layer {cls}")
        tensor[name] = y
    out = tensor[output_name]
    if white != 255.0:
        nodes.append(helper.make_node("Mul", [out, const("out_scale", [255.0 / white])], ["enlarged"]))
    else:
        nodes.append(helper.make_node("Identity", [out], ["enlarged"]))
    graph = helper.make_graph(nodes, "upscaler",
                              [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 1, "height", "width"])],
                              [helper.make_tensor_value_info("enlarged", TensorProto.FLOAT, [1, 1, "out_height", "out_width"])],
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zelmor")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


# --- numpy forward passes, to check the conversion ----------------------------------------------

def np_conv(x, kernel, bias, pads):
    """x [C, H, W], kernel [kh, kw, in, out] -> [out, H', W']."""
    kh, kw, _, co = kernel.shape
    x = np.pad(x, ((0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    h, w = x.shape[1] - kh + 1, x.shape[2] - kw + 1
    out = np.broadcast_to(bias[:, None, None], (co, h, w)).astype(np.float64).copy()
    for i in range(kh):
        for j in range(kw):
            out += np.tensordot(kernel[i, j].T, x[:, i:i + h, j:j + w], axes=([1], [0]))
    return out


def np_depth_to_space(x, s):
    """TensorFlow's depth_to_space (ONNX DepthToSpace, DCR) on [C, H, W]: the output channel runs
    fastest within each s x s block."""
    ch, h, w = x.shape
    return x.reshape(s, s, ch // (s * s), h, w).transpose(2, 3, 0, 4, 1).reshape(ch // (s * s), h * s, w * s)


def keras_forward(model_json, weights, rgb):
    """The Keras net on an RGB image [3, H, W] in its own value range, as it was trained."""
    layers, input_name, output_name = layers_of(model_json)
    t = {input_name: rgb.astype(np.float64)}
    for l in layers:
        cls, c, name = l["class_name"], l["config"], l["name"]
        ins = [t[s] for s in sources(l)]
        if cls == "InputLayer":
            continue
        if cls == "Conv2D":
            k = weights[c["name"] + "/kernel"]
            kh, kw = k.shape[:2]
            pads = [(kh - 1) // 2, (kw - 1) // 2, kh // 2, kw // 2] if c["padding"] == "same" else [0, 0, 0, 0]
            y = np_conv(ins[0], k, weights[c["name"] + "/bias"], pads)
            if c.get("activation") == "relu":
                y = np.maximum(y, 0)
        elif cls == "Activation":
            y = np.maximum(ins[0], 0)
        elif cls == "Concatenate":
            y = np.concatenate(ins, axis=0)
        elif cls == "Add":
            y = sum(ins)
        elif cls == "MultiplyBeta":
            y = ins[0] * c.get("beta", 0.2)
        elif cls.startswith("PixelShuffle"):
            y = np_depth_to_space(ins[0], int(c.get("scale", 2)))
        elif cls == "UpSampling2D":
            y = ins[0].repeat(c["size"][0], axis=1).repeat(c["size"][1], axis=2)
        t[name] = y
    return t[output_name]


def onnx_forward(model, grey):
    """The ONNX graph's function by its own nodes, on a grey image [H, W] in 0..255."""
    init = {i.name: numpy_helper.to_array(i).astype(np.float64) for i in model.graph.initializer}
    t = {"image": grey[None].astype(np.float64)}
    for n in model.graph.node:
        a = {x.name: helper.get_attribute_value(x) for x in n.attribute}
        ins = [t[i] if i in t else init[i] for i in n.input]
        if n.op_type == "Conv":
            k = ins[1].transpose(2, 3, 1, 0)
            y = np_conv(ins[0], k, ins[2], list(a["pads"]))
        elif n.op_type == "Relu":
            y = np.maximum(ins[0], 0)
        elif n.op_type == "Concat":
            y = np.concatenate(ins, axis=0)
        elif n.op_type == "Add":
            y = ins[0] + ins[1]
        elif n.op_type == "Mul":
            y = ins[0] * ins[1].reshape(-1)[0]
        elif n.op_type == "Identity":
            y = ins[0]
        elif n.op_type == "Resize":
            s = ins[2]
            y = ins[0].repeat(int(s[2]), axis=1).repeat(int(s[3]), axis=2)
        elif n.op_type == "DepthToSpace":
            y = np_depth_to_space(ins[0], a["blocksize"])
        else:
            raise ValueError(n.op_type)
        t[n.output[0]] = y
    return t["enlarged"][0]


def check(model_json, weights, model):
    """The ONNX graph on a small grey test card against the Keras net on the same card in RGB."""
    rng = np.random.default_rng(1)
    grey = np.clip(np.kron(rng.integers(0, 2, (3, 4)) * 200 + 30, np.ones((4, 4))) + rng.normal(0, 8, (12, 16)), 0, 255)
    white = value_scale(model_json)
    rgb = np.repeat(grey[None], 3, axis=0) * (white / 255.0)
    want = np.tensordot(LUMA, keras_forward(model_json, weights, rgb), axes=([0], [0])) * (255.0 / white)
    got = onnx_forward(model, grey)
    k = scale_of(model_json)
    if got.shape != (12 * k, 16 * k):
        raise SystemExit(f"check: output {got.shape}, expected {(12 * k, 16 * k)}")
    err = float(np.abs(got - want).max())
    # The net enlarges: its output looks like the card repeated k times (a loose bound on the mean).
    coarse = float(np.abs(got - grey.repeat(k, 0).repeat(k, 1)).mean())
    print(f"check: x{k}, max |onnx - keras| = {err:.2e}, mean |out - nearest| = {coarse:.1f} grey levels")
    if err > 1e-2 or coarse > 40:
        raise SystemExit("check failed")


def main(argv):
    checking = "--check" in argv
    args = [a for a in argv if a != "--check"]
    if len(args) != 2:
        raise SystemExit(__doc__)
    model_json = json.load(open(args[0]))
    if model_json.get("format") != "layers-model":
        raise SystemExit(f"{args[0]}: not a TensorFlow.js layers model")
    weights = load_weights(model_json, os.path.dirname(os.path.abspath(args[0])))
    model = convert(model_json, weights)
    if checking:
        check(model_json, weights, model)
    tmp = args[1] + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, args[1])


if __name__ == "__main__":
    main(sys.argv[1:])
