#!/usr/bin/python3
"""Writes small ONNX plate detectors whose outputs are fixed, for the tests of the advanced module:

  plates_rows.onnx   input [1, 3, 640, 640]; output [1, n, 7] (YOLO rows, two classes) holding ROWS
  plates_nms.onnx    the same input; output [n, 7] (suppression built in) holding NMS_ROWS
  nine_plates.onnx   YOLO rows: nine plates, best first
  no_plates.onnx     YOLO rows: every score below the threshold
  bad_layout.onnx    output [1, 4], a layout no detector reads

  make_plate_nets.py OUTPUT_FOLDER

Each network averages its input and runs a 1 x 1 convolution with zero weights whose bias holds
the output, so the output does not depend on the picture (python3-onnx, python3-numpy).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# centre x, centre y, width, height (input pixels), objectness, class 0, class 1
GRID = [(60 + (i % 4) * 160, 200 + (i // 4) * 100, 80, 40, 1.0, 0.95 - 0.02 * i, 0.0) for i in range(12)]
ROWS = GRID + [
    (62, 201, 80, 40, 1.0, 0.0, 0.94),   # on the first plate, of the other class: suppressed
    (600, 480, 60, 30, 0.9, 0.2, 0.1),   # 0.9 x 0.2 below the threshold
]
# batch, x1, y1, x2, y2, class, score (input pixels), in no order of score
NMS_ROWS = [
    (0, 100, 200, 200, 240, 0, 0.60),
    (0, 300, 200, 420, 250, 0, 0.90),
    (0, 10, 150, 50, 170, 0, 0.10),      # below the threshold
    (0, 500, 300, 600, 340, 0, 0.75),
]
NINE = [(60 + (i % 3) * 200, 200 + (i // 3) * 100, 100, 50, 1.0, 0.99 - 0.05 * i) for i in range(9)]
NONE = [(100, 300, 80, 40, 1.0, 0.2), (300, 300, 80, 40, 0.25, 0.9), (500, 300, 80, 40, 0.1, 0.1)]


def fixed_output_model(values, out_shape):
    flat = np.asarray(values, dtype=np.float32).reshape(-1)
    nodes = [
        helper.make_node("GlobalAveragePool", ["images"], ["pooled"]),
        helper.make_node("Conv", ["pooled", "w", "b"], ["fixed"], kernel_shape=[1, 1]),
        helper.make_node("Reshape", ["fixed", "shape"], ["output"]),
    ]
    inits = [
        numpy_helper.from_array(np.zeros((flat.size, 3, 1, 1), np.float32), "w"),
        numpy_helper.from_array(flat, "b"),
        numpy_helper.from_array(np.asarray(out_shape, np.int64), "shape"),
    ]
    graph = helper.make_graph(nodes, "plates",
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
    save(fixed_output_model(ROWS, [1, len(ROWS), 7]), os.path.join(out, "plates_rows.onnx"))
    save(fixed_output_model(NMS_ROWS, [len(NMS_ROWS), 7]), os.path.join(out, "plates_nms.onnx"))
    save(fixed_output_model(NINE, [1, len(NINE), 6]), os.path.join(out, "nine_plates.onnx"))
    save(fixed_output_model(NONE, [1, len(NONE), 6]), os.path.join(out, "no_plates.onnx"))
    save(fixed_output_model([1, 2, 3, 4], [1, 4]), os.path.join(out, "bad_layout.onnx"))
    print("plate nets written to", out)


if __name__ == "__main__":
    main()
