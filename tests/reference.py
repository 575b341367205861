"""The fit cost written in plain Python, as the tests' reference for the module's `_mse`."""

import math

import numpy as np


def reference_mse(x, locations, distances):
    mse = 0.0
    idx = 0
    for location, distance in zip(locations, distances):
        distance_calculated = math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2)
        mse += ((distance_calculated - distance) - x[2 + idx]) ** 2
        idx += 1
    mse += np.sum(np.abs(x[2:])) ** 2
    return mse / len(distances)
