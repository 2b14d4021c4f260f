"""Writes the bundled synthetic data set (examples/data/*.csv), seeded so that it is
the same on every run. Run it again only to change the data.

Six conversations of four speakers each, in two conditions. Each conversation runs through
three phases (its thirds: 1 opening, 2 middle, 3 closing). Every line has a text, made of
one stock sentence per code it holds, and is coded with
eight codes (0/1). Codes follow a small Markov process: a line tends to answer the line
before it (a question draws a claim, a claim draws evidence or disagreement), and each
condition has its own base rates. Each speaker also has a continuous score, driven by
how often they give evidence and reflect, and three covariates.
"""

from __future__ import annotations

import csv
import pathlib

import numpy as np

CODES = ["Question", "Claim", "Evidence", "Agree", "Disagree", "Plan", "Reflect", "Humor"]
N_CONVERSATIONS = 6
SPEAKERS_PER_CONVERSATION = 4
# Each conversation's opening, middle and closing third: the time segments of trajectories.
N_PHASES = 3

# What a line says, sentence by sentence: one sentence per code it holds, in the codes'
# order; a line without codes is a backchannel. The page's panel of lines shows these.
SENTENCES = {
    "Question": "What would change if we tried it the other way?",
    "Claim": "I think the second design is better.",
    "Evidence": "The results table shows it rising after the second week.",
    "Agree": "Yes, that matches what I saw.",
    "Disagree": "No, that does not follow from it.",
    "Plan": "Let us check that first next time.",
    "Reflect": "Looking back, we rushed that step.",
    "Humor": "Well, at least the coffee was good.",
}
NO_CODE = "Mm-hm."

# Base rates per condition, and how strongly each code of the previous line raises
# each code of the next (rows: previous code, columns: next code).
BASE_RATES = {
    0: np.array([0.18, 0.20, 0.08, 0.15, 0.05, 0.12, 0.05, 0.10]),
    1: np.array([0.12, 0.22, 0.20, 0.08, 0.12, 0.08, 0.15, 0.04]),
}
FOLLOW = np.zeros((8, 8))
FOLLOW[0, 1] = 0.35  # a question draws a claim
FOLLOW[1, 2] = 0.25  # a claim draws evidence
FOLLOW[1, 4] = 0.15  # or disagreement
FOLLOW[2, 3] = 0.20  # evidence draws agreement
FOLLOW[4, 6] = 0.20  # disagreement draws reflection
FOLLOW[5, 3] = 0.15  # a plan draws agreement
FOLLOW[7, 7] = 0.20  # humour draws humour


def generate(rng: np.random.Generator):
    lines, units = [], []
    for conversation in range(N_CONVERSATIONS):
        condition = conversation % 2
        speakers = [f"c{conversation + 1}-s{s + 1}" for s in range(SPEAKERS_PER_CONVERSATION)]
        leaning = {s: rng.normal(0.0, 0.05, size=8) for s in speakers}
        previous = np.zeros(8)
        n_lines = int(rng.integers(60, 101))
        for line in range(n_lines):
            speaker = speakers[int(rng.integers(0, len(speakers)))]
            p = np.clip(BASE_RATES[condition] + leaning[speaker] + previous @ FOLLOW, 0.01, 0.9)
            codes = (rng.random(8) < p).astype(int)
            phase = 1 + N_PHASES * line // n_lines
            said = " ".join(SENTENCES[code] for code, on in zip(CODES, codes, strict=True) if on) or NO_CODE
            lines.append([f"c{conversation + 1}", line + 1, phase, speaker, condition, said, *codes])
            previous = codes
        for speaker in speakers:
            units.append(
                [
                    speaker,
                    condition,
                    float(rng.normal(10.0, 3.0)),
                    int(rng.random() < 0.5),
                    float(rng.normal(12.0, 4.0)),
                ]
            )
    return lines, units


def main() -> None:
    rng = np.random.default_rng(20261216)
    lines, units = generate(rng)
    # The score depends on each speaker's share of evidence and reflection lines.
    coded = {}
    for row in lines:
        coded.setdefault(row[3], []).append(row[6:])
    for unit in units:
        share = np.asarray(coded.get(unit[0], [[0] * 8]), dtype=float).mean(axis=0)
        unit.insert(3, round(50 + 60 * share[2] + 40 * share[6] + 0.8 * unit[2] + rng.normal(0, 3), 3))
        unit[2] = round(unit[2], 3)
        unit[5] = round(unit[5], 3)
    out = pathlib.Path(__file__).parent / "data"
    out.mkdir(exist_ok=True)
    with open(out / "lines.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["conversation", "line", "phase", "speaker", "condition", "text", *CODES])
        writer.writerows(lines)
    with open(out / "units.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["speaker", "condition", "experience", "score", "moderator", "words_per_line"])
        writer.writerows(units)
    print(f"wrote {len(lines)} lines and {len(units)} units to {out}")


if __name__ == "__main__":
    main()
