#!/usr/bin/python3
"""Writes small ONNX networks whose outputs are fixed, for the tests of the module's decoding:

  parking_oracle.onnx   input "images" [1, 3, 640, 640]; output [1, n, 85] (YOLOv6 layout) with
                        the rows of ROWS below, whatever the picture
  bad_layout.onnx       the same input; output [1, 4], a layout no detector reads
  scrfd_oracle.onnx     input [1, 3, 640, 640]; nine outputs in the SCRFD layout holding FACES
                        below, each [1, n, k], in an order that is not the strides' order
  scrfd_oracle_2d.onnx  the same with outputs [n, k] in another order

  make_oracle_nets.py OUTPUT_FOLDER

Each network averages its input to one value per channel and runs a 1 x 1 convolution with zero
weights whose bias holds the output, so the output does not depend on the picture. Needs the onnx
and numpy Python modules (Debian: python3-onnx, python3-numpy).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CLASSES = 80
# label, centre x, centre y, width, height (input pixels), objectness, class score
ROWS = [
    (2, 50, 200, 40, 30, 0.99, 0.99),
    (5, 150, 200, 60, 40, 0.99, 0.98),
    (7, 250, 200, 50, 50, 0.99, 0.97),
    (3, 52, 202, 40, 30, 0.99, 0.96),   # on the first car, another class: kept
    (2, 54, 200, 40, 30, 0.99, 0.95),   # on the first car, same class: suppressed
    (0, 350, 300, 30, 60, 0.99, 0.94),
    (2, 450, 300, 20, 20, 0.99, 0.93),  # 40 x 40 in the frame: too small to be written
    (2, 10, 300, 40, 40, 0.99, 0.92),   # past the left edge
    (2, 500, 150, 40, 40, 0.99, 0.91),  # up into the grey band above the picture
    (2, 620, 480, 60, 60, 0.99, 0.905), # past the right and the bottom edge
    (2, 100, 400, 40, 40, 0.99, 0.90),
    (5, 200, 400, 40, 40, 0.99, 0.89),
    (7, 300, 400, 40, 40, 0.99, 0.88),  # from here on beyond the ten blocks
    (2, 400, 400, 40, 40, 0.99, 0.87),
    (2, 500, 400, 40, 40, 0.99, 0.86),
    (2, 600, 400, 40, 40, 0.45, 1.00),  # objectness below 0.5
    (2, 600, 300, 40, 40, 0.90, 0.50),  # objectness x class score below 0.5
]


# The faces of the SCRFD oracle, in input pixels: stride, cell row, cell column, anchor, score,
# box (x1, y1, x2, y2) and five landmarks. Distances are written in strides from the anchor centre
# (column x stride, row x stride).
FACES = [
    (8, 31, 15, 0, 0.95, (80, 200, 160, 300), [(100, 230), (140, 230), (120, 250), (105, 275), (135, 275)]),
    # the same face from the cell's other anchor, a little shifted: suppressed
    (8, 31, 15, 1, 0.90, (82, 202, 162, 302), [(100, 230), (140, 230), (120, 250), (105, 275), (135, 275)]),
    (16, 20, 30, 1, 0.85, (416, 240, 544, 400), [(464, 304), (496, 304), (480, 320), (472, 336), (488, 336)]),
    (32, 10, 18, 0, 0.70, (512, 256, 640, 384), [(560, 300), (590, 300), (576, 320), (565, 340), (585, 340)]),
    (32, 3, 3, 0, 0.50, (64, 64, 128, 128), [(96, 96)] * 5),  # below the score threshold
    # reaches past the picture into the padding and beyond the input: clamped
    (8, 59, 79, 0, 0.80, (608, 448, 656, 496), [(648, 488)] * 5),
]
SCRFD_INPUT = 640
SCRFD_STRIDES = (8, 16, 32)


def scrfd_outputs():
    """The nine arrays: for each stride, scores [n, 1], boxes [n, 4], landmarks [n, 10]."""
    arrays = {}
    for s in SCRFD_STRIDES:
        cells = (SCRFD_INPUT // s) ** 2
        arrays[("score", s)] = np.zeros((cells * 2, 1), np.float32)
        arrays[("bbox", s)] = np.zeros((cells * 2, 4), np.float32)
        arrays[("kps", s)] = np.zeros((cells * 2, 10), np.float32)
    for s, row, col, anchor, score, (x1, y1, x2, y2), marks in FACES:
        i = (row * (SCRFD_INPUT // s) + col) * 2 + anchor
        cx, cy = col * s, row * s
        arrays[("score", s)][i, 0] = score
        arrays[("bbox", s)][i] = ((cx - x1) / s, (cy - y1) / s, (x2 - cx) / s, (y2 - cy) / s)
        arrays[("kps", s)][i] = [v for (mx, my) in marks for v in ((mx - cx) / s, (my - cy) / s)]
    return arrays


def multi_output_model(outputs, input_shape):
    """outputs: (name, array, shape) in graph order; each output is its array whatever the input."""
    nodes, inits, infos = [helper.make_node("GlobalAveragePool", ["images"], ["pooled"])], [], []
    for name, values, shape in outputs:
        flat = np.asarray(values, dtype=np.float32).reshape(-1)
        nodes.append(helper.make_node("Conv", ["pooled", name + "_w", name + "_b"], [name + "_fixed"], kernel_shape=[1, 1]))
        nodes.append(helper.make_node("Reshape", [name + "_fixed", name + "_shape"], [name]))
        inits += [numpy_helper.from_array(np.zeros((flat.size, input_shape[1], 1, 1), np.float32), name + "_w"),
                  numpy_helper.from_array(flat, name + "_b"),
                  numpy_helper.from_array(np.asarray(shape, np.int64), name + "_shape")]
        infos.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(shape)))
    graph = helper.make_graph(nodes, "oracle", [helper.make_tensor_value_info("images", TensorProto.FLOAT, input_shape)],
                              infos, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def scrfd_oracle(order, batch_axis):
    arrays = scrfd_outputs()
    outputs = []
    for kind, s in order:
        a = arrays[(kind, s)]
        outputs.append((f"{kind}_{s}", a, ([1] if batch_axis else []) + list(a.shape)))
    return multi_output_model(outputs, [1, 3, SCRFD_INPUT, SCRFD_INPUT])


def fixed_output_model(values, out_shape):
    flat = np.asarray(values, dtype=np.float32).reshape(-1)
    n = flat.size
    nodes = [
        helper.make_node("GlobalAveragePool", ["images"], ["pooled"]),
        helper.make_node("Conv", ["pooled", "w", "b"], ["fixed"], kernel_shape=[1, 1]),
        helper.make_node("Reshape", ["fixed", "shape"], ["output"]),
    ]
    inits = [
        numpy_helper.from_array(np.zeros((n, 3, 1, 1), np.float32), "w"),
        numpy_helper.from_array(flat, "b"),
        numpy_helper.from_array(np.asarray(out_shape, np.int64), "shape"),
    ]
    graph = helper.make_graph(nodes, "oracle",
                              [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, list(out_shape))], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def save(model, path):
    tmp = path + ".part"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rows = np.zeros((len(ROWS), 5 + CLASSES), np.float32)
    for i, (label, cx, cy, w, h, obj, cls) in enumerate(ROWS):
        rows[i, :5] = (cx, cy, w, h, obj)
        rows[i, 5 + label] = cls
    save(fixed_output_model(rows, [1, len(ROWS), 5 + CLASSES]), os.path.join(out, "parking_oracle.onnx"))
    save(fixed_output_model([1, 2, 3, 4], [1, 4]), os.path.join(out, "bad_layout.onnx"))
    # Two orders, neither by stride nor by kind.
    save(scrfd_oracle([("kps", 32), ("score", 16), ("bbox", 8), ("score", 32), ("kps", 8), ("bbox", 16),
                       ("score", 8), ("kps", 16), ("bbox", 32)], True), os.path.join(out, "scrfd_oracle.onnx"))
    save(scrfd_oracle([("bbox", 16), ("score", 32), ("kps", 16), ("bbox", 8), ("score", 8), ("bbox", 32),
                       ("kps", 8), ("score", 16), ("kps", 32)], False), os.path.join(out, "scrfd_oracle_2d.onnx"))
    print("oracle nets written to", out)


if __name__ == "__main__":
    main()
