#!/usr/bin/python3
"""Writes the character recogniser with its element-wise chains fused, for a faster run on the
processor. The result computes the same function as the input model (up to float rounding):

  1. hard swish, x * clip(x + 3, 0, 6) / 6 (four operations), becomes x * HardSigmoid(x) (two);
  2. a convolution followed by a multiplication and an addition by scalars (a learnable affine
     step) takes them into its weights and bias;
  3. the same affine step in front of an unpadded 1 x 1 convolution goes into that convolution.

  fuse_recogniser.py INPUT.onnx OUTPUT.onnx

Needs the onnx and numpy Python modules (Debian: python3-onnx, python3-numpy). Exit status 0 with
a one-line summary on success; 1 with the reason otherwise (OUTPUT is then not written).
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


# Helpers shared with quantize_recogniser.py.

def constants(graph):
    """Name -> array of every initializer and Constant node's value."""
    c = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    for n in graph.node:
        if n.op_type == "Constant" and n.attribute and n.attribute[0].name == "value":
            c[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    return c


def attributes(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def drop_unused_initializers(graph):
    used = {i for n in graph.node for i in n.input}
    for i in [i for i in graph.initializer if i.name not in used]:
        graph.initializer.remove(i)


def save(model, dst):
    """Checks the model and writes it whole or not at all."""
    onnx.checker.check_model(model)
    tmp = dst + ".part"
    onnx.save(model, tmp)
    os.replace(tmp, dst)


class Graph:
    def __init__(self, model):
        self.model = model
        self.g = model.graph
        self.const = constants(self.g)

    def consumers(self):
        c = {}
        for n in self.g.node:
            for i in n.input:
                c.setdefault(i, []).append(n)
        for o in self.g.output:
            c.setdefault(o.name, []).append(None)  # a graph output: never fused away
        return c

    def scalar(self, name, value=None):
        a = self.const.get(name)
        if a is None or a.size != 1:
            return None
        v = float(a.ravel()[0])
        if value is not None and abs(v - value) > 1e-6:
            return None
        return v

    def add_initializer(self, array, name):
        array = array.astype(np.float32)
        self.g.initializer.append(numpy_helper.from_array(array, name))
        self.const[name] = array
        return name

    def conv_params(self, conv):
        w = self.const.get(conv.input[1])
        if w is None:
            return None, None
        if len(conv.input) > 2 and conv.input[2]:
            b = self.const.get(conv.input[2])
            if b is None:
                return None, None
        else:
            b = np.zeros(w.shape[0], np.float32)
        return w.astype(np.float32), b.astype(np.float32)


def only(consumers, name, op):
    c = consumers.get(name, [])
    if len(c) != 1 or c[0] is None or c[0].op_type != op:
        return None
    return c[0]


def other_input(node, name):
    rest = [i for i in node.input if i != name]
    return rest[0] if len(rest) == 1 else None


def fuse_hard_swish(gr):
    g, count = gr.g, 0
    cons = gr.consumers()
    for add in list(g.node):
        if add.op_type != "Add" or len(add.input) != 2:
            continue
        three = [j for j in range(2) if gr.scalar(add.input[j], 3.0) is not None]
        if not three:
            continue
        x = add.input[1 - three[0]]
        clip = only(cons, add.output[0], "Clip")
        if clip is None or len(clip.input) != 1:
            continue
        at = attributes(clip)
        if abs(at.get("min", 1.0)) > 1e-6 or abs(at.get("max", 0.0) - 6.0) > 1e-6:
            continue
        mul = only(cons, clip.output[0], "Mul")
        if mul is None or sorted(mul.input) != sorted([x, clip.output[0]]):
            continue
        div = only(cons, mul.output[0], "Div")
        if div is None or div.input[0] != mul.output[0] or gr.scalar(div.input[1], 6.0) is None:
            continue
        gate = clip.output[0] + "_hard_sigmoid"
        at_index = list(g.node).index(add)
        for n in (add, clip, mul, div):
            g.node.remove(n)
        g.node.insert(at_index, helper.make_node("Mul", [x, gate], [div.output[0]]))
        g.node.insert(at_index, helper.make_node("HardSigmoid", [x], [gate], alpha=1.0 / 6.0, beta=0.5))
        count += 1
    return count


def affine_after(gr, cons, name):
    """The Mul(scalar) [-> Add(scalar)] that alone consumes `name`: (mul, add or None, s, t)."""
    mul = only(cons, name, "Mul")
    if mul is None:
        return None
    s = gr.scalar(other_input(mul, name) or "")
    if s is None:
        return None
    add, t = only(cons, mul.output[0], "Add"), 0.0
    if add is not None:
        t = gr.scalar(other_input(add, mul.output[0]) or "")
        if t is None:
            add, t = None, 0.0
    return mul, add, s, t


def fold_affine_into_conv(gr):
    g, count = gr.g, 0
    cons = gr.consumers()
    for conv in list(g.node):
        if conv.op_type != "Conv":
            continue
        found = affine_after(gr, cons, conv.output[0])
        if found is None:
            continue
        mul, add, s, t = found
        w, b = gr.conv_params(conv)
        if w is None:
            continue
        last = add if add is not None else mul
        x = conv.input[0]
        wn = gr.add_initializer(w * s, conv.output[0] + "_w_affine")
        bn = gr.add_initializer(b * s + t, conv.output[0] + "_b_affine")
        conv.ClearField("input")
        conv.input.extend([x, wn, bn])
        conv.output[0] = last.output[0]
        g.node.remove(mul)
        if add is not None:
            g.node.remove(add)
        cons = gr.consumers()
        count += 1
    return count


def fold_affine_into_next_pointwise(gr):
    g, count = gr.g, 0
    cons = gr.consumers()
    for mul in list(g.node):
        if mul.op_type != "Mul" or len(mul.input) != 2:
            continue
        scalars = [j for j in range(2) if gr.scalar(mul.input[j]) is not None]
        if len(scalars) != 1:
            continue
        x = mul.input[1 - scalars[0]]
        s = gr.scalar(mul.input[scalars[0]])
        add = only(cons, mul.output[0], "Add")
        if add is None:
            continue
        t = gr.scalar(other_input(add, mul.output[0]) or "")
        if t is None:
            continue
        conv = only(cons, add.output[0], "Conv")
        if conv is None or conv.input[0] != add.output[0]:
            continue
        at = attributes(conv)
        auto_pad = at.get("auto_pad", b"NOTSET")
        if isinstance(auto_pad, bytes):
            auto_pad = auto_pad.decode()
        if list(at.get("kernel_shape", [])) != [1, 1] or at.get("group", 1) != 1 or auto_pad != "NOTSET":
            continue
        if any(p != 0 for p in at.get("pads", [0, 0, 0, 0])):
            continue
        w, b = gr.conv_params(conv)
        if w is None:
            continue
        wn = gr.add_initializer(w * s, conv.output[0] + "_w_in_affine")
        bn = gr.add_initializer(b + t * w.reshape(w.shape[0], -1).sum(axis=1), conv.output[0] + "_b_in_affine")
        conv.ClearField("input")
        conv.input.extend([x, wn, bn])
        g.node.remove(mul)
        g.node.remove(add)
        cons = gr.consumers()
        count += 1
    return count


def drop_unused(gr):
    g = gr.g
    while True:
        used = {i for n in g.node for i in n.input} | {o.name for o in g.output}
        dead = [n for n in g.node if n.op_type == "Constant" and n.output[0] not in used]
        if not dead:
            break
        for n in dead:
            g.node.remove(n)
    drop_unused_initializers(g)


def main(argv):
    if len(argv) != 3:
        print("usage: fuse_recogniser.py INPUT.onnx OUTPUT.onnx", file=sys.stderr)
        return 1
    src, dst = argv[1], argv[2]
    try:
        model = onnx.load(src)
        gr = Graph(model)
        swish = fuse_hard_swish(gr)
        after = fold_affine_into_conv(gr)
        before = fold_affine_into_next_pointwise(gr)
        drop_unused(gr)
        save(model, dst)
    except Exception as e:  # noqa: BLE001 - one line for the build log
        print(f"fuse_recogniser: {src}: {e}", file=sys.stderr)
        return 1
    print(f"fuse_recogniser: {swish} hard swish chains, {after} affine steps into their convolution, "
          f"{before} into the next 1x1 convolution -> {dst}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
