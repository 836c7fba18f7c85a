#!/usr/bin/env python3
"""Writes small detector nets in the CenterNet layout whose outputs are known, for tests.

Usage: make_centernet_oracle.py OUT_DIR

  centernet_oracle.onnx         input `images` [1, 3, 64, 64]; whatever the frame, `keypoints`
                                [1, 80, 16, 16] and `wh` [1, 4, 16, 16] are the maps below
  centernet_79_classes.onnx     the same with 79 heatmaps
  centernet_no_wh.onnx          its distance output named `boxes`
  centernet_other_input.onnx    its input named `data`

Each net is a 4x4, stride-4 convolution with zero weights (so the frame does not matter) plus a
constant map.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIZE = 64
CELLS = SIZE // 4

# (class, y, x, score, left, top, right, bottom): the oracle's peaks, distances in input pixels.
PEAKS = [
    (0, 4, 3, 0.9, 8.0, 12.0, 8.0, 20.0),    # person: box (4, 4) - (20, 36)
    (2, 10, 10, 0.6, 16.0, 8.0, 16.0, 8.0),  # car: box (24, 32) - (56, 48)
    (2, 10, 12, 0.5, 16.0, 8.0, 16.0, 8.0),  # the same car again, 8 pixels on: dropped as overlapping
    (7, 14, 2, 0.2, 4.0, 4.0, 4.0, 4.0),     # truck below the threshold
]


def maps(classes):
    heat = np.zeros([1, classes, CELLS, CELLS], np.float32)
    wh = np.zeros([1, 4, CELLS, CELLS], np.float32)
    for c, y, x, score, l, t, r, b in PEAKS:
        if c < classes:
            heat[0, c, y, x] = score
            wh[0, :, y, x] = (l, t, r, b)
    return heat, wh


def net(classes=80, input_name="images", wh_name="wh"):
    heat, wh = maps(classes)
    inits = [
        numpy_helper.from_array(np.zeros([classes, 3, 4, 4], np.float32), "heat_w"),
        numpy_helper.from_array(np.zeros([4, 3, 4, 4], np.float32), "wh_w"),
        numpy_helper.from_array(heat, "heat_map"),
        numpy_helper.from_array(wh, "wh_map"),
    ]
    nodes = [
        helper.make_node("Conv", [input_name, "heat_w"], ["heat_zero"], kernel_shape=[4, 4], strides=[4, 4]),
        helper.make_node("Add", ["heat_zero", "heat_map"], ["keypoints"]),
        helper.make_node("Conv", [input_name, "wh_w"], ["wh_zero"], kernel_shape=[4, 4], strides=[4, 4]),
        helper.make_node("Add", ["wh_zero", "wh_map"], [wh_name]),
    ]
    graph = helper.make_graph(
        nodes, "centernet_oracle",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, SIZE, SIZE])],
        [helper.make_tensor_value_info("keypoints", TensorProto.FLOAT, [1, classes, CELLS, CELLS]),
         helper.make_tensor_value_info(wh_name, TensorProto.FLOAT, [1, 4, CELLS, CELLS])],
        inits)
    model = helper.make_model(graph, producer_name="zelmor-centernet-oracle",
                              opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    onnx.save(net(), os.path.join(out, "centernet_oracle.onnx"))
    onnx.save(net(classes=79), os.path.join(out, "centernet_79_classes.onnx"))
    onnx.save(net(wh_name="boxes"), os.path.join(out, "centernet_no_wh.onnx"))
    onnx.save(net(input_name="data"), os.path.join(out, "centernet_other_input.onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
