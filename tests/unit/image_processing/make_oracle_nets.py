#!/usr/bin/python3
"""Writes small ONNX networks whose outputs are fixed, for the tests of the module's decoding:

  parking_oracle.onnx   input "images" [1, 3, 640, 640]; output [1, n, 85] (YOLOv6 layout) with
                        the rows of ROWS below, whatever the picture
  bad_layout.onnx       the same input; output [1, 4], a layout no detector reads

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
    print("oracle nets written to", out)


if __name__ == "__main__":
    main()
