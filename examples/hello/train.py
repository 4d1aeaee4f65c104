#!/usr/bin/env python3
"""A tiny stand-in for a training job.

Fits a straight line to data/points.csv by gradient descent, printing one line
per epoch, and writes the fitted model and the loss curve to nimbrel_output/,
the directory whose contents the platform keeps after a job ends.

Run it locally with `python3 train.py`, or on the platform with
`nimbrel run python3 train.py` from this directory.
"""

import csv
import json
import os
import sys
import time

EPOCHS = int(os.environ.get("EPOCHS", "6"))
STEPS_PER_EPOCH = 10
LEARNING_RATE = 0.02
PAUSE = float(os.environ.get("EPOCH_PAUSE", "0.4"))  # so the live output is visible


def load(path):
    with open(path, newline="") as f:
        return [(float(row["x"]), float(row["y"])) for row in csv.DictReader(f)]


def mse(points, a, b):
    return sum((a * x + b - y) ** 2 for x, y in points) / len(points)


def main():
    points = load(os.path.join("data", "points.csv"))
    print(f"loaded {len(points)} points from data/points.csv", flush=True)
    a = b = 0.0
    history = []
    for epoch in range(1, EPOCHS + 1):
        for _ in range(STEPS_PER_EPOCH):
            ga = sum(2 * (a * x + b - y) * x for x, y in points) / len(points)
            gb = sum(2 * (a * x + b - y) for x, y in points) / len(points)
            a -= LEARNING_RATE * ga
            b -= LEARNING_RATE * gb
        loss = mse(points, a, b)
        history.append({"epoch": epoch, "loss": loss, "slope": a, "intercept": b})
        print(f"epoch {epoch}/{EPOCHS}  loss={loss:.4f}  y = {a:.3f}x + {b:.3f}", flush=True)
        time.sleep(PAUSE)

    os.makedirs("nimbrel_output", exist_ok=True)
    with open(os.path.join("nimbrel_output", "model.json"), "w") as f:
        json.dump({"slope": a, "intercept": b, "loss": history[-1]["loss"]}, f, indent=2)
        f.write("\n")
    with open(os.path.join("nimbrel_output", "history.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["epoch", "loss", "slope", "intercept"])
        writer.writeheader()
        writer.writerows(history)
    print("wrote nimbrel_output/model.json and nimbrel_output/history.csv", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
