#!/usr/bin/python3
"""Writes small ONNX plate detectors whose outputs are fixed, for the tests of the advanced module:

  plates_rows.onnx   input [1, 3, 640, 640]; output [1, n, 7] (YOLO rows, two classes) holding ROWS
  plates_nms.onnx    the same input; output [n, 7] (suppression built in) holding NMS_ROWS
  nine_plates.onnx   YOLO rows: nine plates, best first
  no_plates.onnx     YOLO rows: every score below the threshold
  bad_layout.onnx    output [1, 4], a layout no detector reads

  make_plate_nets.py OUTPUT_FOLDER

The networks are the image-processing tests' fixed-output ones: the output does not depend on the
picture (python3-onnx, python3-numpy).
"""
import os
import sys

# The image-processing tests' writer of fixed-output networks serves here too.
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image_processing"))
from make_oracle_nets import fixed_output_model, save  # noqa: E402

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
