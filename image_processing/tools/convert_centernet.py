#!/usr/bin/env python3
"""Writes the default person and vehicle detector (MobileNetV3 CenterNet, COCO-80) as ONNX.

Usage: convert_centernet.py MODEL.json OUT.onnx [SIZE]

MODEL.json is a TensorFlow.js graph model (its weights file named in its manifest, beside it,
float16-quantized). The ONNX graph takes `images` [1, 3, SIZE, SIZE] (RGB, 0..255, no
normalisation) and gives `keypoints` [1, 80, SIZE/4, SIZE/4] (class heatmaps after the sigmoid)
and `wh` [1, 4, SIZE/4, SIZE/4] (left, top, right and bottom distances in input pixels). The
graph's own decoding (top-k, gather) is left out: the reader decodes the two maps itself.

Every operation is written in a form that OpenCV 4.6's ONNX importer accepts as well as ONNX
Runtime: NCHW throughout, explicit convolution pads, Relu6 as 6 * HardSigmoid, scalar constants
as shape [1], the squeeze-excite means as GlobalAveragePool and the upsampling as opset-11 Resize
with scales.
"""

import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
NATIVE_SIZE = 512  # the graph's own input size; its baked resize sizes are relative to it
OUTPUTS = {"tower_0/keypoints": "keypoints", "tower_0/wh": "wh"}
INPUT = "tower_0/images"


def load_weights(model_json, topology_dir):
    """The manifest's tensors by name, float16 unpacked to float32."""
    values = {}
    for group in model_json["weightsManifest"]:
        raw = b"".join(open(os.path.join(topology_dir, p), "rb").read() for p in group["paths"])
        offset = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            quant = (w.get("quantization") or {}).get("dtype")
            if quant == "float16":
                a = np.frombuffer(raw, np.float16, count, offset).astype(np.float32)
                offset += 2 * count
            elif quant is not None:
                raise ValueError(f"{w['name']}: unsupported quantization {quant}")
            elif w["dtype"] == "int32":
                a = np.frombuffer(raw, np.int32, count, offset).copy()
                offset += 4 * count
            elif w["dtype"] == "float32":
                a = np.frombuffer(raw, np.float32, count, offset).copy()
                offset += 4 * count
            else:
                raise ValueError(f"{w['name']}: unsupported dtype {w['dtype']}")
            values[w["name"]] = a.reshape(w["shape"])
        if offset != len(raw):
            raise ValueError(f"weights: {len(raw)} bytes, manifest describes {offset}")
    return values


def text(attr):
    return base64.b64decode(attr["s"]).decode()


def ints(attr):
    return [int(i) for i in attr["list"].get("i", [])]


