#!/usr/bin/python3
"""Builds models that ignore the picture and always ask for one correction, sure of it, so that a
folder run turns every photo it can decode (Debian's python3-onnx).

forced_90.onnx, forced_180.onnx, forced_-90.onnx: input "pixels" 1x3x384x384, output "scores"
1x4 with FORCED_SCORE for the class of that correction and 0 for the others (softmax 0.993),
padded with an unused initializer past the presence rule's 50,000,000 bytes.

Usage: make_forced_models.py OUTPUT_FOLDER
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FORCED_SCORE = 6.0
CLASSES = {"90": 1, "180": 2, "-90": 3}
PADDING_FLOATS = 50_000_000 // 4 + 16


def forced_model(class_index):
    scores = np.zeros((1, 4), dtype=np.float32)
    scores[0, class_index] = FORCED_SCORE
    inits = [
        numpy_helper.from_array(scores, "const"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array([1, 1], dtype=np.int64), "shape_1x1"),
        numpy_helper.from_array(np.zeros(PADDING_FLOATS, dtype=np.float32), "padding"),
    ]
    # The picture still flows into the output (times zero) so that the runtime cannot drop the
    # input and every photo goes through a real inference.
    nodes = [
        helper.make_node("ReduceMean", ["pixels"], ["m"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Reshape", ["m", "shape_1x1"], ["m1"]),
        helper.make_node("Mul", ["m1", "zero"], ["z"]),
        helper.make_node("Add", ["z", "const"], ["scores"]),
    ]
    inputs = [helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, 384, 384])]
    outputs = [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 4])]
    graph = helper.make_graph(nodes, "forced", inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, index in CLASSES.items():
        onnx.save(forced_model(index), os.path.join(out, f"forced_{name}.onnx"))


if __name__ == "__main__":
    main()