def same_pads(size, kernel, stride, dilation=1):
    """TensorFlow's SAME: the extra row or column of an odd total goes at the end."""
    out = -(-size // stride)
    total = max((out - 1) * stride + (kernel - 1) * dilation + 1 - size, 0)
    return total // 2, total - total // 2, out


class Converter:
    def __init__(self, model_json, weights, size):
        self.nodes = {n["name"]: n for n in model_json["modelTopology"]["node"]}
        self.weights = weights
        self.size = size
        self.onnx_nodes = []
        self.initializers = []
        self.spatial = {}   # tensor -> (height, width) at the converted size
        self.stride = {}    # tensor -> input pixels per cell, to scale the baked resize sizes
        self.done = {}      # TF tensor name -> ONNX tensor name
        self.consts = set()

    # --- helpers ---------------------------------------------------------------------------
    def const(self, name, array):
        array = np.asarray(array)
        if array.ndim == 0:
            array = array.reshape([1])
        if name not in self.consts:
            self.initializers.append(numpy_helper.from_array(array, name))
            self.consts.add(name)
        return name

    def emit(self, op, inputs, output, **attrs):
        self.onnx_nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    def weight(self, name):
        if name not in self.weights:
            raise ValueError(f"{name}: no weights")
        return self.weights[name]

    # --- graph walk ------------------------------------------------------------------------
    def tensor(self, tf_name):
        """The ONNX tensor for a TF tensor, converting what it depends on first."""
        base = tf_name.split(":")[0]
        if base in self.done:
            return self.done[base]
        # Iterative post-order walk: the backbone is deep enough to matter for recursion.
        stack = [base]
        while stack:
            name = stack[-1]
            if name in self.done:
                stack.pop()
                continue
            node = self.nodes[name]
            pending = [i.split(":")[0] for i in node.get("input", [])
                       if i.split(":")[0] not in self.done and self.nodes[i.split(":")[0]]["op"] != "Const"]
            if pending:
                stack.extend(pending)
                continue
            self.done[name] = self.convert(node)
            stack.pop()
        return self.done[base]

    def convert(self, node):
        op = node["op"]
        name = node["name"]
        ins = node.get("input", [])
        if op == "Placeholder":
            self.spatial[name] = (self.size, self.size)
            self.stride[name] = 1
            return "images"
        if op in ("_FusedConv2D", "Conv2D", "FusedDepthwiseConv2dNative", "DepthwiseConv2dNative"):
            return self.convolution(node)
        if op == "Identity":
            return self.pass_through(name, ins[0])
        if op in ("Add", "Mul", "Sub"):
            return self.binary(node)
        if op == "Relu":
            return self.unary(name, ins[0], "Relu")
        if op == "Sigmoid":
            return self.unary(name, ins[0], "Sigmoid")
        if op == "Relu6":
            x = self.tensor(ins[0])
            hs = self.emit("HardSigmoid", [x], name + "/hard_sigmoid", alpha=1.0 / 6.0, beta=0.0)
            self.inherit(name + "/hard_sigmoid", ins[0])
            out = self.emit("Mul", [hs, self.const(name + "/six", np.float32(6.0))], name)
            self.inherit(name, ins[0])
            return out
        if op == "Mean":
            axes = sorted(int(a) for a in np.ravel(self.weight(ins[1])))
            if axes != [1, 2] or not node["attr"].get("keep_dims", {}).get("b", False):
                raise ValueError(f"{name}: only a kept mean over height and width is supported")
            out = self.emit("GlobalAveragePool", [self.tensor(ins[0])], name)
            self.spatial[name] = (1, 1)
            self.stride[name] = None
            return out
        if op == "ConcatV2":
            axis = int(np.ravel(self.weight(ins[-1]))[0])
            if axis not in (3, -1):
                raise ValueError(f"{name}: concatenation on axis {axis} is not on channels")
            out = self.emit("Concat", [self.tensor(i) for i in ins[:-1]], name, axis=1)
            self.inherit(name, ins[0])
            return out
        if op == "ResizeBilinear":
            attr = node.get("attr", {})
            if attr.get("align_corners", {}).get("b") or attr.get("half_pixel_centers", {}).get("b"):
                raise ValueError(f"{name}: only the plain (asymmetric) resize is supported")
            src = ins[0].split(":")[0]
            baked = np.ravel(self.weight(ins[1]))
            native = NATIVE_SIZE // self.stride[src]
            if baked[0] % native or baked[1] % native or baked[0] != baked[1]:
                raise ValueError(f"{name}: resize to {baked} from {native} is not a whole factor")
            factor = int(baked[0] // native)
            roi = self.const(name + "/roi", np.zeros([0], np.float32))
            scales = self.const(name + "/scales", np.array([1, 1, factor, factor], np.float32))
            out = self.emit("Resize", [self.tensor(ins[0]), roi, scales], name, mode="linear",
                            coordinate_transformation_mode="asymmetric")
            h, w = self.spatial[src]
            self.spatial[name] = (h * factor, w * factor)
            self.stride[name] = self.stride[src] // factor
            return out
        raise ValueError(f"{name}: operation {op} is not supported")

    def inherit(self, name, tf_input):
        src = tf_input.split(":")[0]
        src = src if src in self.spatial else None
        self.spatial[name] = self.spatial[src] if src else (1, 1)
        self.stride[name] = self.stride[src] if src else None

    def pass_through(self, name, tf_input):
        self.inherit(name, tf_input)
        return self.tensor(tf_input)

    def unary(self, name, tf_input, op):
        out = self.emit(op, [self.tensor(tf_input)], name)
        self.inherit(name, tf_input)
        return out

    def binary(self, node):
        name = node["name"]
        a, b = node["input"]
        names = []
        shaped = None
        for i in (a, b):
            base = i.split(":")[0]
            if self.nodes[base]["op"] == "Const":
                value = self.weight(base)
                if value.size != 1:
                    raise ValueError(f"{name}: only scalar constants are supported")
                names.append(self.const(base, value.astype(np.float32).reshape([1])))
            else:
                names.append(self.tensor(i))
                # The larger spatial operand sets the result's shape (squeeze-excite broadcasts).
                if shaped is None or self.spatial[base] > self.spatial[shaped]:
                    shaped = base
        if shaped is None:
            raise ValueError(f"{name}: both operands are constants")
        out = self.emit(node["op"], names, name)
        self.inherit(name, shaped)
        return out

    def convolution(self, node):
        name = node["name"]
        op = node["op"]
        attr = node["attr"]
        ins = node["input"]
        if text(attr.get("data_format", {"s": base64.b64encode(b"NHWC").decode()})) != "NHWC":
            raise ValueError(f"{name}: only NHWC is supported")
        strides = ints(attr["strides"])
        dilations = ints(attr["dilations"]) if "dilations" in attr else [1, 1, 1, 1]
        if strides[0] != 1 or strides[3] != 1 or any(d != 1 for d in dilations):
            raise ValueError(f"{name}: unsupported strides {strides} or dilations {dilations}")
        w = self.weight(ins[1].split(":")[0])
        kh, kw = w.shape[0], w.shape[1]
        depthwise = "Depthwise" in op
        if depthwise:
            # [kh, kw, C, multiplier] -> [C * multiplier, 1, kh, kw], one group per input channel
            channels, mult = w.shape[2], w.shape[3]
            kernel = w.transpose(2, 3, 0, 1).reshape(channels * mult, 1, kh, kw)
            group = channels
        else:
            kernel = w.transpose(3, 2, 0, 1)  # HWIO -> OIHW
            group = 1
        fused = [text({"s": s}) for s in attr.get("fused_ops", {}).get("list", {}).get("s", [])]
        if op in ("_FusedConv2D", "FusedDepthwiseConv2dNative"):
            if not fused or fused[0] != "BiasAdd" or any(f != "Relu" for f in fused[1:]) or len(fused) > 2:
                raise ValueError(f"{name}: unsupported fused operations {fused}")
        elif fused:
            raise ValueError(f"{name}: unexpected fused operations {fused}")
        src = ins[0].split(":")[0]
        h, w_in = self.spatial[src]
        padding = text(attr["padding"])
        if padding == "SAME":
            top, bottom, oh = same_pads(h, kh, strides[1])
            left, right, ow = same_pads(w_in, kw, strides[2])
        elif padding == "VALID":
            top = bottom = left = right = 0
            oh = (h - kh) // strides[1] + 1
            ow = (w_in - kw) // strides[2] + 1
        else:
            raise ValueError(f"{name}: unsupported padding {padding}")
        inputs = [self.tensor(ins[0]), self.const(name + "/kernel", kernel.astype(np.float32))]
        if fused:
            bias = self.weight(ins[2].split(":")[0]).astype(np.float32).reshape([-1])
            inputs.append(self.const(name + "/bias", bias))
        relu = len(fused) == 2
        conv_out = name + "/conv" if relu else name
        self.emit("Conv", inputs, conv_out, kernel_shape=[kh, kw], strides=strides[1:3],
                  pads=[top, left, bottom, right], group=group, dilations=[1, 1])
        if relu:
            self.emit("Relu", [conv_out], name)
        self.spatial[name] = (oh, ow)
        stride_in = self.stride[src]
        self.stride[name] = stride_in * strides[1] if stride_in else None
        return name


def convert(json_path, out_path, size):
    if size % 32:
        raise ValueError(f"size {size}: must be a multiple of 32")
    model_json = json.load(open(json_path))
    weights = load_weights(model_json, os.path.dirname(os.path.abspath(json_path)))
    conv = Converter(model_json, weights, size)
    for tf_name in OUTPUTS:
        if tf_name not in conv.nodes:
            raise ValueError(f"{tf_name}: not in the graph")
        conv.tensor(tf_name)
    # Name the two outputs: an Identity from the converted tensor keeps internal names intact.
    outputs = []
    for tf_name, onnx_name in OUTPUTS.items():
        conv.emit("Identity", [conv.done[tf_name]], onnx_name)
        channels = 80 if onnx_name == "keypoints" else 4
        h, w = conv.spatial[tf_name]
        outputs.append(helper.make_tensor_value_info(onnx_name, TensorProto.FLOAT, [1, channels, h, w]))
    graph = helper.make_graph(
        conv.onnx_nodes, "centernet",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        outputs, conv.initializers)
    model = helper.make_model(graph, producer_name="zelmor-convert-centernet",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    for vi in inferred.graph.output:
        dims = [d.dim_value for d in vi.type.tensor_type.shape.dim]
        want = [1, 80 if vi.name == "keypoints" else 4, size // 4, size // 4]
        if dims != want:
            raise ValueError(f"{vi.name}: shape {dims}, expected {want}")
    tmp = out_path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, out_path)


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    size = int(argv[3]) if len(argv) == 4 else 320
    try:
        convert(argv[1], argv[2], size)
    except (OSError, ValueError, KeyError, onnx.checker.ValidationError) as e:
        print(f"convert_centernet: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
